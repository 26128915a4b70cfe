// Spawning over the real socket: the stored session, its first chunks, the environment the
// program sees, and every refused spawn.
#include <sqlite3.h>

#include <algorithm>

#include "vimo/runtime/db/sqlite.hpp"

#include "sessions/sessions_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

// The request's `env`: an array of [name, value] arrays.
json::Value pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  json::Value out = json::Value::array();
  // Each pair becomes its own two-element array, so the order and any repeated name survive, where
  // an object keyed by name would fold repeats into one. An empty list gives an empty array.
  for (const auto& [k, v] : list) out.push_back(json::Value::array({k, v}));
  return out;
}

// Follows one short session through each place that describes it: the spawn reply, the stored
// event, the transcript and the final row. The later checks rest on the earlier ones, since the
// event must equal the reply and the chunks are read only after the session counts as done.
TEST_F(SessionsTest, ShellSessionRunsThenIsDoneWithItsOutputRecorded) {
  start_ready();
  // The finished text `hello-world` appears nowhere in the command, so finding it in the
  // transcript shows that the shell ran printf and did not merely repeat its input.
  const json::Value session = spawn_shell("printf 'hello-%s\\n' world");
  const std::string id = session["id"];
  EXPECT_EQ(session["status"], "running");
  EXPECT_EQ(session["kind"], "pty");
  EXPECT_EQ(session["engine"], "shell");
  EXPECT_EQ(session["command"], "/bin/zsh");
  EXPECT_EQ(session["args"], json::Value::array({"-l", "-c", "printf 'hello-%s\\n' world"}));
  EXPECT_EQ(session["grid_row"], 1);
  EXPECT_EQ(session["grid_col"], 1);
  EXPECT_TRUE(session["pid"].is_number_unsigned());
  EXPECT_EQ(session["created_at"], session["updated_at"]);
  EXPECT_EQ(id.size(), 36u);

  const auto spawned = events_of("session.spawned");
  ASSERT_EQ(spawned.size(), 1u);
  // The whole reply is compared, so a field added to or changed in only one of the two fails here.
  EXPECT_EQ(spawned[0].payload, session);
  EXPECT_EQ(spawned[0].message, "spawned t");

  // This command leaves the terminal's output processing on, so the program's `\n` is stored as
  // `\r\n`; tests that compare exact output turn it off with `stty -opost`.
  ASSERT_TRUE(stdout_contains(id, "hello-world\r\n"));
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }));
  EXPECT_EQ(row(id)->exit_code, 0);

  // Output may be split into any number of chunks, so only the pattern is fixed: cursor 1 is the
  // system line, stored ahead of all output, and every later chunk is stdout with a cursor one
  // higher than the last. The size check comes first because the lines below index into the list.
  const auto all = chunks(id);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].cursor, 1);
  EXPECT_EQ(all[0].stream, "system");
  EXPECT_EQ(all[0].chunk, "spawned t");
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].stream, "stdout");
    EXPECT_EQ(all[i].cursor, all[i - 1].cursor + 1);
  }
}

// A daemon started without a useful terminal name still names the terminal its screens
// emulate to every session; a request's own pair wins.
TEST_F(SessionsTest, SessionsNameTheTerminalTheScreenEmulates) {
  const char* inherited = std::getenv("TERM");
  // Copied before the setenv below, which may invalidate the pointer getenv returned. An unset
  // variable is kept apart from an empty one, so that it can be unset again afterwards.
  const std::optional<std::string> kept = inherited ? std::optional<std::string>(inherited) : std::nullopt;
  ::setenv("TERM", "dumb", 1);
  start_ready();
  // The daemon took its environment when it started, so the test process can have its own value
  // back at once; `dumb` stays with the daemon.
  if (kept) ::setenv("TERM", kept->c_str(), 1); else ::unsetenv("TERM");
  const std::string plain = spawn_shell("echo term=$TERM")["id"];
  const std::string own =
      spawn({{"engine", "shell"}, {"command", "echo term=$TERM"}, {"env", pairs({{"TERM", "vt100"}})}})["id"];
  EXPECT_TRUE(stdout_contains(plain, "term=xterm-256color\r\n"));
  EXPECT_TRUE(stdout_contains(own, "term=vt100\r\n"));
}

// The `codex` script found first on PATH writes its arguments, directory and VIMO_* variables to a
// file named by the session id. The test compares that file with the request, so it checks what
// reached the program and not just what the daemon replied.
TEST_F(SessionsTest, CodexSessionSeesItsCommandLineAndEnvironment) {
  start_ready();
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  // Both kinds of quote are in the prompt because it has to pass through a shell command line and
  // still arrive as one argument.
  const std::string prompt = "fix the parser's \"quoted\" test";
  const json::Value session = spawn({{"engine", "codex"},
                                     {"prompt", prompt},
                                     {"flags", {"--model", "gpt-5"}},
                                     {"cwd", work.string()},
                                     {"project_id", "proj-1"},
                                     {"project_root", work.string()},
                                     {"agent_name", "architect"},
                                     {"team_name", ""},
                                     {"env", pairs({{"VIMO_DISPATCH_RUN_ID", "run-7"}, {"VIMO_PROFILE", "override"}})}});
  const std::string id = session["id"];
  EXPECT_EQ(session["engine"], "codex");
  EXPECT_EQ(session["title"], prompt);
  // Inside single quotes only the apostrophe needs care: the quote is closed, an escaped
  // apostrophe follows, and the quote opens again, so `parser's` becomes `'...parser'\''s...'`.
  // The double quotes pass through unchanged.
  EXPECT_EQ(session["args"][2], "codex '--model' 'gpt-5' 'fix the parser'\\''s \"quoted\" test'");

  const auto record = codex_record(id);
  EXPECT_EQ(record.args, (std::vector<std::string>{"--model", "gpt-5", prompt}));
  EXPECT_EQ(record.cwd, work.string());
  auto expected = inherited_vimo_env();
  // The agent name fills two variables, and the empty team name still sets its variable, to an
  // empty string.
  const std::map<std::string, std::string> own = {
      {"VIMO_AGENT", "architect"},
      {"VIMO_AGENT_NAME", "architect"},
      {"VIMO_DISPATCH_RUN_ID", "run-7"},
      {"VIMO_ENGINE", "codex"},
      {"VIMO_PROFILE", "override"},  // the request's pairs win over the daemon's own
      {"VIMO_PROJECT_ID", "proj-1"},
      {"VIMO_PROJECT_ROOT", work.string()},
      {"VIMO_RUNTIME_ID", store().runtime_id()},
      {"VIMO_RUNTIME_SOCKET", socket_path().string()},
      {"VIMO_RUNTIME_SOCKET_PROFILE", kProfile},
      {"VIMO_SESSION_ID", id},
      {"VIMO_TEAM_NAME", ""},
  };
  // Assignment replaces an inherited value of the same name, as the session's own values must. The
  // maps are then compared whole, so a VIMO_* variable nobody expected fails the test too.
  for (const auto& [k, v] : own) expected[k] = v;
  EXPECT_EQ(record.env, expected);
  EXPECT_TRUE(stdout_contains(id, "codex stand-in ready"));
}

// A daemon that a client inside a session started has that session's identity in its own
// environment; a session it starts has its own identity or none.
TEST_F(SessionsTest, ADaemonPassesNoIdentityOfItsOwnOn) {
  const std::map<std::string, std::string> outer = {
      {"VIMO_SESSION_ID", "outer"},       {"VIMO_PROJECT_ID", "outer-project"}, {"VIMO_PROJECT_ROOT", "/outer"},
      {"VIMO_TEAM_NAME", "outer-team"},   {"VIMO_AGENT_NAME", "outer-agent"},   {"VIMO_AGENT", "outer-agent"},
      {"VIMO_ENGINE", "raw"},             {"VIMO_DISPATCH_RUN_ID", "outer-run"}, {"VIMO_DISPATCH_PHASE_ID", "outer-phase"},
      {"VIMO_PROJECT_NAME", "outer-name"}, {"VIMO_REQUESTED_BY", "outer"},
  };
  start_ready({"--profile", kProfile}, outer);
  const std::string bare = spawn({{"engine", "codex"}, {"prompt", "go"}})["id"];
  const std::string own = spawn({{"engine", "codex"},
                                 {"prompt", "go"},
                                 {"team_name", "mine"},
                                 {"env", pairs({{"VIMO_DISPATCH_RUN_ID", "run-1"}})}})["id"];
  // The bare session must lack the team and run variables altogether, not hold them empty; the
  // other may have just the two it asked for.
  for (const auto& [id, extra] : std::map<std::string, std::map<std::string, std::string>>{
           {bare, {}}, {own, {{"VIMO_TEAM_NAME", "mine"}, {"VIMO_DISPATCH_RUN_ID", "run-1"}}}}) {
    auto expected = inherited_vimo_env();
    expected.insert({{"VIMO_ENGINE", "codex"},
                     {"VIMO_PROFILE", kProfile},
                     {"VIMO_RUNTIME_ID", store().runtime_id()},
                     {"VIMO_RUNTIME_SOCKET", socket_path().string()},
                     {"VIMO_RUNTIME_SOCKET_PROFILE", kProfile},
                     {"VIMO_SESSION_ID", id}});
    expected.insert(extra.begin(), extra.end());
    EXPECT_EQ(codex_record(id).env, expected) << id;
  }
}

TEST_F(SessionsTest, RequestPairOverridesTheSessionIdOnlyForTheProgram) {
  start_ready();
  const json::Value session =
      spawn({{"engine", "codex"}, {"prompt", "go"}, {"env", pairs({{"VIMO_SESSION_ID", "chosen"}})}});
  EXPECT_EQ(codex_record("chosen").env["VIMO_SESSION_ID"], "chosen");
  const std::string id = session["id"];
  EXPECT_NE(id, "chosen");
  EXPECT_TRUE(row(id).has_value());
}

TEST_F(SessionsTest, ActiveProjectSuppliesRootIdAndDirectory) {
  const fs::path project = root_ / "proj";
  fs::create_directories(project);
  start_ready();
  {
    // The project is made active after the daemon has started, so the spawn below also shows that
    // the daemon picks it up without a restart.
    auto db = store();
    const auto rec = db.upsert_project("proj", project.string());
    db.set_meta("active_project_id", rec.id);
  }
  const std::string project_id = store().active_project()->id;
  const json::Value session = spawn({{"engine", "codex"}, {"prompt", "go"}});
  EXPECT_EQ(session["project_root"], project.string());
  EXPECT_EQ(session["project_id"], project_id);
  EXPECT_EQ(session["cwd"], project.string());
  EXPECT_EQ(codex_record(session["id"]).cwd, project.string());

  // A request with its own root is never combined with the active project.
  const json::Value own = spawn({{"engine", "shell"}, {"command", "true"}, {"project_root", "/"}});
  EXPECT_EQ(own["project_root"], "/");
  // The active project is still set at this point; its id would be wrong beside a root it does not
  // belong to.
  EXPECT_TRUE(own["project_id"].is_null());
}

TEST_F(SessionsTest, RefusedSpawnsStoreNothingAndStartNothing) {
  const pid_t daemon = start_ready();
  // The wording depends on the engine text: the second case is quoted as sent, with its trailing
  // space, the third is trimmed and lowercased, and a padded ` codex` is still refused. A request
  // without an engine is treated as shell. The last case gives the string's length, 9, because a
  // plain literal would stop at the NUL and pass just `keep`; exec would cut the argument the same
  // way and hand `rm` another file's name.
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {{{"engine", "claude"}, {"prompt", "x"}}, "unsupported AI provider \"claude\"; terminal Frelo supports codex"},
      {{{"engine", "Cowork "}}, "unsupported AI provider \"Cowork \"; terminal Frelo supports codex"},
      {{{"engine", " GEMINI "}}, "unknown session kind \"gemini\"; expected codex, shell, or raw"},
      {{{"engine", ""}}, "unknown session kind \"\"; expected codex, shell, or raw"},
      {{{"engine", " codex"}}, "unknown variant ` codex`, expected one of `raw`, `shell`, `codex`"},
      {json::Value::object(), "shell spawn requires command or prompt"},
      {{{"engine", "raw"}}, "raw spawn requires command"},
      {{{"engine", "codex"}}, "codex spawn requires prompt"},
      {{{"engine", "raw"}, {"command", "/no/such/program"}}, "spawn /no/such/program: No such file or directory (os error 2)"},
      {{{"engine", "raw"}, {"command", "no-such-program-here"}},
       "spawn no-such-program-here: No such file or directory (os error 2)"},
      {{{"engine", "raw"}, {"command", "/bin/rm"}, {"args", {std::string("keep\0.bak", 9)}}},
       "spawn argument contains a NUL byte"},
  };
  // An accepted spawn also fails here, since error_of then returns `(no error)`.
  for (const auto& [payload, message] : cases) EXPECT_EQ(error_of("session.spawn", payload), message) << payload;

  EXPECT_EQ(call("session.list"), json::Value({{"sessions", json::Value::array()}}));
  // Checked without waiting: a child that had ended but was not yet reaped would still be listed.
  EXPECT_TRUE(daemon_children(daemon).empty());
  EXPECT_TRUE(events_of("session.spawned").empty());
  // No grid position was used up.
  EXPECT_EQ(spawn_shell("true")["grid_row"], 1);
}

// A program whose exec fails once its row is stored (not a program the kernel runs, an
// interpreter that is missing) leaves no row, and its events say the spawn failed after it was
// told, with the failure's words.
TEST_F(SessionsTest, AnExecFailureAfterTheRowIsToldInItsEvents) {
  const pid_t daemon = start_ready();
  const fs::path garbage = root_ / "garbage";
  // The temporary stream closes at the end of the statement, which matters because Linux refuses
  // to exec a file that is still open for writing.
  std::ofstream(garbage) << "\x01\x02 not a program\n";
  const fs::path orphan = root_ / "orphan";
  std::ofstream(orphan) << "#!/no/such/interpreter\n";
  for (const fs::path& p : {garbage, orphan}) fs::permissions(p, fs::perms::owner_all);
  for (const fs::path& program : {garbage, orphan}) {
    SCOPED_TRACE(program.string());
    const Attempt refused = attempt("session.spawn", {{"engine", "raw"}, {"command", program.string()}});
    ASSERT_FALSE(refused.error.empty());
    EXPECT_NE(refused.error.find("spawn " + program.string() + ": "), std::string::npos) << refused.error;
    const auto spawned = events_of("session.spawned");
    ASSERT_FALSE(spawned.empty());
    // The refusal carries no session id, so it is taken from the newest spawned event, which is
    // this round's.
    const std::string id = *spawned.back().subject_id;
    EXPECT_FALSE(row(id).has_value());
    const auto failed = events_of("session.spawn_failed", id);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, refused.error);
    // `ran` is false because the exec itself failed and no instruction of the program was run.
    EXPECT_EQ(failed[0].payload, json::Value({{"error", refused.error}, {"ran", false}}));
    EXPECT_GT(failed[0].id, spawned.back().id);
  }
  EXPECT_EQ(call("session.list"), json::Value({{"sessions", json::Value::array()}}));
  EXPECT_TRUE(daemon_children(daemon).empty());
}

// A program runs where it was asked or not at all, and under the project root asked for or not
// at all; without a directory it runs at home.
TEST_F(SessionsTest, WorkingDirectoryMustBeAnExistingDirectory) {
  const pid_t daemon = start_ready();
  const fs::path dir = root_ / "work", file = root_ / "a-file", missing = root_ / "cprj";
  fs::create_directories(dir);
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    json::Value place;  // the payload's own members
    std::string error;  // empty: runs
    fs::path ran_in;
  };
  const auto not_a_directory = [](const fs::path& p) { return "working directory " + p.string() + " is not a directory"; };
  // A project root given alone also serves as the working directory, so its error speaks of the
  // working directory; beside a valid `cwd` the same missing path is reported as the project root.
  const std::vector<Case> cases = {
      {"missing", {{"cwd", missing.string()}}, not_a_directory(missing), {}},
      {"a file", {{"cwd", file.string()}}, not_a_directory(file), {}},
      {"a missing project root", {{"project_root", missing.string()}}, not_a_directory(missing), {}},
      {"a missing project root beside a working directory", {{"cwd", dir.string()}, {"project_root", missing.string()}},
       "project root " + missing.string() + " is not a directory", {}},
      {"a file as project root", {{"cwd", dir.string()}, {"project_root", file.string()}},
       "project root " + file.string() + " is not a directory", {}},
      {"an existing directory", {{"cwd", dir.string()}}, "", dir},
      {"none", json::Value::object(), "", root_ / "home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value payload = c.place;
    payload["engine"] = "codex";
    payload["prompt"] = "go";
    // Counted afresh for each case, because sessions that do start stay alive waiting for input;
    // the refused cases can then stand anywhere in the table.
    const size_t rows_before = call("session.list")["sessions"].size();
    const size_t children_before = daemon_children(daemon).size();
    if (!c.error.empty()) {
      EXPECT_EQ(error_of("session.spawn", payload), c.error);
      EXPECT_EQ(call("session.list")["sessions"].size(), rows_before);
      EXPECT_EQ(daemon_children(daemon).size(), children_before);
      continue;
    }
    const json::Value session = spawn(payload);
    EXPECT_EQ(codex_record(session["id"]).cwd, c.ran_in.string());
  }
  // One event for each of the two cases with an empty error, and none for the five refused ones.
  EXPECT_EQ(events_of("session.spawned").size(), 2u);
}

TEST_F(SessionsTest, StoreFailureAfterTheProgramStartedEndsItAndRemovesTheRow) {
  const pid_t daemon = start_ready();
  auto conn = db::sqlite::Connection::open(db_path().string(), SQLITE_OPEN_READWRITE);
  // The trigger is part of the database's schema, so it also applies to the daemon's connection.
  // It aborts only inserts of `system` chunks, so the session's row can still be stored and the
  // failure comes at the chunk that follows it.
  conn.exec(
      "CREATE TRIGGER refuse_system BEFORE INSERT ON transcript_chunks WHEN NEW.stream = 'system' "
      "BEGIN SELECT RAISE(ABORT, 'system chunks refused'); END;");

  EXPECT_NE(error_of("session.spawn", {{"command", "sleep 30"}}).find("system chunks refused"), std::string::npos);
  EXPECT_EQ(call("session.list")["sessions"], json::Value::array());
  // Waits, unlike the refused spawns above, because here a program did start and has to be ended
  // and reaped.
  EXPECT_TRUE(eventually([&] { return daemon_children(daemon).empty(); }));
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
