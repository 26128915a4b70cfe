// Bootstrap requests over the real socket: the prompt each action gives the codex stand-in.
#include "projects/projects_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;

// Closing paragraph of the expected prompt for all five known actions. It is compared byte for
// byte, so a changed space or full stop in the daemon's text fails the test.
constexpr const char* kScope =
    "Keep edits scoped to project instruction/config files. Preserve existing project guidance. "
    "When done, print a concise summary of changed files and any follow-up needed.";

class Bootstrap : public ProjectsDaemonTest {
 protected:
  void SetUp() override {
    ProjectsDaemonTest::SetUp();
    project_ = home() / "proj";
    fs::create_directories(project_);
    start_daemon();
  }
  std::string project() const { return project_.string(); }
  fs::path project_;
};

TEST_F(Bootstrap, EachActionTypesItsPromptIntoACodexSessionInTheProject) {
  const std::pair<std::string, std::string> tasks[] = {
      {"a2a", "Add or refresh Vimo A2A tool instructions in AGENTS.md."},
      {"team", "Add or refresh team-awareness instructions for coordinated Vimo agents."},
      {"index", "Index project code and Kelp docs where available, then report what is searchable."},
      {"auto-mode", "Add or refresh trusted auto-mode operating instructions."},
      {"knowledge", "Add or refresh Kelp knowledge, memory, and retrieval instructions."},
  };
  for (const auto& [action, task] : tasks) {
    // The blanks around the action and the unknown "extra" field are deliberate: the reply must
    // carry the trimmed action, while the event below must keep the payload exactly as it was
    // sent.
    const Value payload = {{"action", " " + action + " "}, {"project_root", project()}, {"extra", {1, 2}}};
    const Value reply = call("bootstrap.request", payload);
    EXPECT_EQ(reply["action"], action);
    const Value session = reply["spawn"]["session"];
    const std::string id = session["id"];
    EXPECT_EQ(session["title"], "bootstrap " + action);
    EXPECT_EQ(session["agent_name"], "bootstrap");
    EXPECT_EQ(session["engine"], "codex");
    EXPECT_EQ(session["project_root"], project());

    EXPECT_EQ(recorded(id, ".argc"), "1\n") << action;
    EXPECT_EQ(recorded(id, ".arg1"),
              "You are a Vimo bootstrap agent for project `" + project() + "`.\n\nTask: " + task + "\n\n" + kScope);
    EXPECT_EQ(recorded(id, ".cwd"), fs::canonical(project_).string() + "\n");
    const std::string env = recorded(id, ".env");
    // The newline in the search text pins the end of the value; a longer name such as "bootstrap2"
    // would not match.
    EXPECT_NE(env.find("VIMO_AGENT_NAME=bootstrap\n"), std::string::npos) << env;
    EXPECT_NE(env.find("VIMO_PROJECT_ROOT=" + project() + "\n"), std::string::npos) << env;

    // Events pile up over the loop's rounds, so back() is the one that belongs to this round's
    // session.
    const auto requested = events_of("bootstrap.requested");
    ASSERT_FALSE(requested.empty());
    EXPECT_EQ(requested.back().subject_id, id);
    EXPECT_EQ(requested.back().message, "bootstrap requested");
    EXPECT_EQ(requested.back().payload, payload);
  }
}

// Action names are case-sensitive: "A2A" is not the known "a2a". It is not refused but still
// starts a session, with a generic prompt that quotes the action as typed.
TEST_F(Bootstrap, OtherActionsGetTheOneLineRequest) {
  const std::string id = call("bootstrap.request", {{"action", "A2A"}, {"project_root", project()}})
                             ["spawn"]["session"]["id"];
  EXPECT_EQ(recorded(id, ".arg1"),
            "Run Vimo bootstrap action `A2A` for project `" + project() + "` and report the exact changes.");
}

TEST_F(Bootstrap, WithoutARootThePromptNamesTheDaemonsDirectory) {
  const std::string id = call("bootstrap.request", {{"action", "index"}})["spawn"]["session"]["id"];
  // The prompt is compared with the path as current_path() gives it, the recorded directory with
  // its canonical form.
  const std::string daemon_cwd = fs::current_path().string();  // inherited from this test
  EXPECT_TRUE(recorded(id, ".arg1").starts_with("You are a Vimo bootstrap agent for project `" + daemon_cwd + "`."));
  EXPECT_EQ(recorded(id, ".cwd"), fs::canonical(daemon_cwd).string() + "\n");
}

TEST_F(Bootstrap, AnyEngineButExactlyCodexIsRefusedBeforeAnythingStarts) {
  // The engine is neither trimmed nor lower-cased, unlike the action, which is trimmed. An empty
  // engine is refused as well and does not count as a missing one.
  const std::pair<Value, std::string> cases[] = {
      {"Codex", "unsupported bootstrap engine \"Codex\"; terminal Frelo supports codex"},
      {"codex ", "unsupported bootstrap engine \"codex \"; terminal Frelo supports codex"},
      {"", "unsupported bootstrap engine \"\"; terminal Frelo supports codex"},
      {"shell", "unsupported bootstrap engine \"shell\"; terminal Frelo supports codex"},
  };
  for (const auto& [engine, message] : cases)
    EXPECT_EQ(error_message("bootstrap.request", {{"action", "a2a"}, {"engine", engine}, {"project_root", project()}}),
              message);
  EXPECT_EQ(error_message("bootstrap.request", {{"engine", "codex"}}), "missing required string field \"action\"");
  EXPECT_TRUE(store().list_sessions().empty());
  EXPECT_TRUE(events_of("bootstrap.requested").empty());
  EXPECT_TRUE(fs::is_empty(record_dir()));
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
