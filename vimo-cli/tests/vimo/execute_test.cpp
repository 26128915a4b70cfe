// `vimo` against no daemon and against the real vimod in a temporary root.
#include <gtest/gtest.h>

#include "vimo/json.hpp"
#include "vimo/vimo_test_support.hpp"

namespace {

using namespace vimo::cli::vimo::testing;

// Expected text when the connect fails because no socket file exists, with the operating system's
// error number 2 in it. Callers add what surrounds it: `daemon stop` wraps it in "Error: " and a
// newline, `daemon status` puts it inside a JSON string. The path goes in unescaped, so the JSON
// comparison relies on a root path without quotes or backslashes.
std::string not_running(const fs::path& socket) {
  return "Vimo runtime is not running: connect " + socket.string() + " failed: No such file or directory (os error 2)";
}

// googletest builds a new fixture object for each test, so every test here works with its own
// VimoRoot object.
class VimoNoDaemonTest : public ::testing::Test {
 protected:
  // Nothing of the profile was made: no directories, no log, no socket.
  void expect_untouched() {
    // Both checks are non-fatal, so one run reports whichever of the two directories was made, or
    // both.
    EXPECT_FALSE(path_exists(root.runtime_root()));
    EXPECT_FALSE(path_exists(root.socket_dir()));
  }
  VimoRoot root;
};

// Refused before any daemon is reached: nothing is started.
TEST_F(VimoNoDaemonTest, RefusalsBeforeTheDaemon) {
  // `args` leaves out the program name; `err` is the whole of stderr with its final newline,
  // compared exactly.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The rows also fix how names are echoed. " GPT-5 " comes back trimmed and in lower case as
  // "gpt-5", while "Cowork" and "SHELL" are shown as typed. Action names are matched with their
  // case: "A2A" is refused though "a2a" is in the list, and that row gives no engine at all.
  const Case cases[] = {
      {{"spawn", "--engine", "Cowork", "hi"}, "Error: unsupported AI provider \"Cowork\"; terminal Frelo supports codex\n"},
      {{"spawn", "--engine", " GPT-5 ", "hi"}, "Error: unknown session kind \"gpt-5\"; expected codex, shell, or raw\n"},
      {{"spawn", "--engine=", "hi"}, "Error: unknown session kind \"\"; expected codex, shell, or raw\n"},
      {{"bootstrap", "index", "--engine", "claude"},
       "Error: unsupported AI provider \"claude\"; terminal Frelo supports codex\n"},
      {{"bootstrap", "index", "--engine", "SHELL"},
       "Error: \"SHELL\" is a terminal utility session kind, not a workflow AI provider\n"},
      // No agent is started for an action nobody knows.
      {{"bootstrap", "bogus", "--engine", "codex"},
       "Error: unknown bootstrap action \"bogus\"; the actions are a2a, team, auto-mode, knowledge, index\n"},
      {{"bootstrap", "A2A", "--project-root", "/p"},
       "Error: unknown bootstrap action \"A2A\"; the actions are a2a, team, auto-mode, knowledge, index\n"},
      {{"list", "--profile", "!!!"}, "Error: decode error: profile name has no usable characters\n"},
      {{"daemon", "status", "--profile", "..."}, "Error: decode error: profile name has no usable characters\n"},
  };
  for (const Case& c : cases) {
    // Reads the first three words, so a row needs at least three; the shortest, such as `list
    // --profile !!!`, has exactly that.
    SCOPED_TRACE(c.args.front() + " " + c.args[1] + " " + c.args[2]);
    ProgramRun run = root.vimo(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    // Checked after each run rather than once at the end, so the trace names the command line that
    // first left something behind.
    expect_untouched();
  }
}

TEST_F(VimoNoDaemonTest, DaemonStatusReportsTheUnreachableDaemonAsData) {
  // The name takes two forms: the JSON shows it trimmed as "my box", while the socket path is made
  // from "my-box". An unreachable daemon is an answer to this question, hence status 0 and an
  // empty stderr.
  ProgramRun run = root.vimo({"daemon", "status", "--profile", " my box "});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Comparing the whole text fixes the key order, the two-space indent and the final newline,
  // which a parsed comparison would miss.
  EXPECT_EQ(run.out, "{\n  \"error\": \"" + not_running(root.socket("my-box")) +
                         "\",\n  \"profile\": \"my box\",\n  \"running\": false\n}\n");
  expect_untouched();
}

TEST_F(VimoNoDaemonTest, DaemonStopFails) {
  // The same missing socket that `daemon status` reports as data is a failure here, because there
  // is nothing to stop.
  ProgramRun run = root.vimo({"daemon", "stop"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: " + not_running(root.socket()) + "\n");
  expect_untouched();
}

TEST_F(VimoNoDaemonTest, MissingDaemonProgramIsReportedInOneLine) {
  // A copy with no vimod beside it and none on PATH.
  fs::create_directories(root.path() / "lone");
  // copy_file does not create parent directories, so "lone" has to exist before this.
  fs::copy_file(bin_dir() / "vimo", root.path() / "lone" / "vimo");
  // PATH is replaced, not extended; otherwise a vimod installed on the machine could be found and
  // the expected error would not come.
  root.env()["PATH"] = (root.path() / "lone").string();
  ProgramRun run = root.run(root.path() / "lone" / "vimo", {"list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Vimo runtime is not running: could not find vimod next to the CLI or on PATH\n");
}

TEST_F(VimoNoDaemonTest, UsageNamesTheProgramAsItWasRun) {
  fs::copy_file(bin_dir() / "vimo", root.path() / "vm");
  // The misspelt option ends with status 2, the status for usage errors, where the refusals above
  // end with 1. The usage line says "vm" because the name comes from the file that was run.
  ProgramRun run = root.run(root.path() / "vm", {"events", "--limt", "3"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: unexpected argument '--limt' found\n\n  tip: a similar argument exists: '--limit'\n\n"
            "Usage: vm events [OPTIONS]\n\nFor more information, try '--help'.\n");
  // Requested help goes to stdout with status 0. Only its beginning is compared, enough to show
  // the name "vm" in the usage line.
  ProgramRun help = root.run(root.path() / "vm", {"help", "read"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Read a session screen/transcript\n\nUsage: vm read [OPTIONS] <TARGET>\n")) << help.out;
  expect_untouched();
}

// Turns a parse exception into a recorded failure that quotes the text, then hands back a null
// value, so the exception itself does not end the test.
vimo::json::Value parse_json(const std::string& text) {
  try {
    return vimo::json::parse(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << " in " << text;
    return nullptr;
  }
}

// The newcomer's walk: start the daemon, spawn, send, read, list, kill, delete, stop.
TEST(VimoEndToEndTest, ShellSessionsAgainstTheRealDaemon) {
  // All steps below share this root and build on one another: the daemon started by the first
  // command serves the later ones, and the session count checked further down depends on every
  // spawn before it.
  VimoRoot root;
  // The daemon is reached, and so started, before the message is checked.
  ProgramRun empty_send = root.vimo({"send", "s1"});
  EXPECT_EQ(empty_send.status, 1);
  EXPECT_EQ(empty_send.out, "");
  EXPECT_EQ(empty_send.err, "Error: send requires a message\n");
  // The socket shows that the failed send did start the daemon.
  EXPECT_TRUE(path_exists(root.socket()));

  // The daemon is already running from the send above, so this also checks that starting it again
  // succeeds and reports the same socket.
  ProgramRun start = root.vimo({"daemon", "start"});
  ASSERT_EQ(start.status, 0) << start.err;
  vimo::json::Value status = parse_json(start.out);
  EXPECT_EQ(status.value("profile", ""), "cli");
  EXPECT_EQ(status.value("socket", ""), root.socket().string());
  EXPECT_TRUE(path_exists(root.profile_dir() / "logs" / "vimod.log"));
  const vimo::json::Value running = parse_json(root.vimo({"daemon", "status"}).out);
  // The fallback is the opposite of the expected value, so a missing "running" key fails the check
  // instead of passing it.
  EXPECT_EQ(running.value("running", false), true);
  EXPECT_EQ(running.value("socket", ""), root.socket().string());

  // "python3 -i" is one word, so a raw session looks for a program with that whole name and finds
  // none.
  ProgramRun no_program = root.vimo({"spawn", "--engine", "raw", "python3 -i"});
  EXPECT_EQ(no_program.status, 1);
  EXPECT_EQ(no_program.err,
            "Error: server error [runtime_error]: spawn python3 -i: No such file or directory (os error 2)\n");
  ProgramRun no_root = root.vimo({"spawn", "--engine", "shell", "--project-root", "/nonexistent", "--", "pwd"});
  EXPECT_EQ(no_root.status, 1);
  EXPECT_EQ(no_root.err, "Error: server error [runtime_error]: project root /nonexistent is not a directory\n");

  ProgramRun spawn = root.vimo({"spawn", "--engine", "shell", "--", "printf hello"});
  ASSERT_EQ(spawn.status, 0) << spawn.err;
  ASSERT_TRUE(spawn.out.ends_with("}\n"));
  const std::string id = parse_json(spawn.out)["session"].value("id", "");
  ASSERT_FALSE(id.empty()) << spawn.out;

  ProgramRun read;
  // Output can arrive after spawn has returned, so reading is repeated. `read` lives outside the
  // lambda so that the last run is there for the failure message and the checks below.
  EXPECT_TRUE(eventually([&] {
    read = root.vimo({"read", id});
    return read.status == 0 && read.out.find("hello") != std::string::npos;
  })) << read.out << read.err;
  EXPECT_TRUE(read.out.ends_with("\n"));
  EXPECT_NE(read.out.front(), '{') << "the text itself, not JSON";

  ProgramRun no_prompt = root.vimo({"spawn"});
  EXPECT_EQ(no_prompt.status, 1);
  EXPECT_EQ(no_prompt.err, "Error: server error [runtime_error]: codex spawn requires prompt\n");

  ProgramRun nosuch = root.vimo({"read", "nosuch"});
  EXPECT_EQ(nosuch.status, 1);
  EXPECT_EQ(nosuch.out, "");
  EXPECT_EQ(nosuch.err, "Error: server error [runtime_error]: no session matches \"nosuch\"\n");

  // A session that waits for a line, then answers it.
  ProgramRun echo = root.vimo({"spawn", "--engine", "shell", "--title", "echo", "--", "read line; echo got:$line; sleep 30"});
  ASSERT_EQ(echo.status, 0) << echo.err;
  const std::string echo_id = parse_json(echo.out)["session"].value("id", "");
  ProgramRun send;
  EXPECT_TRUE(eventually([&] {
    send = root.vimo({"send", echo_id, "over", "here"});
    return send.status == 0;
  })) << send.err;
  // The two words are joined by one blank: 4 + 1 + 4 = 9 bytes, and the Enter sent after them
  // makes 10.
  EXPECT_EQ(parse_json(send.out).value("bytes", 0), 10);
  EXPECT_TRUE(eventually([&] {
    read = root.vimo({"read", echo_id});
    // The "got:" prefix tells the shell's answer from a mere display of the typed words.
    return read.out.find("got:over here") != std::string::npos;
  })) << read.out << read.err;

  ProgramRun list = root.vimo({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto sessions = parse_json(list.out)["sessions"];
  // Only the two successful spawns count; the refused ones (raw, missing root, no prompt) left no
  // session in the list.
  ASSERT_EQ(sessions.size(), 2u) << list.out;
  EXPECT_EQ(sessions[0].value("id", ""), echo_id) << "newest first";

  ProgramRun kill = root.vimo({"kill", echo_id});
  EXPECT_EQ(kill.status, 0) << kill.err;
  EXPECT_EQ(parse_json(kill.out).value("session_id", ""), echo_id);
  // Kill leaves the session known to the daemon, so delete can still find it by id; afterwards
  // only the "hello" session is left.
  ProgramRun del = root.vimo({"delete", echo_id});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(parse_json(del.out).value("deleted", false), true);
  EXPECT_EQ(parse_json(root.vimo({"list"}).out)["sessions"].size(), 1u);

  ProgramRun stop = root.vimo({"daemon", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "{\n  \"ok\": true\n}\n");
  // The reply to stop may come before the daemon has finished, so the socket's removal and the
  // lock's release are both waited for before the status is asked.
  EXPECT_TRUE(eventually([&] { return !path_exists(root.socket()); }));
  EXPECT_TRUE(eventually([&] { return !root.daemon_holds_lock(); }));
  ProgramRun after = root.vimo({"daemon", "status"});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(parse_json(after.out).value("running", true), false);
}

// The words after `--` are the program and its arguments, each word one argument; a single word
// is a program name, blanks and all.
TEST(VimoEndToEndTest, ARawSessionRunsItsWordsAsProgramAndArguments) {
  VimoRoot root;
  // printf reuses its format for each further argument, so "[%s]" with "a b" and "-c" prints "[a
  // b][-c]". That output proves the blank did not split a word and that "-c" reached the program.
  ProgramRun spawn = root.vimo({"spawn", "--engine", "raw", "--", "/usr/bin/printf", "[%s]", "a b", "-c"});
  ASSERT_EQ(spawn.status, 0) << spawn.err;
  const vimo::json::Value session = parse_json(spawn.out)["session"];
  EXPECT_EQ(session.value("command", ""), "/usr/bin/printf");
  EXPECT_EQ(session["args"], vimo::json::Value(std::vector<std::string>{"[%s]", "a b", "-c"}));
  // The title joins the words with single blanks and no quoting, so only `args` shows where one
  // word ends.
  EXPECT_EQ(session.value("title", ""), "/usr/bin/printf [%s] a b -c");
  ProgramRun read;
  EXPECT_TRUE(eventually([&] {
    read = root.vimo({"read", session.value("id", "")});
    return read.out.find("[a b][-c]") != std::string::npos;
  })) << read.out << read.err;

  ProgramRun one_word = root.vimo({"spawn", "--engine", "raw", "--", "/bin/echo hi"});
  EXPECT_EQ(one_word.status, 1);
  EXPECT_EQ(one_word.err,
            "Error: server error [runtime_error]: spawn /bin/echo hi: No such file or directory (os error 2)\n");
}

// The daemon runs in the directory it was started from; a relative path the client sends
// names a place in the client's own.
TEST(VimoEndToEndTest, RelativePathsAreTakenInTheClientsDirectory) {
  VimoRoot root;
  const fs::path started_in = root.path() / "w1";
  const fs::path client_in = root.path() / "w2";
  // Both directories get a "sub", so a path taken in the wrong one would still exist; the mistake
  // shows in the compared paths, not as a failed spawn.
  for (const fs::path& dir : {started_in, client_in}) fs::create_directories(dir / "sub");
  // This has to come first: a spawn from w2 with no daemon running would start it there, and the
  // two directories would no longer differ.
  ASSERT_EQ(root.vimo({"daemon", "start"}, started_in).status, 0);

  ProgramRun spawn = root.vimo({"spawn", "--engine", "shell", "--cwd", "sub", "--", "pwd; sleep 30"}, client_in);
  ASSERT_EQ(spawn.status, 0) << spawn.err;
  const vimo::json::Value session = parse_json(spawn.out)["session"];
  EXPECT_EQ(session.value("cwd", ""), (client_in / "sub").string());
  ProgramRun read;
  EXPECT_TRUE(eventually([&] {
    read = root.vimo({"read", session.value("id", "")});
    // The shell's own `pwd` confirms that the process really runs there, not just that the record
    // says so.
    return read.out.find((client_in / "sub").string()) != std::string::npos;
  })) << read.out << read.err;

  ProgramRun add = root.vimo({"project", "add", "."}, client_in);
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(parse_json(add.out)["project"].value("root", ""), client_in.string());
  ProgramRun parent = root.vimo({"project", "add", "../w1/sub"}, client_in);
  ASSERT_EQ(parent.status, 0) << parent.err;
  // Seen from w2, "../w1/sub" must come back with the ".." folded away, as the plain path of
  // w1/sub.
  EXPECT_EQ(parse_json(parent.out)["project"].value("root", ""), (started_in / "sub").string());
}

}  // namespace
