// The command palette and the slash commands: completion, argument parsing, status and usage
// texts, power mode on a clock the test moves, and the requests each command sends to the
// recording fake daemon.
#include <gtest/gtest.h>

#include <filesystem>

#include "tui/app/fake_daemon.hpp"
#include "vimo/error.hpp"
#include "vimo/tui/app/commands.hpp"

namespace vimo::cli::tui::app::testing {

using namespace vimo::cli::tui::model;
namespace {

using Log = std::vector<std::string>;

// Runs slash commands against an app whose clock is now_, so a test moves time by assigning to it.
// now_ is declared before app_ and therefore outlives it, which the captured this pointer relies
// on.
class CommandsTest : public FakeDaemonTest {
 protected:
  CommandsTest() : app_(make_app()) { app_->now = [this] { return now_; }; }

  // The status text, or "ERR: " and the error's message.
  // A command typed after a frame showing the record as it is.
  std::string run(std::string_view line) {
    show_frame(*app_);
    try {
      // Errors become text so that one table can hold successes and refusals alike. Other
      // exception types are not caught and fail the test.
      return execute_slash_command(*app_, line);
    } catch (const Error& e) {
      return "ERR: " + e.message();
    }
  }
  // Replaces the whole row list with one selected row. The id is built before the target is moved
  // from, so these two lines must keep their order.
  void select_row(std::string target) {
    TuiRow r;
    r.id = "session:" + target;
    r.target = std::move(target);
    app_->state.rows = {r};
    app_->state.selected = 0;
  }

  Clock::time_point now_ = Clock::now();
  std::unique_ptr<TuiApp> app_;
};

// Reduces the matches to their names, keeping their order, so the completion table checks the
// order as well as the set.
std::vector<std::string> names(const std::vector<const SlashCommand*>& rows) {
  std::vector<std::string> out;
  for (const SlashCommand* c : rows) out.emplace_back(c->name);
  return out;
}

// Completion compares the first word as a prefix, after leading spaces and with case respected.
// "/project" is complete yet still offers "/projects", "/dispatch start --type wave" is matched by
// "/dispatch" alone, and "/S" finds nothing although "/stop" exists. Input whose first word lacks
// the slash gives no matches.
TEST(Completion, Table) {
  struct Case {
    std::string input;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"/p", {"/project", "/projects", "/power"}},
      {"/project", {"/project", "/projects"}},
      {"/h", {"/hard-kill", "/help"}},
      {"   /sto", {"/stop"}},
      {"/dispatch start --type wave", {"/dispatch"}},
      {"/x", {}},
      {"/bootstrapx", {}},
      {"stop", {}},
      {"", {}},
      {"  ", {}},
      {"/S", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(complete_command(c.input)), c.names) << c.input;
  EXPECT_EQ(complete_command("/").size(), 17u);
  // The tab ends the first word, so only "/" is left to match, and it is a prefix of all 17
  // commands just as in the line above.
  EXPECT_EQ(complete_command("/\tx").size(), 17u);
}

TEST(HelpText, ThirtyEightLines) {
  const std::string help(kOperatorHelp);
  // Every byte, as the table's rows and the fixed paragraphs build it.
  EXPECT_EQ(help, std::string_view(
"Operator commands:\n"
    "\n"
    "/spawn <shell command>\n"
    "/codex <prompt>\n"
    "/project or /projects status|list|add|create|use\n"
    "/bootstrap <action> [engine]\n"
    "/dispatch start --type wave --layout grid <brief>\n"
    "/dispatch list|status|crafted|accept|reject\n"
    "/move [session] <lane>\n"
    "/lane <key> <title>\n"
    "/broadcast <message>\n"
    "/notify <title>\n"
    "/stop [session]\n"
    "/hard-kill [session]\n"
    "/delete [session]\n"
    "/search <text>\n"
    "/power kibo-surge\n"
    "/shutdown\n"
    "/help\n"
    "\n"
    "Pages:\n"
    "On an empty prompt, Shift+1..7 jumps to a page and Tab/Shift-Tab move through pages.\n"
    "Type / to open commands. Up/Down chooses a command. Enter completes it.\n"
    "PgUp/PgDn and Ctrl-U/Ctrl-D scroll. End follows the selected transcript.\n"
    "Shift+X on an empty prompt asks to delete the selected runtime session; Enter confirms.\n"
    "\n"
    "Project workflow:\n"
    "On Projects, Up/Down selects a project. Space makes it active.\n"
    "Typing normal prompt text on Projects spawns the default Codex agent directly in the selected project. "
    "If Advisor mode is on, it spawns a Codex executioner plus a Codex advisor instead.\n"
    "Plain paths like Documents/app, downloads/app, or my-app resolve from your home folder.\n"
    "\n"
    "Settings:\n"
    "Up/Down selects a setting. Space or Right advances it. Left moves backward.\n"
    "Codex model, effort, permission mode, Advisor role profiles, terminal display, board, events, and project "
    "prompt behavior are all changed here. Codex account is fixed to the non-secret `default` label backed by "
    "Codex CLI auth.\n"
    "\n"
    "Prompt behavior:\n"
    "On Work and Mux, normal prompt text goes to the selected live PTY.\n"
    "On a Dispatch or Eternal row, normal prompt text accepts or continues that workflow."));
  // The text has no newline at its end, so 37 newlines make 38 lines.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 37);
  EXPECT_EQ(help.substr(0, help.find('\n')), "Operator commands:");
  EXPECT_NE(help.find("\n/power kibo-surge\n/shutdown\n/help\n\nPages:\n"), std::string::npos);
  EXPECT_EQ(help.substr(help.rfind('\n') + 1),
            "On a Dispatch or Eternal row, normal prompt text accepts or continues that workflow.");
}

// Each case checks the status text together with the exact requests sent, so a usage text that
// still sent something would fail. A command added to the table needs a scripted reply here if it
// reaches the daemon.
TEST_F(CommandsTest, ArgumentsPayloadsAndStatusTexts) {
  // A reply given as an object serves repeated requests of its kind, as both /stop cases show. A
  // list is used up in order: the first transcript.search finds two matches, the second none.
  start_daemon(R"({"kanban.move": {"data": {"session_id": "abcdefghijk", "lane": "x"}},
                   "kanban.add_column": {"data": {"key": "review", "title": "Needs review", "kind": "custom"}},
                   "session.broadcast": {"data": {"sent": ["a"]}},
                   "events.notify": {"data": {"id": 4, "kind": "user.broadcast"}},
                   "session.kill": {"data": {"session_id": "sess-1234567", "status": "stopped"}},
                   "session.delete": {"data": {"session_id": "s1", "deleted": true}},
                   "transcript.search": [{"data": {"matches": [{"b": 1, "a": "x"}, {"c": "y"}]}}, {"data": {"matches": []}}],
                   "bootstrap.request": {"data": {"action": "team", "spawn": {"session": {"id": "zz"}}}}})");
  // This row is the target of commands that name none: "/stop" sends "row-target-1", while "/stop
  // 1,2" sends its own argument whole.
  select_row("row-target-1");
  struct Case {
    std::string input;
    std::string status;
    Log log;
  };
  // For /move the last word is the lane and the words before it are the session, rejoined with
  // single spaces: "my  sess\tdone" gives target "my sess" and lane "done". Messages and titles
  // have their whitespace runs collapsed the same way, and quotes stay as ordinary characters. Ids
  // are cut to eight characters in the status, so "sess-1234567" shows as "sess-123"; a reply
  // without a session id, such as that of /broadcast, shows the word "session".
  const std::vector<Case> cases = {
      {"/move", "Usage: /move [session] <lane>", {}},
      {"/move review", "Moved abcdefgh", {R"({"kind":"kanban.move","payload":{"lane":"review","target":"row-target-1"}})"}},
      {"/move my  sess\tdone", "Moved abcdefgh", {R"({"kind":"kanban.move","payload":{"lane":"done","target":"my sess"}})"}},
      {"/lane review", "Usage: /lane <key> <title>", {}},
      {"/lane", "Usage: /lane <key> <title>", {}},
      {"/lane review Needs   review", "Added lane review.",
       {R"({"kind":"kanban.add_column","payload":{"key":"review","title":"Needs review"}})"}},
      {"/broadcast", "Usage: /broadcast <message>", {}},
      {"/broadcast hi   \"all of\" you", "Broadcast session",
       {R"({"kind":"session.broadcast","payload":{"enter":true,"message":"hi \"all of\" you"}})"}},
      {"/notify", "Usage: /notify <title>", {}},
      {"/notify disk   almost\tfull", "Notified session", {R"({"kind":"events.notify","payload":{"title":"disk almost full"}})"}},
      {"/stop", "Stopped sess-123", {R"({"kind":"session.kill","payload":{"hard":false,"target":"row-target-1"}})"}},
      {"/stop 1,2", "Stopped sess-123", {R"({"kind":"session.kill","payload":{"hard":false,"target":"1,2"}})"}},
      {"/hard-kill web", "ERR: Power mode is not armed. Type /power kibo-surge first.", {}},
      {"/shutdown", "ERR: Power mode is not armed. Type /power kibo-surge first.", {}},
      {"/delete", "Deleted s1", {R"({"kind":"session.delete","payload":{"hard":true,"target":"row-target-1"}})"}},
      {"/search needle  here", "{\"a\":\"x\",\"b\":1}\n{\"c\":\"y\"}",
       {R"({"kind":"transcript.search","payload":{"limit":20,"query":"needle here"}})"}},
      // No match says so: an empty status would read as if nothing had been done.
      {"/search", "No transcript matches \"\".", {R"({"kind":"transcript.search","payload":{"limit":20,"query":""}})"}},
      {"/bootstrap", "Usage: /bootstrap a2a|team|auto-mode|knowledge|index", {}},
      {"/bootstrap team", "Bootstrap requested session",
       {R"({"kind":"bootstrap.request","payload":{"action":"team","engine":"codex","project_root":null}})"}},
      {"/bootstrap index shell extra", "Bootstrap requested session",
       {R"({"kind":"bootstrap.request","payload":{"action":"index","engine":"shell","project_root":null}})"}},
      {"/power", "Type /power kibo-surge to arm hard-kill and daemon shutdown.", {}},
      {"/power KIBO-SURGE", "Type /power kibo-surge to arm hard-kill and daemon shutdown.", {}},
      {"/power kibo-surge now", "Type /power kibo-surge to arm hard-kill and daemon shutdown.", {}},
      {"/Stop", "Unknown command. Type / to open autocomplete or /help for commands.", {}},
      {"/help", std::string(kOperatorHelp), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.input), c.status) << c.input;
    // The log is taken after each command, so a request shows up only in the case that sent it.
    EXPECT_EQ(take_log(), c.log) << c.input;
  }
  // The three /power cases in the table gave no argument, the wrong case and an extra word. None
  // of them may arm power mode, since the phrase has to match exactly.
  EXPECT_FALSE(app_->power_until.has_value());

  // The bootstrap cases above sent a null project_root because no project was active. With one
  // set, its root goes out instead, and the engine still defaults to codex.
  app_->active_project_root = "/work/app";
  EXPECT_EQ(run("/bootstrap a2a"), "Bootstrap requested session");
  EXPECT_EQ(take_log(), Log{R"({"kind":"bootstrap.request","payload":{"action":"a2a","engine":"codex","project_root":"/work/app"}})"});

  // Without an argument and without a selected row there is no target.
  app_->state.rows.clear();
  // "/move done" belongs here because its single word is taken as the lane, which leaves the
  // session to come from the selected row.
  for (const char* line : {"/stop", "/delete", "/move done"})
    EXPECT_EQ(run(line), "ERR: No target provided and no row selected.") << line;
  // The target is settled before anything is sent, so these refusals leave no request behind.
  EXPECT_EQ(take_log(), Log{});
}

// Covers the two ways a request can fail: the daemon answers with an error, whose code and message
// are both kept, or there is no daemon to connect to.
TEST_F(CommandsTest, FailedRequestIsTheClientError) {
  start_daemon(R"({"session.kill": {"error": {"code": "runtime_error", "message": "no session matches zz"}}})");
  EXPECT_EQ(run("/stop zz"), "ERR: server error [runtime_error]: no session matches zz");
  stop_daemon();
  // rfind with position 0 tests only the beginning of the text; what follows "connect " is left
  // open here.
  EXPECT_EQ(run("/notify hi").rfind("ERR: Vimo runtime is not running: connect ", 0), 0u);
}

TEST_F(CommandsTest, PowerWindowOnTheMonotonicClock) {
  start_daemon(R"({"session.kill": {"data": {"session_id": "sess-1234567", "status": "killed"}}})");
  // The later times are counted from this fixed start, not from now_, which the test keeps moving.
  const Clock::time_point t0 = now_;
  EXPECT_EQ(run("/power  kibo-surge"), "Power mode armed for 5 minutes.");
  // The field holds the end of the window, not its start: t0 plus 300 seconds. The double space in
  // the command above does not matter, as arguments are split on whitespace.
  EXPECT_EQ(app_->power_until, t0 + std::chrono::seconds(300));
  EXPECT_TRUE(app_->power_armed());
  now_ = t0 + std::chrono::seconds(299);
  EXPECT_EQ(run("/hard-kill web"), "Hard killed sess-123");
  EXPECT_EQ(run("/hard-kill web"), "Hard killed sess-123");  // arming is not used up
  // The end is exclusive: at 299 seconds the command goes through, at exactly 300 it is refused.
  now_ = t0 + std::chrono::seconds(300);
  EXPECT_EQ(run("/hard-kill web"), "ERR: Power mode is not armed. Type /power kibo-surge first.");
  EXPECT_FALSE(app_->power_armed());
  EXPECT_EQ(run("/power"), "Type /power kibo-surge to arm hard-kill and daemon shutdown.");
  // Expiry does not clear the field, so a stored value alone does not mean that power mode is
  // armed; power_armed() also has to look at the clock.
  EXPECT_EQ(app_->power_until, t0 + std::chrono::seconds(300));  // unchanged by the hint

  // Arming again restarts the window from now.
  EXPECT_EQ(run("/power kibo-surge"), "Power mode armed for 5 minutes.");
  // Arming at 300 moves the end to 600, so 599 is the last whole second inside the new window. Had
  // the old end been kept, this would be refused.
  now_ = t0 + std::chrono::seconds(599);
  EXPECT_TRUE(app_->power_armed());
  EXPECT_EQ(run("/shutdown right now"), "Runtime daemon shutdown requested.");
  // Four hard-kill and shutdown commands were typed but three requests are logged: the hard-kill
  // at 300 seconds was refused before it reached the daemon. The words after /shutdown are
  // dropped, leaving its payload empty.
  EXPECT_EQ(take_log(), (Log{
                            R"({"kind":"session.kill","payload":{"hard":true,"target":"web"}})",
                            R"({"kind":"session.kill","payload":{"hard":true,"target":"web"}})",
                            R"({"kind":"daemon.shutdown","payload":{}})",
                        }));
}

// Follows the app's copy of the projects as replies come in: status fills the list and the active
// root, list empties both, and use and add send their own request and then ask for the status
// again.
TEST_F(CommandsTest, ProjectCommands) {
  // The replies disagree on purpose: project.use names /p/a and project.add names /p/c, but
  // project.status names /p/b. The text shown therefore tells which reply was used last.
  start_daemon(R"({"project.status": {"data": {"active": {"id": "p2", "name": "b", "root": "/p/b"},
                       "projects": [{"id": "p1", "name": "a", "root": "/p/a"}, {"id": "p2", "name": "b", "root": "/p/b"}]}},
                   "project.list": {"data": {"active": null, "projects": []}},
                   "project.use": {"data": {"active": {"id": "p1", "name": "a", "root": "/p/a"}}},
                   "project.add": {"data": {"project": {"root": "/p/c"}, "active": {"root": "/p/c"}}}})");
  // Only the beginning of the text is compared, up to the active project's path. The two checks
  // below cover what was stored from the same reply.
  EXPECT_EQ(run("/project").rfind("Profile projects\n\nActive:\n  b\n  /p/b\n", 0), 0u);
  EXPECT_EQ(app_->projects.size(), 2u);
  EXPECT_EQ(app_->active_project_root, "/p/b");
  EXPECT_EQ(take_log(), Log{R"({"kind":"project.status","payload":{}})"});

  // The extra word is ignored. A null active project has to clear the root kept from the status
  // reply before it, not leave /p/b standing.
  EXPECT_EQ(run("/projects list extra"), "Profile projects\n\nActive: none\n\nProjects:\n  none yet\n\n");
  EXPECT_TRUE(app_->projects.empty());
  EXPECT_EQ(app_->active_project_root, std::nullopt);
  EXPECT_EQ(take_log(), Log{R"({"kind":"project.list","payload":{}})"});

  struct Case {
    std::string input;
    std::string status;
    Log log;
  };
  // For add and create the first word is the path and the rest is the name, so "~/src/x My App"
  // gives the name "My App"; without further words the name is null. The two differ only in the
  // create flag. "~" is sent as typed, while "./app" is made absolute first. For use, the words
  // together form one target.
  const std::vector<Case> cases = {
      {"/project use", "Usage: /project use <name|path|id>", {}},
      {"/project add", "Usage: /project add <path> [name] or /project create <path> [name]", {}},
      {"/project frob", "Usage: /project status|list|add <path> [name]|create <path> [name]|use <target>", {}},
      {"/project Status", "Usage: /project status|list|add <path> [name]|create <path> [name]|use <target>", {}},
      // The refresh after "use" and "add" decides the active project shown.
      {"/project use my  app",
       "Active project: /p/b",
       {R"({"kind":"project.use","payload":{"target":"my app"}})", R"({"kind":"project.status","payload":{}})"}},
      {"/projects add ~/src/x My App",
       "Active project: /p/b",
       {R"({"kind":"project.add","payload":{"activate":true,"create":false,"name":"My App","root":"~/src/x"}})",
        R"({"kind":"project.status","payload":{}})"}},
      // The daemon would take "." forms against its own directory.
      {"/project add ./app",
       "Active project: /p/b",
       {R"({"kind":"project.add","payload":{"activate":true,"create":false,"name":null,"root":")" +
            std::filesystem::current_path().string() + R"(/app"}})",
        R"({"kind":"project.status","payload":{}})"}},
      {"/project create /tmp/y",
       "Active project: /p/b",
       {R"({"kind":"project.add","payload":{"activate":true,"create":true,"name":null,"root":"/tmp/y"}})",
        R"({"kind":"project.status","payload":{}})"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.input), c.status) << c.input;
    // The order of the log counts: the change is sent first and the status request second, since a
    // status taken earlier would show the old state.
    EXPECT_EQ(take_log(), c.log) << c.input;
  }
}

TEST_F(CommandsTest, ProjectUseKeepsTheFirstReplyWhenTheRefreshFails) {
  start_daemon(R"({"project.use": {"data": {"active": {"root": "/p/a"}}},
                   "project.status": {"error": {"code": "runtime_error", "message": "db busy"}}})");
  // The refresh fails after the switch has succeeded. The user sees the error, but the root from
  // the first reply must already be stored, because the daemon has made the switch.
  EXPECT_EQ(run("/project use a"), "ERR: server error [runtime_error]: db busy");
  EXPECT_EQ(app_->active_project_root, "/p/a");
}

}  // namespace
}  // namespace vimo::cli::tui::app::testing
