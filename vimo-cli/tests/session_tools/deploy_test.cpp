// vimo-deploy end to end: the engine refusals, the spawn-request file in a temporary IPC root
// (links, ownership), the daemon back end against a real vimod, and a lone copy of the
// program with no vimod anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "session_tools/tools_test_support.hpp"
#include "vimo/testing/small_disk.hpp"
#include "vimo/uuid.hpp"

namespace vimo::cli::session_tools::testing {
namespace {

// Each test gets its own IPC root. The tests tell the two back ends apart by their traces: a file
// below requests() for the file back end, and a session or the "rt" directory for the daemon.
class DeployTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    // The mode is set explicitly because create_directories follows the umask, and a root that
    // others may write counts as absent.
    fs::create_directories(ipc_root());
    ::chmod(ipc_root().c_str(), 0700);
  }

  fs::path ipc_root() const { return root() / "ipc"; }
  // SetUp leaves this directory out, so an empty ipc_root() later proves that the program wrote
  // nothing.
  fs::path requests() const { return ipc_root() / "spawn-requests"; }

  // A copy of the program alone in a directory, run with a PATH that holds no vimod.
  ProgramRun run_lone(std::vector<std::string> argv, EnvChanges env = {}, const fs::path& cwd = {}) {
    // The copy is made once per test and reused. Being alone in its directory matters because the
    // program also looks for vimod next to itself.
    const fs::path lone = root() / "lone" / "vimo-deploy";
    if (!fs::exists(lone)) {
      fs::create_directories(lone.parent_path());
      fs::copy_file(tool("vimo-deploy"), lone);
    }
    // Callers pass arguments only, unlike with run, where the program name is the first element.
    argv.insert(argv.begin(), lone.string());
    env.emplace("PATH", "/usr/bin:/bin");
    Process p(argv, env, cwd);
    const int status = p.wait();
    return {status, p.out(), p.err()};
  }

  // A directory that cannot be opened gives an empty list, because the error goes to ec and the
  // loop does not run. An empty result therefore also covers a directory that was never made.
  // Names are sorted because directory order is unspecified.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The one request file of `dir`, after checking that nothing else is there; its id and text.
  std::pair<std::string, std::string> only_request(const fs::path& dir) {
    const auto names = names_in(dir);
    EXPECT_EQ(names.size(), 1u) << "files: " << names.size();
    // A wrong count is already recorded as a failure above; the empty pair lets the caller go on
    // without indexing a missing name.
    if (names.size() != 1 || !names[0].ends_with(".spawn")) return {};
    // Drops the six characters of ".spawn", so "ab.spawn" gives "ab".
    const std::string id = names[0].substr(0, names[0].size() - 6);
    std::ifstream in(dir / names[0], std::ios::binary);
    return {id, std::string(std::istreambuf_iterator<char>(in), {})};
  }
};

// The engine is checked before a back end is chosen, even with a profile set. "Claude" and "
// cowork" are refused as providers and quoted as typed. Other names are quoted after trimming and
// lowercasing, so "GPT-5 " is shown as "gpt-5", with a newline escaped. An empty VIMO_ENGINE is an
// unknown kind and does not mean the default, and --engine beats the variable: "shel" fails
// although VIMO_ENGINE holds a valid kind.
TEST_F(DeployTest, EngineRefusalsComeFirstAndTouchNothing) {
  const struct {
    std::vector<std::string> argv;
    EnvChanges env;
    std::string err;
  } cases[] = {
      {{"vimo-deploy", "p", "--engine", "Claude"}, {},
       "vimo-deploy: unsupported AI provider \"Claude\"; terminal Frelo supports codex\n"},
      {{"vimo-deploy", "p", "--engine", " cowork"}, {{"VIMO_PROFILE", "cli"}},
       "vimo-deploy: unsupported AI provider \" cowork\"; terminal Frelo supports codex\n"},
      {{"vimo-deploy", "p"}, {{"VIMO_ENGINE", ""}}, "vimo-deploy: unknown session kind \"\"; expected codex, shell, or raw\n"},
      {{"vimo-deploy", "p", "--engine", "GPT-5 "}, {}, "vimo-deploy: unknown session kind \"gpt-5\"; expected codex, shell, or raw\n"},
      {{"vimo-deploy", "p", "--engine", "co\ndex"}, {},
       "vimo-deploy: unknown session kind \"co\\ndex\"; expected codex, shell, or raw\n"},
      {{"vimo-deploy", "p", "--engine", "shel"}, {{"VIMO_ENGINE", "shell"}},
       "vimo-deploy: unknown session kind \"shel\"; expected codex, shell, or raw\n"},
  };
  for (const auto& c : cases) {
    EnvChanges env = c.env;
    env.emplace("VIMO_IPC_ROOT", ipc_root().string());
    const ProgramRun r = run(c.argv, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(names_in(ipc_root()).empty());
  EXPECT_FALSE(fs::exists(root() / "rt")) << "a daemon was reached";
}

TEST_F(DeployTest, CommandLine) {
  // A missing prompt, an option without its value and an unknown option exit with 2, which sets
  // them apart from the engine refusals with 1. There is no --profile option; the profile comes
  // from the environment.
  EXPECT_EQ(run({"vimo-deploy"}).status, 2);
  EXPECT_EQ(run({"vimo-deploy", "p", "--agent"}).status, 2);
  EXPECT_EQ(run({"vimo-deploy", "p", "--profile", "x"}).status, 2);
  // The two help flags print different texts: "Deploy a new" opens the short one, "Deploys a new"
  // the long one.
  const ProgramRun short_help = run({"vimo-deploy", "-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_TRUE(short_help.out.starts_with("Deploy a new agent session on the Vimo canvas.\n")) << short_help.out;
  const ProgramRun long_help = run({"vimo-deploy", "--help"});
  EXPECT_TRUE(long_help.out.starts_with(
      "Deploys a new agent session on the Vimo canvas.\nRun from any terminal; defaults are inherited from\n"))
      << long_help.out;
  EXPECT_NE(long_help.out.find("Defaults to `$VIMO_ENGINE`, then `codex`"), std::string::npos);
  EXPECT_TRUE(names_in(ipc_root()).empty());
}

TEST_F(DeployTest, FileBackEndWritesOneCompleteRequest) {
  // VIMO_ENGINE is trimmed and lowercased like the option, so " Shell " becomes "shell". The --cwd
  // value ends up as projectRoot, and the caller's session id as requestedBy.
  const ProgramRun r = run({"vimo-deploy", "fix \"it\"\nnow", "--agent", "rev", "--project", "vimo", "--cwd", "/w"},
                        {{"VIMO_IPC_ROOT", ipc_root().string()}, {"VIMO_SESSION_ID", "sess-9"}, {"VIMO_ENGINE", " Shell "}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // One id must appear in three places: the file name, the printed line and the "id" key.
  const auto [id, text] = only_request(requests());
  EXPECT_TRUE(uuid::is_hyphenated_lower(id)) << id;
  EXPECT_EQ(r.out, "Deploy request submitted: " + id + "\n  Agent: rev\n  Project: vimo\n");
  // The layout is fixed byte for byte except for the timestamp, which is the reason for a regular
  // expression. In the prompt, four backslashes in this source make two in the pattern, which
  // match the single one that JSON escaping puts into the file.
  const std::regex layout(
      "\\{\n"
      "  \"agentName\": \"rev\",\n"
      "  \"engine\": \"shell\",\n"
      "  \"id\": \"" + id + "\",\n"
      "  \"projectName\": \"vimo\",\n"
      "  \"projectRoot\": \"/w\",\n"
      "  \"prompt\": \"fix \\\\\"it\\\\\"\\\\nnow\",\n"
      "  \"requestedBy\": \"sess-9\",\n"
      "  \"status\": \"pending\",\n"
      "  \"teamName\": null,\n"
      "  \"timestamp\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  const json::Value request = json::parse(text);
  EXPECT_EQ(request["prompt"], "fix \"it\"\nnow");
  struct stat st {};
  ASSERT_EQ(::stat((requests() / (id + ".spawn")).c_str(), &st), 0);
  // The mask keeps the permission bits alone. The request holds the prompt, so nobody but its
  // owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(root() / "rt")) << "the daemon was asked although the root exists";
}

// Past the file-size limit the request fails as on a full disk: status 1 with the system's text,
// the request before it kept and nothing else left; the next one goes through.
TEST_F(DeployTest, ARequestPastTheFileSizeLimitFailsAlone) {
  const EnvChanges env = {{"VIMO_IPC_ROOT", ipc_root().string()}};
  ASSERT_EQ(run({"vimo-deploy", "first"}, env).status, 0);
  const auto [id, text] = only_request(requests());
  vimo::testing::RunOptions o;
  // The limit goes in through in_child and binds that one run, not the test itself, so the third
  // request below can succeed.
  o.in_child = [] { vimo::testing::limit_program_file_size(16); };
  const ProgramRun r = vimo::testing::run_program({tool("vimo-deploy"), "second"}, vimo::testing::current_env(env), o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(": File too large (os error 27)\n")) << r.err;
  // only_request also checks that there is a single file, so a partial or temporary file left by
  // the failed run would show up here.
  EXPECT_EQ(only_request(requests()), std::make_pair(id, text));
  ASSERT_EQ(run({"vimo-deploy", "third"}, env).status, 0);
  // The first and the third request; the second left nothing.
  EXPECT_EQ(names_in(requests()).size(), 2u);
}

TEST_F(DeployTest, FileBackEndDefaultsFromTheEnvironment) {
  // The empty prompt is accepted as a task. VIMO_TEAM_NAME is set but empty and must stay "",
  // whereas the agent and the requester, which are not given, become null.
  const ProgramRun r = run({"vimo-deploy", ""}, {{"VIMO_IPC_ROOT", ipc_root().string()},
                                              {"VIMO_PROJECT_NAME", "proj"},
                                              {"VIMO_PROJECT_ROOT", "/p/root"},
                                              {"VIMO_TEAM_NAME", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto [id, text] = only_request(requests());
  // There is no "Agent" line because no agent was named; the project line appears although the
  // name came from the environment.
  EXPECT_EQ(r.out, "Deploy request submitted: " + id + "\n  Project: proj\n");
  const json::Value request = json::parse(text);
  EXPECT_EQ(request["engine"], "codex");
  EXPECT_EQ(request["prompt"], "");
  EXPECT_EQ(request["projectName"], "proj");
  EXPECT_EQ(request["projectRoot"], "/p/root");
  EXPECT_EQ(request["teamName"], "");
  EXPECT_TRUE(request["agentName"].is_null());
  EXPECT_TRUE(request["requestedBy"].is_null());
}

// A relative link target is taken from the link's own directory, whatever the working
// directory: an existing target, and a missing one that is created (its daemon absent).
TEST_F(DeployTest, RelativeLinkedRootFromAnotherDirectory) {
  const fs::path links = root() / "links", elsewhere = root() / "elsewhere";
  fs::create_directories(links / "real");
  fs::create_directories(elsewhere);
  ::chmod(links.c_str(), 0700);
  ::chmod((links / "real").c_str(), 0700);
  // Both targets are relative names. Taken from the working directory, "real" would wrongly mean
  // elsewhere/real, which is why the program is run from there.
  fs::create_symlink("real", links / "ipc");
  fs::create_symlink("made", links / "dangling");
  // "made" does not exist until the second round. A dangling link has its target created, while a
  // plain path with nothing there is refused, as LoneCopyWithoutADaemon checks.
  for (const auto& [link, target] : {std::pair{links / "ipc", links / "real"}, std::pair{links / "dangling", links / "made"}}) {
    const ProgramRun r = run_lone({"task"}, {{"VIMO_IPC_ROOT", link.string()}}, elsewhere);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto [id, text] = only_request(target / "spawn-requests");
    EXPECT_EQ(r.out, "Deploy request submitted: " + id + "\n");
    EXPECT_TRUE(names_in(elsewhere).empty()) << "written under the working directory";
  }
}

// The root sits in the shared /tmp: one another user owns or may write is absent.
TEST_F(DeployTest, RootsOfOtherUsersCountAsAbsent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories to another uid";
  // Four bad roots come from three directories: one owned by another user, one of our own that
  // everybody may write, a foreign link to a good directory, and our own link to a foreign one.
  // Link and target are thus both checked for their owner.
  const fs::path foreign = root() / "foreign", open_dir = root() / "open", good = root() / "good";
  for (const auto& dir : {foreign, open_dir, good}) fs::create_directories(dir);
  ::chmod(foreign.c_str(), 0700);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ::chmod(open_dir.c_str(), 0777);
  ::chmod(good.c_str(), 0700);
  fs::create_symlink(good, root() / "their-link");
  // lchown changes the link itself; chown would follow it and give away the good directory, and
  // the case would no longer test the link's owner.
  ASSERT_EQ(::lchown((root() / "their-link").c_str(), 65534, 65534), 0);
  fs::create_symlink(foreign, root() / "link-to-foreign");
  for (const fs::path& ipc : {foreign, open_dir, root() / "their-link", root() / "link-to-foreign"}) {
    const ProgramRun r = run_lone({"task"}, {{"VIMO_IPC_ROOT", ipc.string()}});
    EXPECT_EQ(r.status, 1) << ipc;
    // The message names the root as it was configured, not the place a link leads to.
    EXPECT_EQ(r.err, "Vimo is not running (no IPC root at " + ipc.string() + ")\n");
    EXPECT_EQ(r.out, "");
  }
  // Looking into the real directories also catches a request written through one of the links.
  for (const auto& dir : {foreign, open_dir, good}) EXPECT_TRUE(names_in(dir).empty()) << dir;
}

// The user's own dangling link into a directory another user owns: checking the root only
// after making it would find a directory just made by this user and write there.
TEST_F(DeployTest, NothingIsMadeUnderADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another uid";
  const fs::path theirs = root() / "nbd";
  fs::create_directories(theirs);
  ::chmod(theirs.c_str(), 0755);
  // The test runs as root, which could write here in spite of the mode, so permissions alone would
  // not stop the program. The refusal has to come from its own check of the owner.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const fs::path link = root() / "vimo-ipc";
  // The link is our own and its target is missing, the same shape that
  // RelativeLinkedRootFromAnotherDirectory expects to be created. The owner of the parent
  // directory is the difference.
  fs::create_symlink(theirs / "ipc", link);
  const ProgramRun r = run_lone({"task"}, {{"VIMO_IPC_ROOT", link.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Vimo is not running (no IPC root at " + link.string() + ")\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(names_in(theirs).empty());
}

TEST_F(DeployTest, LoneCopyWithoutADaemon) {
  const fs::path missing = root() / "missing";
  // VIMO_PROFILE counts even when empty, and VIMO_RUNTIME_ID has the same effect: either one rules
  // out the file back end and lets the daemon's error through. An empty VIMO_IPC_ROOT is used as
  // it stands, without a default, hence the message with nothing after "at".
  const struct {
    EnvChanges env;
    std::string err;
  } cases[] = {
      // A profile in force: the daemon only, even though the root exists.
      {{{"VIMO_PROFILE", ""}, {"VIMO_IPC_ROOT", ipc_root().string()}},
       "vimo-deploy: runtime deploy failed: Vimo runtime is not running: could not find vimod next to the CLI or on "
       "PATH\n"},
      {{{"VIMO_RUNTIME_ID", "x"}, {"VIMO_IPC_ROOT", ipc_root().string()}},
       "vimo-deploy: runtime deploy failed: Vimo runtime is not running: could not find vimod next to the CLI or on "
       "PATH\n"},
      // No profile and no root: the daemon is tried, and its failure stays unsaid.
      {{{"VIMO_IPC_ROOT", missing.string()}}, "Vimo is not running (no IPC root at " + missing.string() + ")\n"},
      {{{"VIMO_IPC_ROOT", ""}}, "Vimo is not running (no IPC root at )\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run_lone({"task", "--agent", "a"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(names_in(ipc_root()).empty());
  // A missing root is reported and not created.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(DeployTest, DaemonBackEndStartsTheSession) {
  const fs::path record = root() / "record.txt";
  // With the shell engine the prompt is run as a command. It writes the four variables to the
  // record file, then "exec cat" keeps the session alive so that it can still be listed.
  const std::string prompt = "printenv VIMO_PROJECT_NAME VIMO_TEAM_NAME VIMO_REQUESTED_BY VIMO_AGENT_NAME > '" +
                             record.string() + "'; exec cat";
  // Forced by the profile variable although the root exists. The daemon runs elsewhere: the
  // relative directory is the deploying caller's.
  start_daemon();
  const ProgramRun r = run({"vimo-deploy", prompt, "--engine", "shell", "--agent", "deployer", "--team", "blue",
                         "--project", "vimo", "--cwd", "."},
                        {{"VIMO_PROFILE", "cli"}, {"VIMO_IPC_ROOT", ipc_root().string()}, {"VIMO_SESSION_ID", "sess-1"}},
                        root());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string lead = "Deploy request submitted to Vimo runtime: ";
  ASSERT_TRUE(r.out.starts_with(lead)) << r.out;
  // A hyphenated UUID has 36 characters. The comparison with the whole output then proves that
  // nothing else follows the id on its line.
  const std::string id = r.out.substr(lead.size(), 36);
  EXPECT_EQ(r.out, lead + id + "\n  Agent: deployer\n  Project: vimo\n");
  // The daemon back end leaves no request file behind, not even the directory for one.
  EXPECT_TRUE(names_in(ipc_root()).empty());

  const json::Value sessions = call("session.list")["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  const json::Value& session = sessions[0];
  EXPECT_EQ(session["id"], id);
  EXPECT_EQ(session["title"], "deployer");
  EXPECT_EQ(session["engine"], "shell");
  // The "." given to --cwd became the deploying program's directory, so it was resolved before the
  // daemon, which runs elsewhere, could interpret it.
  EXPECT_EQ(session["cwd"], root().string());
  EXPECT_EQ(session["team_name"], "blue");
  EXPECT_EQ(session["agent_name"], "deployer");
  EXPECT_EQ(session["project_id"], "vimo");
  std::string env_lines;
  // The session writes the file in its own time, so this polls for up to 500 times 10 ms, about
  // five seconds. It waits for the last variable printed, because a file read too early may hold
  // just the first lines.
  for (int i = 0; i < 500 && env_lines.find("deployer\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(record);
    env_lines.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The order is that of the printenv arguments. The requester is the VIMO_SESSION_ID of the
  // deploying caller.
  EXPECT_EQ(env_lines, "vimo\nblue\nsess-1\ndeployer\n");

  // No profile and no root: the daemon is asked, and without --agent the title is the prompt.
  const std::string second = "exec cat\n# a second line";
  const ProgramRun r2 = run({"vimo-deploy", second, "--engine", "shell"}, {{"VIMO_IPC_ROOT", (root() / "none").string()}});
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_TRUE(r2.out.starts_with(lead)) << r2.out;
  // The first session is still running, and the newer one is expected at index 0. Its title keeps
  // the prompt whole, second line included.
  EXPECT_EQ(call("session.list")["sessions"][0]["title"], second);
}

}  // namespace
}  // namespace vimo::cli::session_tools::testing
