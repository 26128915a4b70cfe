// The requests `vimo` sends and what it prints of the replies, against the recording
// fake-vimod: each command's kind and payload exactly, read back from the stand-in's log.
#include <gtest/gtest.h>

#include <memory>

#include "vimo/json.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/vimo_test_support.hpp"

namespace {

using namespace vimo::cli::vimo::testing;

// Written the way new_requests() returns a request. It serves both as the readiness probe and as
// the request of `daemon status` and `daemon start`.
constexpr const char* kStatus = R"(runtime.status {})";

// Each test calls start() first, then runs `vimo` against the fake daemon and reads back what was
// logged. GoogleTest builds a new fixture for each test, so the root, the fake and the count of
// lines seen are not shared between tests.
class VimoRecordingTest : public ::testing::Test {
 protected:
  // The profile picks the socket the fake listens on and must match the one `vimo` will work out
  // for itself. The ASSERT leaves only this helper when it fails; the test body goes on.
  void start(const std::string& script, const std::string& profile = "cli") {
    const fs::path script_file = root.path() / "script.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the fake is started with it.
    std::ofstream(script_file) << script;
    fake_ = std::make_unique<vimo::testing::BackgroundProcess>(std::vector<std::string>{
        (tests_dir() / "fake-vimod").string(), "--socket", root.socket(profile).string(), "--log", log().string(),
        "--script", script_file.string()});
    // Waiting for this line keeps a command from running before the fake listens.
    ASSERT_TRUE(fake_->wait_for_line("vimod listening"));
  }

  fs::path log() const { return root.path() / "requests.log"; }

  // The requests logged since the last call, as "kind compact-payload".
  std::vector<std::string> new_requests() {
    std::vector<std::string> out;
    // The whole log is read again on each call and the first seen_ lines are skipped. After a call
    // that saw three lines, the next one returns from the fourth on. This relies on the log only
    // growing.
    std::istringstream in(read_file(log()));
    size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
      if (index < seen_) continue;
      const vimo::json::Value request = vimo::json::parse(line);
      out.push_back(request["kind"].get<std::string>() + " " + vimo::json::compact(request["payload"]));
    }
    seen_ = index;
    return out;
  }

  VimoRoot root;
  // Declared after root so that it is destroyed first, while the directory with its socket and log
  // still exists.
  std::unique_ptr<vimo::testing::BackgroundProcess> fake_;
  size_t seen_ = 0;
};

TEST_F(VimoRecordingTest, RequestOfEveryCommand) {
  // The "*" entry answers any kind of request with the same data, which is why one printed reply
  // can be the default for nearly all cases.
  start(R"({"*": {"data": {"answered": true}}})");
  const std::string cwd = root.path().string();
  const std::string parent = root.path().parent_path().string();
  struct Case {
    // The defaults describe the usual case: success, nothing on stderr, a probe first and the
    // common reply printed. A row gives only what differs.
    Case(std::vector<std::string> a, std::vector<std::string> r, int s = 0, std::string e = {}, bool p = true,
         std::string o = "{\n  \"answered\": true\n}\n")
        : args(std::move(a)), requests(std::move(r)), status(s), err(std::move(e)), probe(p), out(std::move(o)) {}
    std::vector<std::string> args;
    std::vector<std::string> requests;  // after the readiness probe, which every auto-start command sends first
    int status;
    std::string err;
    // False for `daemon status` and `daemon stop`, which send their one request and nothing before
    // it. `daemon start` keeps the probe, so its row expects runtime.status twice.
    bool probe;
    std::string out;  // on success
  };
  // Engine names are trimmed and lower-cased, and an empty one for `bootstrap` means codex. The
  // shell engine joins its words into one command, while raw takes the first word as the command
  // and the rest as args, so a lone "ls -la" stays whole. An option given empty differs from one
  // left out: `--title=` sends "", no title sends null. Relative paths start from the caller's
  // directory: with `--cwd sub --project-root ..` the root is the caller's parent, not the parent
  // of sub. The limit 18446744073709551615 is the largest unsigned 64-bit value and must arrive
  // unchanged.
  const Case cases[] = {
      {{"daemon", "status"}, {kStatus}, 0, "", false, "{\n  \"answered\": true,\n  \"running\": true\n}\n"},
      {{"daemon", "start"}, {kStatus}},
      {{"project", "status"}, {"project.status {}"}},
      {{"project", "list"}, {"project.list {}"}},
      {{"project", "add", "/work/app"},
       {R"(project.add {"activate":true,"create":false,"name":null,"root":"/work/app"})"}},
      // The daemon would take "." forms against its own directory; other names are its own
      // (home-relative) business.
      {{"project", "add", " ./app ", "--name", "App", "--create", "--activate"},
       {R"(project.add {"activate":true,"create":true,"name":"App","root":")" + cwd + R"(/app"})"}},
      {{"project", "add", ".."},
       {R"(project.add {"activate":true,"create":false,"name":null,"root":")" + parent + R"("})"}},
      {{"project", "add", "Documents/app"},
       {R"(project.add {"activate":true,"create":false,"name":null,"root":"Documents/app"})"}},
      {{"project", "use", "App"}, {R"(project.use {"target":"App"})"}},
      {{"spawn", "write", "the", "tests"},
       {R"(session.spawn {"agent_name":null,"cwd":")" + cwd +
        R"(","engine":"codex","flags":[],"project_id":null,"project_root":null,"prompt":"write the tests","team_name":null,"title":null})"}},
      {{"spawn"},
       {R"(session.spawn {"agent_name":null,"cwd":")" + cwd +
        R"(","engine":"codex","flags":[],"project_id":null,"project_root":null,"prompt":"","team_name":null,"title":null})"}},
      {{"spawn", "--engine", " SHELL ", "--cwd", "/c", "--", "echo", "-n hi"},
       {R"(session.spawn {"agent_name":null,"command":"echo -n hi","cwd":"/c","engine":"shell","flags":[],"project_id":null,"project_root":null,"team_name":null,"title":null})"}},
      {{"spawn", "--engine", "raw", "ls -la"},
       {R"(session.spawn {"agent_name":null,"args":[],"command":"ls -la","cwd":")" + cwd +
        R"(","engine":"raw","flags":[],"project_id":null,"project_root":null,"team_name":null,"title":null})"}},
      {{"spawn", "--engine", "raw", "--cwd", "/c", "--", "/bin/echo", "-n", "a b"},
       {R"(session.spawn {"agent_name":null,"args":["-n","a b"],"command":"/bin/echo","cwd":"/c","engine":"raw","flags":[],"project_id":null,"project_root":null,"team_name":null,"title":null})"}},
      {{"spawn", "--engine", "raw", "--cwd", "/c"},
       {R"(session.spawn {"agent_name":null,"args":[],"command":"","cwd":"/c","engine":"raw","flags":[],"project_id":null,"project_root":null,"team_name":null,"title":null})"}},
      {{"spawn", "--engine=Codex", "--title=", "--project-id", "p1", "--project-root", "/r", "--agent", "ag", "--team",
        "tm", "--flag=--model", "--flag", "opus", "fix", "it"},
       {R"(session.spawn {"agent_name":"ag","cwd":")" + cwd +
        R"(","engine":"codex","flags":["--model","opus"],"project_id":"p1","project_root":"/r","prompt":"fix it","team_name":"tm","title":""})"}},
      {{"spawn", "--engine", "shell", "--cwd", "sub", "--project-root", "..", "true"},
       {R"(session.spawn {"agent_name":null,"command":"true","cwd":")" + cwd +
        R"(/sub","engine":"shell","flags":[],"project_id":null,"project_root":")" + parent +
        R"(","team_name":null,"title":null})"}},
      {{"list"}, {"session.list {}"}},
      {{"read", "s1"}, {R"(session.read {"limit":20,"target":"s1"})"}},
      {{"read", "[0, 1]", "--limit=+0"}, {R"(session.read {"limit":0,"target":"[0, 1]"})"}},
      {{"send", "s1", "good", "morning", "--no-enter"},
       {R"(session.send {"enter":false,"message":"good morning","target":"s1"})"}},
      {{"send", "s1", " hi ", "there"}, {R"(session.send {"enter":true,"message":" hi  there","target":"s1"})"}},
      {{"send", "s1"}, {}, 1, "Error: send requires a message\n"},
      {{"send", "s1", " ", "\t"}, {}, 1, "Error: send requires a message\n"},
      // Without Enter, keys alone are a message, typed as given.
      {{"send", "s1", "\r", "--no-enter"}, {R"(session.send {"enter":false,"message":"\r","target":"s1"})"}},
      {{"send", "s1", "--no-enter", "\t"}, {R"(session.send {"enter":false,"message":"\t","target":"s1"})"}},
      {{"send", "s1", "--no-enter"}, {}, 1, "Error: send requires a message\n"},
      {{"kill", "s1"}, {R"(session.kill {"hard":false,"target":"s1"})"}},
      {{"kill", "s1", "--hard"}, {R"(session.kill {"hard":true,"target":"s1"})"}},
      {{"delete", "s1"}, {R"(session.delete {"hard":true,"target":"s1"})"}},
      {{"delete", "s1", "--hard"}, {R"(session.delete {"hard":true,"target":"s1"})"}},
      {{"search", "a b", "--limit", "0"}, {R"(transcript.search {"limit":0,"query":"a b"})"}},
      {{"search", "x"}, {R"(transcript.search {"limit":20,"query":"x"})"}},
      {{"board"}, {"kanban.snapshot {}"}},
      {{"board", "snapshot"}, {"kanban.snapshot {}"}},
      {{"board", "move", "c1", "doing"}, {R"(kanban.move {"lane":"doing","target":"c1"})"}},
      {{"board", "add-column", "qa", "Q A"}, {R"(kanban.add_column {"key":"qa","title":"Q A"})"}},
      // The agent works where the caller is.
      {{"bootstrap", "index"}, {R"(bootstrap.request {"action":"index","engine":"codex","project_root":")" + cwd + R"("})"}},
      {{"bootstrap", " team ", "--engine", " CODEX ", "--project-root", "/p"},
       {R"(bootstrap.request {"action":" team ","engine":"codex","project_root":"/p"})"}},
      {{"bootstrap", "a2a", "--project-root", "p"},
       {R"(bootstrap.request {"action":"a2a","engine":"codex","project_root":")" + cwd + R"(/p"})"}},
      {{"bootstrap", "knowledge", "--engine="},
       {R"(bootstrap.request {"action":"knowledge","engine":"codex","project_root":")" + cwd + R"("})"}},
      {{"events"}, {R"(events.list {"limit":80})"}},
      {{"events", "--limit", "18446744073709551615"}, {R"(events.list {"limit":18446744073709551615})"}},
      {{"daemon", "stop"}, {"daemon.shutdown {}"}, 0, "", false},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // Running in the root directory is what makes cwd and parent the right values in the expected
    // payloads.
    ProgramRun run = root.vimo(c.args, root.path());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // Rows that fail still carry the default reply in `out`, so it is compared only on success.
    if (c.status == 0) {
      EXPECT_EQ(run.out, c.out);
    }
    std::vector<std::string> want;
    // For a refused `send` the list holds the probe alone: the message is turned down after the
    // daemon was found ready, and no session.send goes out.
    if (c.probe) want.push_back(kStatus);
    want.insert(want.end(), c.requests.begin(), c.requests.end());
    // Called for failing commands too, because it also moves the log position on; otherwise the
    // next case would be given this one's requests.
    EXPECT_EQ(new_requests(), want);
  }
}

TEST_F(VimoRecordingTest, SpawnFromADeletedDirectorySendsNoWorkingDirectory) {
  start(R"({"*": {"data": {}}})");
  fs::create_directories(root.path() / "gone");
  // The directory must exist to be entered and be gone by the time the program asks where it is,
  // so the callback removes it in between. It is empty, as rmdir requires. The command still
  // succeeds and sends a null cwd.
  ProgramRun run = root.vimo({"spawn", "--engine", "shell", "true"}, root.path() / "gone",
                      [dir = root.path() / "gone"] { ::rmdir(dir.c_str()); });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(new_requests(),
            (std::vector<std::string>{kStatus, R"(session.spawn {"agent_name":null,"command":"true","cwd":null,"engine":"shell","flags":[],"project_id":null,"project_root":null,"team_name":null,"title":null})"}));
}

TEST_F(VimoRecordingTest, ProfileWithBlanksReachesTheDaemonOfTheSanitisedName) {
  // The fake listens under "my-box", the name " my box " has to become: outer blanks trimmed, the
  // inner one turned into a dash. With an empty script session.list is unknown to the fake, and
  // the error naming it shows that the command got past the probe to this daemon.
  start(R"({})", "my-box");
  ProgramRun run = root.vimo({"--profile", " my box ", "list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: server error [runtime_error]: unknown request kind session.list\n");
  EXPECT_EQ(new_requests(), (std::vector<std::string>{kStatus, "session.list {}"}));
}

TEST_F(VimoRecordingTest, WhatIsPrintedOfTheReplies) {
  start(R"({
    "session.read": [
      {"data": {"session_id": "s", "source": "pty", "text": "\u001b[1mbold\u001b[0m\r\nnext"}},
      {"data": {"session_id": "s", "text": 7}},
      {"data": "only a string"},
      {}
    ],
    "session.list": {"data": {"z": 1, "a": {"y": [], "b": {}}, "\u00e9": "\u00fc\u0001\"", "n": null, "f": 1.5}},
    "kanban.snapshot": {"ok": false},
    "session.kill": {"error": {"code": "runtime_error", "message": "session s is not live"}},
    "events.list": {"ok": false, "data": {"partial": true}}
  })");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // A text that is a string is printed as it is, escape sequences included, with a newline added.
  // A text of another type, or data that is no object, is printed as indented JSON, and a reply
  // without data as {}. Keys come out sorted; U+0001 is escaped while é and ü are not. Only an
  // "error" entry makes the command fail: "ok": false alone still prints the data and exits with
  // 0.
  const Case cases[] = {
      {{"read", "s"}, 0, "\x1b[1mbold\x1b[0m\r\nnext\n", ""},
      {{"read", "s"}, 0, "{\n  \"session_id\": \"s\",\n  \"text\": 7\n}\n", ""},
      {{"read", "s"}, 0, "\"only a string\"\n", ""},
      {{"read", "s"}, 0, "{}\n", ""},
      {{"list"}, 0,
       "{\n  \"a\": {\n    \"b\": {},\n    \"y\": []\n  },\n  \"f\": 1.5,\n  \"n\": null,\n  \"z\": 1,\n"
       "  \"\u00e9\": \"\u00fc\\u0001\\\"\"\n}\n",
       ""},
      {{"board"}, 0, "{}\n", ""},
      {{"events"}, 0, "{\n  \"partial\": true\n}\n", ""},
      {{"kill", "s"}, 1, "", "Error: server error [runtime_error]: session s is not live\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    ProgramRun run = root.vimo(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// For `daemon status` an error reply is an answer and not a failure: it exits with 0 and prints an
// object with running false, the profile and the error's text, where other commands would write
// that text to stderr and exit with 1.
TEST_F(VimoRecordingTest, DaemonStatusFallbackOnAFailedCall) {
  start(R"({"runtime.status": {"error": {"code": "runtime_error", "message": "status failed"}}})");
  ProgramRun run = root.vimo({"daemon", "status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\n  \"error\": \"server error [runtime_error]: status failed\",\n  \"profile\": \"cli\",\n"
            "  \"running\": false\n}\n");
}

}  // namespace
