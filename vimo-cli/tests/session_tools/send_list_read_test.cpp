// vimo-send, vimo-list and vimo-read end to end: the built programs against a real vimod with
// real `cat` sessions in a temporary root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <sstream>

#include "session_tools/tools_test_support.hpp"
#include "vimo/cli/output.hpp"
#include "vimo/core/escape_stream.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/text.hpp"
#include "vimo/unix_socket.hpp"

namespace vimo::cli::session_tools::testing {
namespace {

class SessionToolsTest : public ToolsTest {};

// Refusals that come before any daemon is reached: nothing may be started or created.
TEST_F(SessionToolsTest, RefusalsBeforeTheDaemon) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err_start;
  };
  const Case cases[] = {
      {{"vimo-send", "t"}, 1, "Error: vimo-send requires a message\n"},
      {{"vimo-send", "t", ""}, 1, "Error: vimo-send requires a message\n"},
      {{"vimo-send", "t", " ", "\t"}, 1, "Error: vimo-send requires a message\n"},
      {{"vimo-send", "t", "\u00a0\u3000"}, 1, "Error: vimo-send requires a message\n"},
      {{"vimo-send", "--profile", "other", "t", "\u2028"}, 1, "Error: vimo-send requires a message\n"},
      {{"vimo-send"}, 2, "error: the following required arguments were not provided:"},
      {{"vimo-send", "t", "-x"}, 2, "error: unexpected argument '-x' found"},
      {{"vimo-send", "t", "hi", "--enter"}, 2, "error: unexpected argument '--enter' found"},
      {{"vimo-list", "extra"}, 2, "error: unexpected argument 'extra' found"},
      {{"vimo-list", "--profile"}, 2, "error: a value is required for '--profile <PROFILE>' but none was supplied"},
      {{"vimo-read"}, 2, "error: the following required arguments were not provided:"},
      {{"vimo-read", "t", "--tail", "-1"}, 2, "error: unexpected argument '-1' found"},
      {{"vimo-read", "t", "--tail", "x"}, 2, "error: invalid value 'x' for '--tail <TAIL>': invalid digit found in string"},
      {{"vimo-read", "t", "--tail=0x10"}, 2, "error: invalid value '0x10' for '--tail <TAIL>'"},
      {{"vimo-read", "t", "--human"}, 2, "error: unexpected argument '--human' found"},
      {{"vimo-read", "t", "--toon"}, 2, "error: unexpected argument '--toon' found"},
      {{"vimo-events", "a", "b"}, 2, "error: unexpected argument 'b' found"},
      {{"vimo-events", "--tail", "-5"}, 2, "error: unexpected argument '-5' found"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = run(c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv[0] << " " << c.err_start;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(root() / "rt")) << "a daemon was started";
  EXPECT_FALSE(fs::exists(root() / "s"));
}

TEST_F(SessionToolsTest, HelpExitsZero) {
  const ProgramRun r = run({"vimo-send", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Send text to a live session in the active Vimo CLI runtime profile.\n")) << r.out;
  EXPECT_NE(r.out.find("Usage: vimo-send [OPTIONS] <TARGET> [MESSAGE]..."), std::string::npos) << r.out;
  EXPECT_EQ(run({"vimo-read", "-h"}).status, 0);
  EXPECT_NE(run({"vimo-events", "--help"}).out.find("[default: 80]"), std::string::npos);
}

// The help of an argument says what it takes: `vimo` and the tools alike.
TEST_F(SessionToolsTest, HelpSaysWhatTheArgumentsTake) {
  const std::vector<std::string> target = {"id or the start of it", "title or a part of one", "grid position such as 1,2"};
  const std::vector<std::string> message = {"joined by single blanks", "two ends is trimmed", "Enter is typed after it"};
  const std::vector<std::string> no_enter = {"exactly as given, not trimmed, and no Enter after it"};
  const struct {
    std::vector<std::string> argv;
    std::string argument;  // how its line starts, after the indent
    std::vector<std::string> says;
  } cases[] = {
      {{"vimo-send", "--help"}, "<TARGET>", target},
      {{"vimo", "send", "--help"}, "<TARGET>", target},
      {{"vimo-send", "--help"}, "[MESSAGE]...", message},
      {{"vimo", "send", "--help"}, "[MESSAGE]...", message},
      {{"vimo-send", "--help"}, "--no-enter", no_enter},
      {{"vimo", "send", "--help"}, "--no-enter", no_enter},
      {{"vimo-read", "--help"}, "<TARGET>", target},
      {{"vimo", "read", "--help"}, "<TARGET>", target},
      {{"vimo-read", "--help"}, "--tail <TAIL>",
       {"transcript chunks", "a session that has ended", "default 80", "at most 200 (500 with --follow)"}},
      {{"vimo-read", "--help"}, "--raw", {"as stored, escape sequences and control bytes included"}},
      {{"vimo", "read", "--help"}, "--limit <LIMIT>", {"transcript chunks", "a session that has ended", "[default: 20]"}},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run(c.argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string line;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);)
      if (::vimo::text::trim(l).starts_with(c.argument)) line = l;
    for (const std::string& said : c.says) EXPECT_NE(line.find(said), std::string::npos) << c.argv[0] << " " << c.argument << ": " << line;
  }
}

TEST_F(SessionToolsTest, SendReachesTheSessionAndReadShowsIt) {
  start_daemon();
  const std::string id = spawn_cat("cat-one");
  const struct {
    std::vector<std::string> argv;
    std::string out;
  } sends[] = {
      {{"vimo-send", "cat-one", "hello", "world"}, R"({"bytes":12,"session_id":")" + id + "\"}\n"},
      {{"vimo-send", "--no-enter", "cat-one", "ab  c"}, R"({"bytes":5,"session_id":")" + id + "\"}\n"},
      {{"vimo-send", "--toon", "--human", "cat-one", "  padded  "}, "bytes\t7\nsession_id\t" + id + "\n"},
      {{"vimo-send", "--human", "cat-one", "--", "-dash"}, "{\n  \"bytes\": 6,\n  \"session_id\": \"" + id + "\"\n}\n"},
  };
  for (const auto& s : sends) {
    const ProgramRun r = run(s.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, "");
  }
  // The daemon trims; the transcript holds what was sent, as sent.
  const json::Value tail = call("transcript.tail", {{"target", id}, {"limit", 20}});
  std::vector<std::string> stdin_chunks;
  for (const auto& chunk : tail["chunks"])
    if (chunk["stream"] == "stdin") stdin_chunks.push_back(chunk["chunk"]);
  EXPECT_EQ(stdin_chunks, (std::vector<std::string>{"hello world", "ab  c", "padded", "-dash"}));

  // The last line, echoed by the terminal and then by cat, ends what the screen will show.
  ProgramRun read;
  for (int i = 0; i < 250; ++i) {
    read = run({"vimo-read", "cat-one"});
    if (read.out.find("-dash\n-dash") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("hello world\nhello world\n"), std::string::npos) << read.out;
  // The screen text exactly as the daemon gives it, its last line ended.
  EXPECT_EQ(read.out, call("session.read", {{"target", id}})["text"].get<std::string>() + "\n");
}

TEST_F(SessionToolsTest, DaemonRefusalsAreOneErrorLine) {
  start_daemon();
  spawn_cat("cat-a");
  spawn_cat("cat-b");
  const struct {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{"vimo-send", "nosuch", "hi"}, "Error: server error [runtime_error]: no session matches \"nosuch\"\n"},
      {{"vimo-send", "cat", "hi"}, "Error: server error [runtime_error]: multiple sessions match \"cat\" (titled \"cat-b\", \"cat-a\"); use a longer id\n"},
      {{"vimo-send", " ", "hi"}, "Error: server error [runtime_error]: missing required string field \"target\"\n"},
      {{"vimo-read", "nosuch"}, "Error: server error [runtime_error]: no session matches \"nosuch\"\n"},
      {{"vimo-read", "--follow", "nosuch"}, "Error: server error [runtime_error]: no session matches \"nosuch\"\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run(c.argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// An ended session's snapshot: filtered, the transcript's characters; raw, its chunks as
// stored.
TEST_F(SessionToolsTest, RawSnapshotOfAnEndedSessionPrintsTheChunksAsStored) {
  start_daemon();
  const json::Value spawned = call("session.spawn", {{"engine", "raw"},
                                                     {"command", "/bin/sh"},
                                                     {"args", {"-c", "printf '\\033[31mXRED\\033[0m\\n'"}},
                                                     {"title", "ended"},
                                                     {"cwd", root().string()}});
  const std::string id = spawned.at("session").at("id").get<std::string>();
  const auto ended_with_output = [&] {
    const json::Value read = call("session.read", {{"target", id}, {"limit", 200}});
    return read["source"] == "transcript" && read["text"].get<std::string>().find("XRED") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !ended_with_output(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended_with_output());

  const ProgramRun filtered = run({"vimo-read", id});
  EXPECT_EQ(filtered.status, 0) << filtered.err;
  EXPECT_NE(filtered.out.find("\n[stdout] XRED"), std::string::npos) << filtered.out;
  EXPECT_EQ(filtered.out.find('\x1b'), std::string::npos) << filtered.out;
  const ProgramRun raw = run({"vimo-read", "--raw", id});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_NE(raw.out.find("\n[stdout] \x1b[31mXRED\x1b[0m"), std::string::npos) << raw.out;
  std::string stored;
  const json::Value tail = call("transcript.tail", {{"target", id}, {"limit", 500}});
  for (const auto& chunk : tail["chunks"])
    stored += (stored.empty() ? "[" : "\n[") + chunk["stream"].get<std::string>() + "] " + chunk["chunk"].get<std::string>();
  EXPECT_EQ(raw.out, stored);
}

// The first window of a follow reads as the same window of a snapshot: a sequence or control
// string cut at the window's start goes whole, and each record ends its line.
TEST_F(SessionToolsTest, FollowStartsWhereTheTailStarts) {
  start_daemon();
  const json::Value spawned = call("session.spawn", {{"engine", "raw"},
                                                     {"command", "/bin/true"},
                                                     {"title", "fol"},
                                                     {"cwd", root().string()}});
  const std::string id = spawned.at("session").at("id").get<std::string>();
  for (int i = 0; i < 1000 && call("session.read", {{"target", id}})["source"] != "transcript"; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(call("session.read", {{"target", id}})["source"], "transcript");
  {
    runtime::db::RuntimeDb store = runtime::db::RuntimeDb::open(profile_dir() / "runtime.sqlite");
    for (const char* chunk : {"x\x1b]0;TITLE", "BODY\ay\r\n", "a\x1b[3", "1mred\r\n"})
      store.append_transcript(id, "stdout", chunk);
  }
  const struct {
    const char* tail;
    std::string follow, snapshot;
  } cases[] = {
      {"1", "red\n", "[stdout] red"},
      {"2", "ared\n", "[stdout] a\n[stdout] red"},
      {"3", "y\nared\n", "[stdout] y\n[stdout] a\n[stdout] red"},
      {"5", "spawned fol\nxy\nared\n", "[system] spawned fol\n[stdout] x\n[stdout] y\n[stdout] a\n[stdout] red"},
  };
  for (const auto& c : cases) {
    const ProgramRun snapshot = run({"vimo-read", "--tail", c.tail, id});
    EXPECT_EQ(snapshot.out, c.snapshot + "\n") << "--tail " << c.tail;
    auto follower = start({"vimo-read", "--follow", "--tail", c.tail, id});
    EXPECT_TRUE(follower->wait_for_stdout([&](const std::string& s) { return s == c.follow; }))
        << "--tail " << c.tail << ": " << follower->out();
    follower->signal(SIGINT);
    EXPECT_EQ(follower->wait(), -1);
    EXPECT_EQ(follower->out(), c.follow) << "--tail " << c.tail;
  }
}

TEST_F(SessionToolsTest, FollowPrintsNewChunksFilteredOrRaw) {
  start_daemon();
  const std::string id = spawn_cat("cat-f");
  ASSERT_EQ(run({"vimo-send", "cat-f", "before"}).status, 0);
  auto plain = start({"vimo-read", "--follow", "cat-f"});
  auto raw = start({"vimo-read", "--follow", "--raw", id});
  ASSERT_TRUE(plain->wait_for_stdout([](const std::string& s) { return s.find("before\n") != std::string::npos; }))
      << plain->out() << plain->err();
  ASSERT_EQ(run({"vimo-send", "cat-f", "\x1b[31mMARK-1\x1b[0m done"}).status, 0);
  const auto has_marker_line = [](const std::string& s) { return s.find("MARK-1") != std::string::npos; };
  ASSERT_TRUE(plain->wait_for_stdout(has_marker_line)) << plain->out();
  ASSERT_TRUE(raw->wait_for_stdout(
      [](const std::string& s) { return s.find("\x1b[31mMARK-1\x1b[0m done\r\n") != std::string::npos; }))
      << raw->out();
  // The sent line and cat's own copy after the terminal's echo (which shows the ESC as "^["),
  // the last output; then the follower has printed every chunk of the transcript exactly once,
  // in order, each filtered.
  const auto copies = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find("MARK-1 done\n"); at != std::string::npos; at = s.find("MARK-1 done\n", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(plain->wait_for_stdout([&](const std::string& s) {
    const size_t echo = s.find("^[[0m done\n");
    return copies(s) == 2 && echo != std::string::npos && s.find("MARK-1 done\n", echo) != std::string::npos;
  })) << plain->out();
  // The output through one filter as it came; each record (a send, the "spawned" note) a line
  // of its own.
  std::string expected;
  core::escapes::Stream output(core::escapes::Policy::Read);
  bool at_line_start = true;
  const json::Value transcript = call("transcript.read", {{"target", id}, {"limit", 500}});
  for (const auto& chunk : transcript["chunks"]) {
    std::string text;
    if (chunk["stream"] == "stdout") {
      output.feed(chunk["chunk"].get<std::string>(), text);
      if (!text.empty()) at_line_start = text.ends_with('\n');
    } else {
      text = core::escapes::strip(core::escapes::Policy::Read, chunk["chunk"].get<std::string>()) + "\n";
      if (!at_line_start) text.insert(0, "\n");
      at_line_start = true;
    }
    expected += text;
  }
  EXPECT_TRUE(plain->wait_for_stdout([&](const std::string& s) { return s == expected; }))
      << "printed:\n" << plain->out() << "\ntranscript:\n" << expected;
  EXPECT_EQ(plain->out().find('\x1b'), std::string::npos);

  // A daemon that goes away ends the follower with an error.
  stop_daemon();
  EXPECT_EQ(plain->wait(), 1);
  EXPECT_TRUE(plain->err().starts_with("Error: ")) << plain->err();
}

// A session that cuts a colour sequence between two writes and then waits at a prompt: each
// follower shows the partial lines at once, the sequence removed whole (the "go" that lets
// the session on is recorded as a stdin chunk before, between or after the output's chunks),
// and a stop by SIGINT or SIGTERM ends it with everything it was given written.
TEST_F(SessionToolsTest, FollowShowsPartialLinesAndCutSequences) {
  start_daemon();
  const json::Value spawned = call(
      "session.spawn", {{"engine", "raw"},
                        {"command", "/bin/sh"},
                        {"args", {"-c", "stty -echo; printf 'A\\033[3'; read x; printf '1mRED\\n'; "
                                        "printf 'prompt> '; read y; exec cat"}},
                        {"title", "cut"},
                        {"cwd", root().string()}});
  const std::string id = spawned.at("session").at("id").get<std::string>();
  // The first write is recorded as a chunk of its own before the rest is let out.
  const auto first_chunk_recorded = [&] {
    const json::Value t = call("transcript.read", {{"target", id}, {"limit", 500}});
    for (const auto& chunk : t["chunks"])
      if (chunk["chunk"].get<std::string>().ends_with("A\x1b[3")) return true;
    return false;
  };
  for (int i = 0; i < 1000 && !first_chunk_recorded(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(first_chunk_recorded());

  const int stops[] = {SIGINT, SIGTERM};
  std::vector<std::unique_ptr<Process>> followers;
  for (size_t i = 0; i < std::size(stops); ++i) followers.push_back(start({"vimo-read", "--follow", "cut"}));
  for (auto& f : followers)
    ASSERT_TRUE(f->wait_for_stdout([](const std::string& s) { return s == "spawned cut\nA"; })) << f->out() << f->err();

  ASSERT_EQ(run({"vimo-send", "cut", "go"}).status, 0);
  // The typed "go" is a line of its own, wherever the store put it among the output's chunks.
  const auto shown = [](const std::string& s) {
    return s == "spawned cut\nA\ngo\nRED\nprompt> " || s == "spawned cut\nARED\ngo\nprompt> " ||
           s == "spawned cut\nARED\nprompt> \ngo\n";
  };
  for (size_t i = 0; i < followers.size(); ++i) {
    ASSERT_TRUE(followers[i]->wait_for_stdout(shown)) << followers[i]->out();
    followers[i]->signal(stops[i]);
    EXPECT_EQ(followers[i]->wait(), -1) << "ended by the signal, signal " << stops[i];
    EXPECT_TRUE(shown(followers[i]->out())) << followers[i]->out();
    EXPECT_EQ(followers[i]->err(), "");
  }
}

// The pid of the process serving the profile's socket.
pid_t daemon_pid(const fs::path& socket) {
  const io::UniqueFd fd = io::connect_unix(socket, {});
  ucred cred{};
  socklen_t len = sizeof cred;
  EXPECT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  return cred.pid;
}

// Whether the process holds a socket: a follower of vimo-read holds one only while a request
// is under way.
bool holds_socket(pid_t pid) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec).string().starts_with("socket:")) return true;
  }
  return false;
}

// While a request waits on a daemon that does not answer (stopped), SIGINT ends either
// follower at once and as it does when idle: by the signal. A follower left alone fails
// when the client's time-out is over, with its text.
TEST_F(SessionToolsTest, FollowersEndAtSigintWhileTheDaemonIsStopped) {
  start_daemon();
  spawn_cat("held");
  auto reader = start({"vimo-read", "--follow", "held"});
  auto events = start({"vimo-events", "--follow"});
  auto left_alone = start({"vimo-read", "--follow", "held"});
  for (Process* r : {reader.get(), left_alone.get()})
    ASSERT_TRUE(r->wait_for_stdout([](const std::string& s) { return s.find("spawned held") != std::string::npos; }))
        << r->err();
  ASSERT_TRUE(events->wait_for_stdout([](const std::string& s) { return s.find("session.spawned") != std::string::npos; }))
      << events->err();
  // Let go again however the test ends, so the daemon can be shut down.
  struct Stopped {
    pid_t pid;
    ~Stopped() { ::kill(pid, SIGCONT); }
  } daemon{daemon_pid(socket_path())};
  ASSERT_EQ(::kill(daemon.pid, SIGSTOP), 0);
  bool in_request = false;
  for (int i = 0; i < 1000 && !(in_request = holds_socket(reader->pid())); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(in_request) << "vimo-read made no request to the stopped daemon";
  for (Process* follower : {reader.get(), events.get()}) {
    const auto sent = std::chrono::steady_clock::now();
    follower->signal(SIGINT);
    EXPECT_EQ(follower->wait(), -1) << "ended by the signal: " << follower->err();
    // The client's own time-out is 15 s; the stop must not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_EQ(follower->err(), "");
  }
  EXPECT_EQ(left_alone->wait(), 1);
  EXPECT_EQ(left_alone->err(), "Error: i/o error: timed out\n");
}

TEST_F(SessionToolsTest, ListInThreeModes) {
  const struct {
    std::vector<std::string> argv;
    std::string out;
  } empty[] = {
      {{"vimo-list"}, "{\"sessions\":[]}\n"},
      {{"vimo-list", "--human"}, "{\n  \"sessions\": []\n}\n"},
      {{"vimo-list", "--toon"}, ""},
      {{"vimo-list", "--toon", "--human"}, ""},
  };
  for (const auto& c : empty) {
    const ProgramRun r = run(c.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  spawn_cat("first");
  spawn_cat("second");
  const json::Value listing = call("session.list");
  ASSERT_EQ(listing["sessions"].size(), 2u);
  EXPECT_EQ(listing["sessions"][0]["title"], "second");  // newest first
  const struct {
    std::vector<std::string> argv;
    std::string out;
  } full[] = {
      {{"vimo-list"}, json::compact(listing) + "\n"},
      {{"vimo-list", "--human"}, json::pretty(listing) + "\n"},
      {{"vimo-list", "--toon"}, cli::output::json_text(listing["sessions"], cli::output::OutputMode::Toon)},
  };
  for (const auto& c : full) {
    const ProgramRun r = run(c.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  const ProgramRun toon = run({"vimo-list", "--toon"});
  EXPECT_NE(toon.out.find("title\tsecond\n"), std::string::npos);
  EXPECT_TRUE(toon.out.ends_with("title\tfirst\nupdated_at\t" + listing["sessions"][1]["updated_at"].get<std::string>() +
                                 "\n---\n"))
      << toon.out;
}

TEST_F(SessionToolsTest, ListIntoAFullDisk) {
  start_daemon();
  spawn_cat("one");
  Process p({tool("vimo-list"), "--human"}, {}, {}, "/dev/full");
  EXPECT_EQ(p.wait(), cli::output::kWriteFailureStatus);
  EXPECT_EQ(p.err(), "failed printing to stdout: " + Error::os_text(ENOSPC) + "\n");
}

TEST_F(SessionToolsTest, ExplicitProfileWinsOverTheEnvironment) {
  // A blank --profile is "cli" even when VIMO_PROFILE names another profile.
  const ProgramRun r = run({"vimo-list", "--profile", " "}, {{"VIMO_PROFILE", "other"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(socket_path("cli")));
  EXPECT_FALSE(fs::exists(socket_path("other")));
}

}  // namespace
}  // namespace vimo::cli::session_tools::testing
