// The tools against a scripted stand-in daemon: the exact payloads they send, and replies the
// real daemon never gives (no data, ok false without an error, mistyped members, refusals in
// the middle of a follow).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "session_tools/tools_test_support.hpp"
#include "vimo/testing/process.hpp"

namespace vimo::cli::session_tools::testing {
namespace {

// One run of a tool against one script. Status, both outputs and the requests are compared whole,
// so an extra request fails a case just as a missing one does.
struct Case {
  const char* name;
  std::vector<std::string> argv;
  // A kind may map to one reply or to an array of replies used one after another, as the followers
  // need. An empty object is a successful reply without data.
  const char* script;  // request kind -> reply (see fake-vimod)
  EnvChanges env;
  int status;
  std::string out;
  std::string err;
  // In the order sent, with the payload as compact JSON, its members in alphabetical order.
  std::vector<std::string> requests;  // "kind payload" of each request but the readiness probes
};

class ScriptedRepliesTest : public ToolsTest {
 protected:
  // What the tool sent, as the stand-in logged it.
  std::vector<std::string> logged_requests(const fs::path& log) {
    // The log holds one JSON object per line. Requests of kind runtime.status are left out, so the
    // cases need not say how often a tool probes the daemon.
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      const json::Value entry = json::parse(line);
      if (entry["kind"] == "runtime.status") continue;
      lines.push_back(entry["kind"].get<std::string>() + " " + json::compact(entry["payload"]));
    }
    return lines;
  }

  void check(const Case& c) {
    const fs::path script = root() / "script.json", log = root() / "requests.log";
    std::ofstream(script) << c.script;
    // The cases of one test share root(), so the requests of the case before would otherwise be
    // compared as well.
    fs::remove(log);
    // Looked up beside the test binary itself, so the working directory of the test run does not
    // matter.
    const fs::path fake = fs::read_symlink("/proc/self/exe").parent_path() / "fake-vimod";
    vimo::testing::BackgroundProcess daemon(
        {fake.string(), "--socket", socket_path().string(), "--log", log.string(), "--script", script.string()});
    // Without this wait the tool could find no daemon on the socket.
    ASSERT_TRUE(daemon.wait_for_line("vimod listening")) << c.name;
    const ProgramRun r = run(c.argv, c.env);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(logged_requests(log), c.requests) << c.name;
  }
};

TEST_F(ScriptedRepliesTest, OneShotTools) {
  // The requests show what the tools do before sending. Words are joined by one blank ("a", "b"
  // becomes "a b"), but " hi " goes out untrimmed. A --tail of 1000 is cut to 500, "+7" is read as
  // 7, and 80 is used when none is given. A reply with ok false but no error counts as success,
  // and a missing data member is replaced by a default such as {"ok":true} or an empty list.
  const Case cases[] = {
      {"send: no data", {"vimo-send", "--no-enter", "t", "a", "b"}, R"({"session.send":{}})", {}, 0, "{\"ok\":true}\n", "",
       {R"(session.send {"enter":false,"message":"a b","target":"t"})"}},
      {"send: Enter alone", {"vimo-send", "--no-enter", "t", "\r"}, R"({"session.send":{}})", {}, 0, "{\"ok\":true}\n",
       "", {R"(session.send {"enter":false,"message":"\r","target":"t"})"}},
      {"send: no data in toon", {"vimo-send", "--toon", "t", " hi "}, R"({"session.send":{}})", {}, 0, "ok\ttrue\n", "",
       {R"(session.send {"enter":true,"message":" hi ","target":"t"})"}},
      {"send: ok false without an error succeeds", {"vimo-send", "t", "hi"},
       R"({"session.send":{"ok":false,"data":{"x":1}}})", {}, 0, "{\"x\":1}\n", "",
       {R"(session.send {"enter":true,"message":"hi","target":"t"})"}},
      {"list: no data", {"vimo-list"}, R"({"session.list":{}})", {}, 0, "{\"sessions\":[]}\n", "", {"session.list {}"}},
      {"list: sessions null in toon", {"vimo-list", "--toon"}, R"({"session.list":{"data":{"sessions":null}}})", {}, 0,
       "null\n", "", {"session.list {}"}},
      {"list: no sessions member in toon", {"vimo-list", "--toon"}, R"({"session.list":{"data":[1]}})", {}, 0, "", "",
       {"session.list {}"}},
      {"read: text of another type", {"vimo-read", "--tail", "1000", "t"}, R"({"session.read":{"data":{"text":5}}})", {},
       0, "", "", {R"(session.read {"limit":500,"target":"t"})"}},
      {"read: the daemon's text as it is, its last line ended", {"vimo-read", "--tail", "+7", "t"},
       R"({"session.read":{"data":{"text":"[stdout] a\tb\n[stdin] typed"}}})", {}, 0, "[stdout] a\tb\n[stdin] typed\n",
       "", {R"(session.read {"limit":7,"target":"t"})"}},
      {"read: a text that ends its line", {"vimo-read", "t"}, R"({"session.read":{"data":{"text":"$ \n"}}})", {}, 0,
       "$ \n", "", {R"(session.read {"limit":80,"target":"t"})"}},
      {"events: ok false without an error", {"vimo-events", "--tail", "1000"}, R"({"events.list":{"ok":false}})", {}, 0,
       "{\"events\":[]}\n", "", {R"(events.list {"limit":500})"}},
      {"events: refusal", {"vimo-events"}, R"({"events.list":{"error":{"code":"runtime_error","message":"store gone"}}})",
       {}, 1, "", "Error: server error [runtime_error]: store gone\n", {R"(events.list {"limit":80})"}},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(ScriptedRepliesTest, Followers) {
  // In the first read case the tail prints "a" and "-", passing over the number 7 and the chunk
  // whose text is 5, and sets the cursor to 4. The next reply prints "b" with its line end and
  // moves the cursor to 6. The replies with no cursor, with empty data and with cursor 1.5 leave
  // it at 6, so 6 is sent four times until the refusal ends the run. In the second case the colour
  // sequence cut between two chunks is removed whole, giving "ab", and the typed text becomes a
  // line of its own.
  const Case cases[] = {
      {"read: chunks, cursor kept when missing, then a refusal",
       {"vimo-read", "--follow", "--tail", "2", "t"},
       R"({"transcript.tail":{"data":{"cursor":4,"chunks":[{"stream":"stdout","text":"a"},{"text":5},7,
                                                           {"stream":"stdout","text":"-"}]}},
           "transcript.read":[{"data":{"cursor":6,"chunks":[{"stream":"stdout","text":"b\n"}]}},
                              {"data":{"chunks":[{"stream":"stdout","text":"c"}]}},
                              {"data":{}},{"data":{"cursor":1.5,"chunks":[]}},
                              {"error":{"code":"runtime_error","message":"no session matches \"t\""}}]})",
       {}, 1, "a-b\nc", "Error: server error [runtime_error]: no session matches \"t\"\n",
       {R"(transcript.tail {"limit":2,"target":"t","text":true})",
        R"(transcript.read {"after_cursor":4,"limit":2,"target":"t","text":true})",
        R"(transcript.read {"after_cursor":6,"limit":2,"target":"t","text":true})",
        R"(transcript.read {"after_cursor":6,"limit":2,"target":"t","text":true})",
        R"(transcript.read {"after_cursor":6,"limit":2,"target":"t","text":true})",
        R"(transcript.read {"after_cursor":6,"limit":2,"target":"t","text":true})"}},
      {"read: chunks without text, from a daemon of an earlier build, filtered here",
       {"vimo-read", "--follow", "t"},
       R"({"transcript.tail":{"data":{"cursor":3,"chunks":[{"stream":"stdout","chunk":"a\u001b[3"},
                                                           {"stream":"stdout","chunk":"1mb\r\n"},
                                                           {"stream":"stdin","chunk":"typed\u001b[A"}]}},
           "transcript.read":[{"data":{"cursor":4,"chunks":[{"stream":"stdout","chunk":"c\u001b]0;t\u0007d"}]}},
                              {"error":{"code":"runtime_error","message":"gone"}}]})",
       {}, 1, "ab\ntyped\ncd", "Error: server error [runtime_error]: gone\n",
       {R"(transcript.tail {"limit":80,"target":"t","text":true})",
        R"(transcript.read {"after_cursor":3,"limit":80,"target":"t","text":true})",
        R"(transcript.read {"after_cursor":4,"limit":80,"target":"t","text":true})"}},
      {"events: the cursor of the filtered listing, streamed events filtered too",
       {"vimo-events", "--follow", "--toon", "kind:x"},
       R"({"events.list":{"data":{"events":[{"id":1,"kind":"x","subject_id":"s","message":"m"},{"id":2,"kind":"y"}]}},
           "events.stream":{"frames":[{"data":{"cursor":3,"events":[{"id":2,"kind":"y"},{"id":3,"kind":"x.z","message":"a\tb"}]}},
                                      {"data":{"cursor":3}}]}})",
       {}, 1, "1\tx\ts\tm\n3\tx.z\t\ta\\u0009b\n", "Error: failed to fill whole buffer\n",
       {R"(events.list {"limit":80})", R"(events.stream {"after_id":1,"limit":100,"poll_ms":250})"}},
      {"events: a refused stream",
       {"vimo-events", "--follow", "--tail", "0"},
       R"({"events.list":{"data":{"events":[]}},
           "events.stream":{"frames":[{"error":{"code":"bad_version","message":"unsupported protocol version"}}]}})",
       {}, 1, "", "Error: event stream error [bad_version]: unsupported protocol version\n",
       {R"(events.list {"limit":0})", R"(events.stream {"after_id":0,"limit":100,"poll_ms":250})"}},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(ScriptedRepliesTest, DeployReplies) {
  // The single word "go" serves as command, prompt and title. Options that were not given are sent
  // as null, and env as an empty list, not left out.
  const std::string payload =
      R"(session.spawn {"agent_name":null,"command":"go","cwd":null,"engine":"codex","env":[],"project_id":null,)"
      R"("project_root":null,"prompt":"go","team_name":null,"title":"go"})";
  const EnvChanges forced{{"VIMO_PROFILE", "cli"}};
  // The tool's own prefix, shared by each failure below, whether the daemon refused or its reply
  // could not be used.
  const std::string failed = "vimo-deploy: runtime deploy failed: ";
  // Success depends on session.id being a string. Data without a session, the number 5 as id, and
  // ok false without an error all end in the same message about the missing id; only a reply that
  // carries an error shows the daemon's code and text.
  const Case cases[] = {
      {"no session", {"vimo-deploy", "go"}, R"({"session.spawn":{"data":{"x":1}}})", forced, 1, "",
       failed + "runtime response did not include session.id\n", {payload}},
      {"id not a string", {"vimo-deploy", "go"}, R"({"session.spawn":{"data":{"session":{"id":5}}}})", forced, 1, "",
       failed + "runtime response did not include session.id\n", {payload}},
      {"ok false without an error", {"vimo-deploy", "go"}, R"({"session.spawn":{"ok":false}})", forced, 1, "",
       failed + "runtime response did not include session.id\n", {payload}},
      {"refusal", {"vimo-deploy", "go"},
       R"({"session.spawn":{"error":{"code":"runtime_error","message":"codex spawn requires prompt"}}})", forced, 1, "",
       failed + "server error [runtime_error]: codex spawn requires prompt\n", {payload}},
      {"session id", {"vimo-deploy", "go"}, R"({"session.spawn":{"data":{"session":{"id":"abc"}}}})", forced, 0,
       "Deploy request submitted to Vimo runtime: abc\n", "", {payload}},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace vimo::cli::session_tools::testing
