// The Kanban state file: which documents decode, and the view `list` prints from them.
#include <gtest/gtest.h>

#include <fstream>

#include "board_tools/kanban_state.hpp"
#include "vimo/error.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::cli::board_tools {
namespace {

namespace fs = std::filesystem;

// A key with its value, not a whole document; state_with places it between other members.
const std::string kProject = R"("project":{"id":"p1","name":"Web","root":"/w"})";
const std::string kColumn = R"({"id":"c1","columnKey":"todo","title":"To Do","orderIndex":0})";
const std::string kCard =
    R"({"id":"k1","text":"Fix","columnKey":"todo","orderIndex":2,"status":"open","agent":"ann","createdAt":"t0"})";

// The parts are pasted in as raw JSON text, so a case can pass 3.0, a quoted "3" or null where it
// would not be valid. The generation begins at column 15, after the 14 characters of
// {"generation": and so the three characters of 3.0 end at column 17, where its error is reported.
std::string state_with(const std::string& columns, const std::string& cards, const std::string& generation = "3") {
  return R"({"generation":)" + generation + "," + kProject + R"(,"columns":)" + columns + R"(,"cards":)" + cards + "}";
}

// Generation 0 and the note mark a board that has no state file. A decoded state has a project and
// no note, so the two views cannot be confused.
const std::string kNotInitialized =
    R"({"cards":[],"columns":[],"generation":0,"note":"Kanban not yet initialized for this project. Open the Kanban view in Vimo to seed defaults."})";

struct Case {
  const char* name;
  std::string file;
  std::string view;  // compact; for a file that must not decode, "error: " and the reader's reason
};

// One view shared by the cases that spell the same state differently. Its keys are in alphabetical
// order whatever the order in the file.
const std::string kValidView =
    R"({"cards":[{"agent":"ann","columnKey":"todo","createdAt":"t0","id":"k1","orderIndex":2,"status":"open","text":"Fix"}],)"
    R"("columns":[{"columnKey":"todo","id":"c1","orderIndex":0,"title":"To Do"}],"generation":3,)"
    R"("project":{"id":"p1","name":"Web","root":"/w"}})";

// Columns in the errors count bytes from 1. With empty lists and generation 3 the document is 87
// bytes long, so the x after the space is at column 89. A duplicate is reported at the end of the
// second key, a missing field at the closing brace, and bad UTF-8 at the closing quote of its
// string. Where substr(1) is used, it drops the opening brace so that extra members can be put in
// front. Raw literals take no escapes, so the byte 0xFF is spliced in from an ordinary one.
const std::vector<Case> kCases = {
    {"valid", state_with("[" + kColumn + "]", "[" + kCard + "]"), kValidView},
    {"trailing blank lines", state_with("[" + kColumn + "]", "[" + kCard + "]") + "\n\r\n\t \n", kValidView},
    {"unknown keys, deeply nested, are skipped",
     R"({"extra":)" + std::string(300, '[') + std::string(300, ']') + "," +
         state_with(R"([{"colour":{"r":[1,{"x":null}]},"id":"c1","columnKey":"todo","title":"To Do","orderIndex":0}])",
                    "[" + kCard + "]")
             .substr(1),
     kValidView},
    {"array forms", state_with(R"([["c1","todo","To Do",0]])", R"([["k1","Fix","todo",2,"open","ann","t0"]])"),
     kValidView},
    {"whole state as an array",
     R"([3,["p1","Web","/w"],[["c1","todo","To Do",0]],[["k1","Fix","todo",2,"open","ann","t0"]]])", kValidView},
    {"absent and null optionals, negative generation, file order kept",
     state_with(R"([{"id":"c2","columnKey":"done","title":"Done","orderIndex":9},)" + kColumn + "]",
                R"([{"id":"k1","text":"Fix","orderIndex":2,"status":"open","createdAt":"t0","columnKey":null}])", "-1"),
     R"({"cards":[{"agent":null,"columnKey":null,"createdAt":"t0","id":"k1","orderIndex":2,"status":"open","text":"Fix"}],)"
     R"("columns":[{"columnKey":"done","id":"c2","orderIndex":9,"title":"Done"},{"columnKey":"todo","id":"c1","orderIndex":0,"title":"To Do"}],)"
     R"("generation":-1,"project":{"id":"p1","name":"Web","root":"/w"}})"},
    {"empty file", "", "error: EOF while parsing a value at line 1 column 0"},
    {"empty object", "{}", "error: missing field `generation` at line 1 column 2"},
    {"byte-order mark", "\xEF\xBB\xBF" + state_with("[]", "[]"), "error: expected value at line 1 column 1"},
    {"text after the document", state_with("[]", "[]") + " x", "error: trailing characters at line 1 column 89"},
    {"generation 3.0", state_with("[]", "[]", "3.0"), "error: invalid type: floating point `3.0`, expected i64 at line 1 column 17"},
    {"generation beyond i64", state_with("[]", "[]", "9223372036854775808"),
     "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
    {"generation as text", state_with("[]", "[]", R"("3")"), "error: invalid type: string \"3\", expected i64 at line 1 column 17"},
    {"numeric agent", state_with("[]", R"([{"id":"k1","text":"Fix","orderIndex":2,"status":"o","agent":7,"createdAt":"t"}])"),
     "error: invalid type: integer `7`, expected a string at line 1 column 146"},
    {"columns twice", R"({"columns":[],)" + state_with("[]", "[]").substr(1), "error: duplicate field `columns` at line 1 column 85"},
    {"columnKey twice in a card",
     state_with("[]", R"([{"id":"k","text":"t","columnKey":null,"columnKey":"a","orderIndex":0,"status":"s","createdAt":"c"}])"),
     "error: duplicate field `columnKey` at line 1 column 134"},
    {"null columns", state_with("null", "[]"), "error: invalid type: null, expected a sequence at line 1 column 77"},
    {"missing cards", R"({"generation":1,)" + kProject + R"(,"columns":[]})", "error: missing field `cards` at line 1 column 76"},
    {"short array form", state_with(R"([["c1","todo","To Do"]])", "[]"),
     "error: invalid length 3, expected struct KanbanStateColumn with 4 elements at line 1 column 95"},
    {"card array form without its optional agent", state_with("[]", R"([["k1","Fix","todo",2,"open","t0"]])"),
     "error: invalid length 6, expected struct KanbanStateCard with 7 elements at line 1 column 118"},
    {"long array form", state_with(R"([["c1","todo","To Do",0,1]])", "[]"), "error: trailing characters at line 1 column 98"},
    {"invalid UTF-8 in a string", state_with(R"([{"id":"c)" "\xFF" R"(","columnKey":"t","title":"T","orderIndex":0}])", "[]"),
     "error: invalid unicode code point at line 1 column 84"},
};

class KanbanStateTest : public ::testing::Test {
 protected:
  fs::path file() const { return root() / ".vimo/kanban/state.json"; }
  // Truncating matters because the decoding table writes all its cases to one file: a shorter
  // document must not keep the tail of a longer one.
  void write_state(const std::string& bytes) {
    fs::create_directories(root() / ".vimo/kanban");
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
  }
  // Only a path: the fixture does not create this directory, which lets a test start without any
  // project directory.
  fs::path root() const { return dir_.path() / "proj"; }
  // The view, or "error: " and the reason after the file's name.
  std::string listed() const {
    // Reading and building the view are run together, as a pair, and an Error from either becomes
    // text, so one table can hold both views and failures. Other exceptions pass through and fail
    // the test.
    try {
      return json::compact(board_view(disk::read_kanban_state(root())));
    } catch (const Error& e) {
      const std::string named = "cannot read Kanban state file " + file().string() + ": ";
      // A message that does not start with the file's full path gets a prefix no case expects, so
      // forgetting to name the file fails the comparison.
      return e.message().starts_with(named) ? "error: " + e.message().substr(named.size()) : "unnamed: " + e.message();
    }
  }

 private:
  vimo::testing::TempDir dir_{"vks"};
};

TEST_F(KanbanStateTest, DecodingTable) {
  for (const Case& c : kCases) {
    write_state(c.file);
    EXPECT_EQ(listed(), c.view) << c.name;
  }
}

TEST_F(KanbanStateTest, OnlyAMissingFileGivesTheNotInitialisedView) {
  // Each step gets one level further down the path. The first two end in a missing entry; in the
  // last, a regular file takes the directory's place, so opening below it gives "not a directory"
  // instead. All three count as no board made yet.
  EXPECT_EQ(listed(), kNotInitialized) << "no project directory";
  fs::create_directories(root() / ".vimo");
  EXPECT_EQ(listed(), kNotInitialized) << "no kanban directory";
  std::ofstream(root() / ".vimo/kanban") << "a file where the directory should be";
  EXPECT_EQ(listed(), kNotInitialized) << "no directory to hold the file";
}

TEST_F(KanbanStateTest, FileKindsThatCannotBeReadAreRefusedWithTheirReason) {
  fs::create_directories(file().parent_path());
  std::vector<vimo::testing::RefusedKind> kinds = vimo::testing::non_regular_kinds();
  // The helper's list covers files that are not regular; this adds one that fails by size alone,
  // 65 MiB against a bound of 64.
  kinds.push_back({vimo::testing::FileKind::OverTheBound, "65 MiB", "file is larger than 64 MiB"});
  for (const auto& c : kinds) {
    // The contents passed in are a valid state, so a refusal cannot be put down to a decoding
    // error.
    vimo::testing::make_file_kind(file(), c.kind, state_with("[]", "[]"));
    std::string view;
    // The refusal has to be quick as well as correct: a reader that waited on the file would give
    // no error for a long time, or never.
    const auto took = vimo::testing::time_of([&] { view = listed(); });
    EXPECT_EQ(view, "error: " + c.error) << c.name;
    EXPECT_LT(took, vimo::testing::kRefusalBound) << c.name;
  }
}

TEST_F(KanbanStateTest, RelativeRootReadsFromTheWorkingDirectory) {
  write_state(state_with("[]", "[]"));
  const fs::path before = fs::current_path();
  fs::current_path(root().parent_path());
  const auto state = disk::read_kanban_state("proj");
  // Restored before the assertion, which would otherwise return with the whole process still in
  // the temporary directory.
  fs::current_path(before);
  // The result is empty when there is no file, so it must be checked before the generation is read
  // through it.
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->generation, 3);
}

}  // namespace
}  // namespace vimo::cli::board_tools
