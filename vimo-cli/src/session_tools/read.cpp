#include "session_tools/read.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "session_tools/escape_filter.hpp"
#include "session_tools/tool_frame.hpp"
#include "vimo/cli/output.hpp"

namespace vimo::session_tools {

namespace {

constexpr uint64_t kDefaultLimit = 80;
constexpr uint64_t kMaxLimit = 500;
constexpr auto kFollowInterval = std::chrono::milliseconds(500);

struct SessionReader {
  runtime::client::RuntimeClient client;
  std::string target;
  uint64_t limit;
  bool raw;

  json::Value request(std::string_view kind, json::Value payload) const {
    payload["limit"] = limit;
    payload["target"] = target;
    return reply_data(client.call(kind, std::move(payload)), json::Value::object());
  }

  // Each text is filtered on its own and written as it is: no separator, no line feed.
  void print(std::string_view text) const { cli::output::write_stdout(strip_terminal_escapes(text, raw)); }

  void print_chunks(const json::Value& data) const {
    const json::Value* chunks = json::array_member(data, "chunks");
    if (!chunks) return;
    for (const json::Value& chunk : *chunks) print(json::string_member(chunk, "chunk").value_or(""));
  }

  int snapshot() const {
    print(json::string_member(request("session.read", json::Value::object()), "text").value_or(""));
    return 0;
  }

  // Ends only when a request fails (an error, status 1) or the process is stopped.
  [[noreturn]] void follow() const {
    const json::Value tail = request("transcript.tail", json::Value::object());
    print_chunks(tail);
    int64_t cursor = json::int64_member(tail, "cursor").value_or(0);
    for (;;) {
      const json::Value data = request("transcript.read", json::Value{{"after_cursor", cursor}});
      if (data.is_object() && !data.empty()) {
        cursor = json::int64_member(data, "cursor").value_or(cursor);
        print_chunks(data);
      }
      // sleep_for resumes after a signal for the time remaining.
      std::this_thread::sleep_for(kFollowInterval);
    }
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
  command.option("tail", "TAIL").count();
  command.flag("follow");
  command.flag("raw");
  command.positional("target", "TARGET").make_required();
  return command;
}

uint64_t read_limit(std::optional<uint64_t> tail) { return tail ? std::min(*tail, kMaxLimit) : kDefaultLimit; }

int read_main(int argc, const char* const* argv) { return run_tool(read_grammar(), argc, argv, read); }

}  // namespace vimo::session_tools
