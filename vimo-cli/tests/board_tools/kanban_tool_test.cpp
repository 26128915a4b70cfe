// vimo-kanban as users run it: the file back end over a projects index in a temporary
// storage root, its failures, and the choice of back end.
#include <gtest/gtest.h>

#include <regex>

#include "support/tool_run.hpp"
#include "vimo/json.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/testing/small_disk.hpp"

namespace vimo::cli::board_tools::testing {

using namespace vimo::cli::testing;

namespace {

class KanbanToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"HOME", (root() / "home").string()},
            {"VIMO_STORAGE_DEFAULT_ROOT", (root() / "st").string()},
            {"TMPDIR", (root() / "tmp").string()},
            {"PATH", "/usr/bin:/bin"}};
    // The order counts, since an empty query takes the first entry. The second project's name,
    // web-app, differs from its directory, web, so a result under web shows that rootPath was
    // used. Neither directory is created here.
    const json::Value index = {
        {{"id", "p1"}, {"name", "Alphabet"}, {"rootPath", (root() / "alpha").string()}, {"createdAt", "t1"}},
        {{"id", "p2"}, {"name", "web-app"}, {"rootPath", (root() / "web").string()}, {"createdAt", "t2"}}};
    write_file(root() / "st" / "projects.json", index.dump());
  }

  fs::path root() const { return dir_.path(); }
  fs::path web_inbox() const { return root() / "web/.vimo/kanban/inbox"; }
  // Extra variables are laid over a copy of the fixture's environment and replace entries of the
  // same name, so one run's settings do not reach the next.
  ProgramRun kanban(std::vector<std::string> args, const Env& extra = {}) {
    Env env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), (bin_dir() / "vimo-kanban").string());
    return run_tool(args, env);
  }
  // A missing inbox counts as empty, so tests can ask before anything was written. Temporary files
  // would be listed too. The order is unspecified, so callers compare or index the list only when
  // it holds one file.
  std::vector<fs::path> inbox_files() const {
    std::vector<fs::path> out;
    if (fs::exists(web_inbox()))
      for (const auto& e : fs::directory_iterator(web_inbox())) out.push_back(e.path());
    return out;
  }

  Env env_;

 private:
  vimo::testing::TempDir dir_{"vkt"};
};

const char* const kNoProject = "error [no_project]: no project: pass --project <name> or set $VIMO_PROJECT\n";
const char* const kNotInitialized =
    R"({"cards":[],"columns":[],"generation":0,"note":"Kanban not yet initialized for this project. Open the Kanban view in Vimo to seed defaults."})"
    "\n";

TEST_F(KanbanToolTest, FailuresLeaveStdoutEmpty) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string err;
  };
  // A VIMO_PROJECT that is not valid text counts as unset and gives the same message as no project
  // at all. An empty --project= is different: it is a query, and fails here only because the index
  // is empty.
  const std::vector<Case> cases = {
      {"no project at all", {"list"}, {}, 1, kNoProject},
      {"VIMO_PROJECT that is not text", {"list"}, {{"VIMO_PROJECT", "web\xff"}}, 1, kNoProject},
      {"unknown project, repeated as typed", {"move", "c", "k", "--project", "NoSuch"}, {}, 1,
       "error [no_project]: no project named 'NoSuch'\n"},
      {"unknown project from the environment", {"add-column", "--title", "T"}, {{"VIMO_PROJECT", "Zed"}}, 1,
       "error [no_project]: no project named 'Zed'\n"},
      {"empty query over an empty index", {"list", "--project="}, {{"VIMO_STORAGE_DEFAULT_ROOT", "/nonexistent"}}, 1,
       "error [no_project]: no project named ''\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = kanban(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // The table includes a move and an add-column, so this shows that a failed project lookup leaves
  // nothing queued.
  EXPECT_TRUE(inbox_files().empty());
}

TEST_F(KanbanToolTest, UsageErrorsExitTwo) {
  // With no command the help text goes to stderr with status 2; when help is asked for, further
  // down, it goes to stdout with status 0.
  ProgramRun r = kanban({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("List and mutate a Vimo project's Kanban board.\n", 0), 0u) << r.err;
  // In turn: a move without its column, an add-column without a title, an option without a
  // command, an unknown option, and an argument too many. The first element spells out its type
  // because the loop's element type is deduced from it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"move", "c"}, {"add-column"}, {"--toon"}, {"list", "--bogus"}, {"list", "x"}}) {
    r = kanban(args);
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  r = kanban({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Falls back to $VIMO_PROJECT"), std::string::npos) << r.out;
  r = kanban({"help", "move"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Card UUID. The same id `vimo-list` shows"), std::string::npos) << r.out;
}

TEST_F(KanbanToolTest, ListReadsTheStateFileOfTheResolvedProject) {
  // "Web" finds web-app, so the match ignores case and accepts part of a name.
  EXPECT_EQ(kanban({"list", "--project", "Web"}).out, kNotInitialized) << "no state file";
  write_file(root() / "web/.vimo/kanban/state.json",
             R"({"generation":4,"project":{"id":"p2","name":"web-app","root":"/w"},)"
             R"("columns":[{"id":"c","columnKey":"todo","title":"To Do","orderIndex":0,"colour":"red"}],"cards":[]})");
  // An empty VIMO_RUNTIME_SOCKET does not select the daemon: the answer still comes from the file.
  // The unknown "colour" is dropped, and the root printed is the file's "/w", not the path in the
  // index.
  ProgramRun r = kanban({"list"}, {{"VIMO_PROJECT", "WEB"}, {"VIMO_RUNTIME_SOCKET", ""}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            R"({"cards":[],"columns":[{"columnKey":"todo","id":"c","orderIndex":0,"title":"To Do"}],"generation":4,)"
            R"("project":{"id":"p2","name":"web-app","root":"/w"}})"
            "\n");
  // With both options given, --toon wins. Each top-level key gets one line with a tab before its
  // value, and nested values stay compact JSON.
  r = kanban({"list", "--toon", "--human", "--project", "web"});
  EXPECT_EQ(r.out,
            "cards\t[]\n"
            "columns\t[{\"columnKey\":\"todo\",\"id\":\"c\",\"orderIndex\":0,\"title\":\"To Do\"}]\n"
            "generation\t4\n"
            "project\t{\"id\":\"p2\",\"name\":\"web-app\",\"root\":\"/w\"}\n");
  // The web project has a state file by now, so the not-initialised view can only come from
  // Alphabet, the first entry, which has none.
  EXPECT_EQ(kanban({"--project", "", "list"}).out, kNotInitialized) << "the empty query takes the first project";
}

// A state file that is there but cannot be read is a failure that names it, never the view
// that invites seeding a fresh board over it; no run, list or change, touches its bytes.
TEST_F(KanbanToolTest, ADamagedBoardIsReportedAndLeftAsItIs) {
  const fs::path file = root() / "web/.vimo/kanban/state.json";
  // Cut to 40 bytes, this ends inside the key "name", whose opening quote is byte 37. That is why
  // the truncated case reports an unfinished string at column 40.
  const std::string valid = R"({"generation":1,"project":{"id":"p","name":"n","root":"/w"},"columns":[],"cards":[]})";
  const std::string error = "error [state]: cannot read Kanban state file " + file.string() + ": ";
  // Never created. It serves as the link's target, so its later absence proves that no run wrote
  // through the link.
  const fs::path nowhere = root() / "web/.vimo/kanban/gone.json";
  enum class Place { File, Directory, LinkToNothing };
  struct Case {
    const char* name;
    std::string bytes;  // the file's, with Place::File
    std::string err;
    // The default lets the rows for plain files leave the field out.
    Place place = Place::File;
  };
  const std::vector<Case> cases = {
      {"not JSON", "board: yes\n", error + "expected value at line 1 column 1\n"},
      {"not UTF-8", R"({"generation":1,"project":{"id":"p)" "\xFF" R"(","name":"n","root":"/w"},"columns":[],"cards":[]})",
       error + "invalid unicode code point at line 1 column 36\n"},
      {"truncated", valid.substr(0, 40), error + "EOF while parsing a string at line 1 column 40\n"},
      {"a byte-order mark", "\xEF\xBB\xBF" + valid, error + "expected value at line 1 column 1\n"},
      {"an empty file", "", error + "EOF while parsing a value at line 1 column 0\n"},
      {"a record missing a field", "{}", error + "missing field `generation` at line 1 column 2\n"},
      {"a directory in its place", "", error + "Is a directory (os error 21)\n", Place::Directory},
      {"a link to nothing in its place", "", error + "No such file or directory (os error 2)\n", Place::LinkToNothing},
  };
  for (const Case& c : cases) {
    // Clears whatever the previous case left, be it file, directory or link. A link is removed
    // itself and its target is not followed.
    fs::remove_all(file);
    switch (c.place) {
      case Place::File: write_file(file, c.bytes); break;
      case Place::Directory: fs::create_directories(file); break;
      case Place::LinkToNothing: fs::create_symlink(nowhere, file); break;
    }
    // Both output forms must fail alike, with nothing on stdout that a script could take for a
    // board.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--project", "web"},
                                                std::vector<std::string>{"list", "--toon", "--project", "web"}}) {
      const ProgramRun r = kanban(args);
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    // Changes go to the inbox as ever; the board file stays as it was.
    EXPECT_EQ(kanban({"move", "card-1", "doing", "--project", "web"}).status, 0) << c.name;
    // A change only adds an envelope to the inbox, so it succeeds even when the board cannot be
    // read.
    EXPECT_EQ(kanban({"add-column", "--title", "T", "--project", "web"}).status, 0) << c.name;
    switch (c.place) {
      case Place::File: EXPECT_EQ(read_file(file), c.bytes) << c.name; break;
      case Place::Directory:
        EXPECT_TRUE(fs::is_directory(file)) << c.name;
        // Being empty matters as much as being a directory: no temporary or replacement file may
        // have been put inside.
        EXPECT_TRUE(fs::is_empty(file)) << c.name;
        break;
      case Place::LinkToNothing:
        // Reads the link's own text without following it, so a link replaced by a regular file
        // would make this throw.
        EXPECT_EQ(fs::read_symlink(file), nowhere) << c.name;
        EXPECT_FALSE(fs::exists(nowhere)) << c.name;
        break;
    }
  }
  // A link to nothing on the way to it is no board never made either.
  fs::remove_all(root() / "web/.vimo");
  // Opening the state file now fails with the same "no such file" as a missing one would, yet it
  // must be an error. The error code alone therefore cannot decide between a failure and a board
  // not made yet.
  fs::create_symlink(root() / "elsewhere", root() / "web/.vimo");
  ProgramRun r = kanban({"list", "--project", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, error + "No such file or directory (os error 2)\n");
  // Removes the link only. It has to go before a real .vimo directory can be made in its place.
  fs::remove(root() / "web/.vimo");
  // No file at all, or no directory for one, is a board not made yet.
  fs::remove_all(root() / "web/.vimo/kanban");
  write_file(root() / "web/.vimo/kanban", "a file where the directory should be");
  r = kanban({"list", "--project", "web"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kNotInitialized);
  EXPECT_EQ(r.err, "");
}

TEST_F(KanbanToolTest, ChangesAreWrittenAsInboxEnvelopes) {
  // An empty VIMO_AGENT is still a sender and reaches the envelope as ""; the add-column run
  // further down leaves it unset and gets null.
  ProgramRun r = kanban({"move", "card-1", "doing", "--project", "web"}, {{"VIMO_AGENT", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(inbox_files().size(), 1u);
  const fs::path moved = inbox_files().front();
  // The output is one line of compact JSON, and its path must be that of the file actually found
  // in the inbox.
  EXPECT_EQ(r.out, R"({"envelope":")" + moved.string() +
                       R"(","note":"Vimo app picks this up within ~200ms when running. Persists on disk if not.","ok":true,"verb":"moved"})"
                       "\n");
  EXPECT_EQ(read_file(moved),
            "{\n  \"cardID\": \"card-1\",\n  \"columnKey\": \"doing\",\n  \"kind\": \"move-card\",\n  \"sender\": \"\"\n}");
  // Removed so that the next count of one, and front(), can only refer to the new envelope.
  fs::remove(moved);

  // The output option is accepted before the command as well. Without --key the file back end
  // stores a null columnKey and makes no key from the title.
  r = kanban({"--toon", "add-column", "--title", "To Do"}, {{"VIMO_PROJECT", "web"}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(inbox_files().size(), 1u);
  const fs::path added = inbox_files().front();
  // Thirty-six characters of hex digits and hyphens is the length of a UUID in text form.
  EXPECT_TRUE(std::regex_match(added.filename().string(), std::regex("add-column-[0-9]+-[-0-9a-f]{36}\\.json")));
  // The verb is "queued" for a new column but "moved" for a card, although both are only envelopes
  // waiting in the inbox.
  EXPECT_EQ(r.out, "envelope\t" + added.string() +
                       "\nnote\tVimo app picks this up within ~200ms when running. Persists on disk if not.\nok\ttrue\n"
                       "verb\tqueued\n");
  EXPECT_EQ(read_file(added),
            "{\n  \"columnKey\": null,\n  \"kind\": \"add-column\",\n  \"sender\": null,\n  \"title\": \"To Do\"\n}");
}

// Past the file-size limit a move fails as on a full disk: status 1 with the system's text, no
// temporary envelope left, the envelope before it kept; the next move goes through.
TEST_F(KanbanToolTest, AMovePastTheFileSizeLimitFailsAlone) {
  ASSERT_EQ(kanban({"move", "card-1", "doing", "--project", "web"}).status, 0);
  const std::vector<fs::path> before = inbox_files();
  ASSERT_EQ(before.size(), 1u);
  // Kept to show afterwards that the failed run changed neither the list of envelopes nor the
  // contents of this one.
  const std::string earlier = read_file(before[0]);
  vimo::testing::RunOptions o;
  // Set in the child, so the limit holds for this run and not for the test's own writes or the
  // later move. An envelope is longer than 16 bytes, so its write cannot be completed.
  o.in_child = [] { vimo::testing::limit_program_file_size(16); };
  const ProgramRun r = vimo::testing::run_program(
      {(bin_dir() / "vimo-kanban").string(), "move", "card-2", "done", "--project", "web"}, env_, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The number and UUID differ from run to run, so the name is matched by pattern. It is the final
  // name that is reported, although no file of that name was made.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("error \\[inbox\\]: write " + web_inbox().string() +
                                                 "/move-[0-9]+-[-0-9a-f]{36}\\.json: File too large \\(os error 27\\)\n")))
      << r.err;
  // A temporary file left behind would be an extra entry and break the equality.
  EXPECT_EQ(inbox_files(), before);
  EXPECT_EQ(read_file(before[0]), earlier);
  EXPECT_EQ(kanban({"move", "card-3", "done", "--project", "web"}).status, 0);
  EXPECT_EQ(inbox_files().size(), 2u);
}

TEST_F(KanbanToolTest, InboxFailureIsReported) {
  // The project is still found, because lookup uses only the index; the failure comes later, when
  // the inbox is to be created below a regular file.
  write_file(root() / "web", "a file where the project should be");
  const ProgramRun r = kanban({"move", "c", "k", "--project", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error [inbox]: failed to create inbox dir " + web_inbox().string() +
                       ": Not a directory (os error 20)\n");
}

TEST_F(KanbanToolTest, RuntimeProfileWithNoDaemonToBeFound) {
  // A copy in a directory without vimod, and nothing on PATH: the daemon cannot be started.
  const fs::path lone = root() / "lone";
  fs::create_directories(lone);
  fs::copy_file(bin_dir() / "vimo-kanban", lone / "vimo-kanban");
  // Gives the project a real Kanban directory, so a fallback to the files would succeed and leave
  // an envelope for the last check to find.
  write_file(root() / "web/.vimo/kanban/state.json", "{}");
  // Each variable is tried on its own, and any one of them must be enough to choose the daemon.
  for (const char* variable : {"VIMO_RUNTIME_ID", "VIMO_PROFILE", "VIMO_RUNTIME_SOCKET"}) {
    Env env = env_;
    env["PATH"] = (root() / "empty").string();
    env["VIMO_RUNTIME_ROOT"] = (root() / "rt").string();
    // With a project named, a wrong turn to the file back end could not hide behind a "no project"
    // error.
    env["VIMO_PROJECT"] = "web";
    // The first two get a byte that is not valid text and must still count as set, unlike
    // VIMO_PROJECT. The socket variable gets a path where nothing listens. One side is made a
    // std::string because comparing two character pointers would compare addresses.
    env[variable] = variable == std::string("VIMO_RUNTIME_SOCKET") ? (root() / "s.sock").string() : "\xff";
    const ProgramRun r = run_tool({(lone / "vimo-kanban").string(), "move", "c", "k"}, env);
    EXPECT_EQ(r.status, 1) << variable;
    EXPECT_EQ(r.out, "") << variable;
    EXPECT_EQ(r.err, "error [runtime]: Vimo runtime is not running: could not find vimod next to the CLI or on PATH\n")
        << variable;
  }
  EXPECT_TRUE(inbox_files().empty()) << "no fallback to the files";
}

}  // namespace
}  // namespace vimo::cli::board_tools::testing
