#include "session_tools/read.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include "session_tools/tool_frame.hpp"
#include "vimo/cli/output.hpp"
#include "vimo/cli/session_help.hpp"
#include "vimo/cli/stop_signals.hpp"
#include "vimo/core/escape_stream.hpp"

namespace vimo::cli::session_tools {

namespace {

constexpr uint64_t kDefaultLimit = 80;
constexpr uint64_t kMaxLimit = 500;
constexpr auto kFollowInterval = std::chrono::milliseconds(500);
// As long as the client's own send and receive time-outs.
constexpr auto kFollowRequestBound = std::chrono::seconds(15);

struct SessionReader {
  runtime::client::RuntimeClient client;
  std::string target;
  uint64_t limit;
  bool raw;
  // A daemon from an earlier build sends chunks without their text: they are laid out here
  // then, as that daemon's clients did. Where that text stands: at a line's start (a record ends
  // its line), and whether the program's output has a line open, which a record put on a line
  // of its own cut; and one escape stream per transcript stream.
  mutable bool at_line_start = true;
  mutable bool output_open = false;
  mutable std::map<std::string, core::escapes::Stream, std::less<>> own_filters{};

  json::Value request(std::string_view kind, json::Value payload,
                      std::optional<runtime::protocol::Deadline> deadline = std::nullopt) const {
    payload["limit"] = limit;
    payload["target"] = target;
    return reply_data(client.call(kind, std::move(payload), deadline), json::Value::object());
  }

  // A follower's request carries the stop flag, so a stop signal ends a wait on a daemon that
  // does not answer as it ends the pause between polls. Past its bound it fails as a time-out.
  json::Value follow_request(std::string_view kind, json::Value payload) const {
    try {
      return request(kind, std::move(payload),
                     runtime::protocol::Deadline{std::chrono::steady_clock::now() + kFollowRequestBound, &g_stop_signal});
    } catch (const runtime::client::RuntimeClientError&) {
      if (g_stop_signal) end_by_stop_signal();
      throw;
    }
  }

  // A follow asks the daemon for each chunk's text as the whole transcript reads it there,
  // so its first window reads as the same window without --follow does.
  json::Value follow_payload(json::Value payload) const {
    if (!raw) payload["text"] = true;
    return payload;
  }

  // The daemon lays each text out as the whole transcript shows it there (a record on lines of
  // its own, a line end that only ends a line a record cut left out): the texts are written
  // one after another as they come.
  void print_chunks(const json::Value& data) const {
    const json::Value* chunks = json::array_member(data, "chunks");
    if (!chunks) return;
    for (const json::Value& chunk : *chunks) {
      if (raw) {
        cli::output::write_stdout(json::string_member(chunk, "chunk").value_or(""));
      } else if (const auto text = json::string_member(chunk, "text")) {
        cli::output::write_stdout(*text);
      } else {
        print_without_text(chunk);
      }
    }
  }

  // A chunk of an earlier daemon's, read here: a sequence cut between two chunks of a stream is
  // removed whole, the program's output is written as it came, and a record (a send, a note, a
  // screen copy) is a line or lines of its own, where a line end that only ends the output's
  // line a record cut is not written again.
  void print_without_text(const json::Value& chunk) const {
    const std::string_view stream = json::string_member(chunk, "stream").value_or("");
    auto filter = own_filters.find(stream);
    if (filter == own_filters.end())
      filter = own_filters.emplace(std::string(stream), core::escapes::Policy::Read).first;
    std::string kept;
    filter->second.feed(json::string_member(chunk, "chunk").value_or(""), kept);
    std::string_view text = kept;
    if (stream == "stdout") {
      if (at_line_start && output_open && text.starts_with('\n')) text.remove_prefix(1);
      if (text.empty()) return;
      cli::output::write_stdout(text);
      at_line_start = text.ends_with('\n');
      output_open = !at_line_start;
      return;
    }
    if (text.empty()) return;
    if (!at_line_start) cli::output::write_stdout("\n");
    cli::output::write_stdout(text);
    if (!text.ends_with('\n')) cli::output::write_stdout("\n");
    at_line_start = true;
  }

  // The daemon's text is what the session shows, as it is to be printed; its last line is
  // ended, as every record printed is. Raw, the text is printed as it came: the transcript
  // lines a snapshot falls back to hold the chunks as stored.
  int snapshot() const {
    json::Value payload = json::Value::object();
    if (raw) payload["raw"] = true;
    const json::Value data = request("session.read", std::move(payload));
    const std::string_view text = json::string_member(data, "text").value_or("");
    cli::output::write_stdout(text);
    if (!raw && !text.empty() && !text.ends_with('\n')) cli::output::write_stdout("\n");
    cli::output::flush_stdout();
    return 0;
  }

  // Ends when a request fails (an error, status 1) or by SIGINT or SIGTERM, which take
  // effect once what was read has been written. Each poll's text shows at once, a prompt
  // without its line feed included.
  [[noreturn]] void follow() const {
    catch_stop_signals({SIGINT, SIGTERM});
    const json::Value tail = follow_request("transcript.tail", follow_payload(json::Value::object()));
    print_chunks(tail);
    cli::output::flush_stdout();
    int64_t cursor = json::int64_member(tail, "cursor").value_or(0);
    while (!g_stop_signal) {
      const json::Value data = follow_request("transcript.read", follow_payload(json::Value{{"after_cursor", cursor}}));
      if (data.is_object() && !data.empty()) {
        cursor = json::int64_member(data, "cursor").value_or(cursor);
        print_chunks(data);
      }
      cli::output::flush_stdout();
      wait_unless_stopped(kFollowInterval);
    }
    end_by_stop_signal();
  }

  // Writes what is buffered, then ends by the signal that asked for the stop.
  [[noreturn]] void end_by_stop_signal() const {
    cli::output::flush_stdout();
    const int signal = g_stop_signal;
    raise_stop_signal();
    std::_Exit(128 + signal);
  }
};

int read(const cli::Matches& args) {
  const SessionReader reader{reach_daemon(args.value("profile")), *args.value("target"), read_limit(args.count("tail")),
                      args.flag("raw")};
  if (args.flag("follow")) reader.follow();
  return reader.snapshot();
}

}  // namespace

cli::Command read_grammar() {
  cli::Command command("vimo-read");
  command.about("Read session output from the active Vimo CLI runtime profile.");
  command.option("profile", "PROFILE");
  command.option("tail", "TAIL")
      .count()
      .help_text("How many transcript chunks, the newest, to show where no screen is read (a session that has "
                 "ended, and --follow before new output); default 80, at most 200 (500 with --follow)");
  command.flag("follow");
  command.flag("raw").help_text("Print transcript chunks as stored, escape sequences and control bytes included");
  command.positional("target", "TARGET").make_required().help_text(std::string(kReadTargetHelp));
  return command;
}

uint64_t read_limit(std::optional<uint64_t> tail) { return tail ? std::min(*tail, kMaxLimit) : kDefaultLimit; }

int read_main(int argc, const char* const* argv) { return run_tool(read_grammar(), argc, argv, read); }

}  // namespace vimo::cli::session_tools
