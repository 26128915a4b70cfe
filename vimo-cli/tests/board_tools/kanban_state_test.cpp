// The Kanban state file: which documents decode, and the view `list` prints from them.
#include <gtest/gtest.h>

#include <fstream>

#include "board_tools/kanban_state.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::cli::board_tools {
namespace {

namespace fs = std::filesystem;

const std::string kProject = R"("project":{"id":"p1","name":"Web","root":"/w"})";
const std::string kColumn = R"({"id":"c1","columnKey":"todo","title":"To Do","orderIndex":0})";
const std::string kCard =
    R"({"id":"k1","text":"Fix","columnKey":"todo","orderIndex":2,"status":"open","agent":"ann","createdAt":"t0"})";

std::string state_with(const std::string& columns, const std::string& cards, const std::string& generation = "3") {
  return R"({"generation":)" + generation + "," + kProject + R"(,"columns":)" + columns + R"(,"cards":)" + cards + "}";
}

const std::string kNotInitialized =
    R"({"cards":[],"columns":[],"generation":0,"note":"Kanban not yet initialized for this project. Open the Kanban view in Vimo to seed defaults."})";

struct Case {
  const char* name;
  std::string file;
  std::string view;  // compact; kNotInitialized when the file must not decode
};

const std::string kValidView =
    R"({"cards":[{"agent":"ann","columnKey":"todo","createdAt":"t0","id":"k1","orderIndex":2,"status":"open","text":"Fix"}],)"
    R"("columns":[{"columnKey":"todo","id":"c1","orderIndex":0,"title":"To Do"}],"generation":3,)"
    R"("project":{"id":"p1","name":"Web","root":"/w"}})";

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
    {"empty file", "", kNotInitialized},
    {"empty object", "{}", kNotInitialized},
    {"byte-order mark", "\xEF\xBB\xBF" + state_with("[]", "[]"), kNotInitialized},
    {"text after the document", state_with("[]", "[]") + " x", kNotInitialized},
    {"generation 3.0", state_with("[]", "[]", "3.0"), kNotInitialized},
    {"generation beyond i64", state_with("[]", "[]", "9223372036854775808"), kNotInitialized},
    {"generation as text", state_with("[]", "[]", R"("3")"), kNotInitialized},
    {"numeric agent", state_with("[]", R"([{"id":"k1","text":"Fix","orderIndex":2,"status":"o","agent":7,"createdAt":"t"}])"),
     kNotInitialized},
    {"columns twice", R"({"columns":[],)" + state_with("[]", "[]").substr(1), kNotInitialized},
    {"columnKey twice in a card",
     state_with("[]", R"([{"id":"k","text":"t","columnKey":null,"columnKey":"a","orderIndex":0,"status":"s","createdAt":"c"}])"),
     kNotInitialized},
    {"null columns", state_with("null", "[]"), kNotInitialized},
    {"missing cards", R"({"generation":1,)" + kProject + R"(,"columns":[]})", kNotInitialized},
    {"short array form", state_with(R"([["c1","todo","To Do"]])", "[]"), kNotInitialized},
    {"card array form without its optional agent", state_with("[]", R"([["k1","Fix","todo",2,"open","t0"]])"),
     kNotInitialized},
    {"long array form", state_with(R"([["c1","todo","To Do",0,1]])", "[]"), kNotInitialized},
    {"invalid UTF-8 in a string", state_with(R"([{"id":"c\xFF","columnKey":"t","title":"T","orderIndex":0}])", "[]"),
     kNotInitialized},
};

class KanbanStateTest : public ::testing::Test {
 protected:
  void write_state(const std::string& bytes) {
    fs::create_directories(root() / ".vimo/kanban");
    std::ofstream(root() / ".vimo/kanban/state.json", std::ios::binary | std::ios::trunc) << bytes;
  }
  fs::path root() const { return dir_.path() / "proj"; }
  std::string listed() const { return json::compact(board_view(disk::read_kanban_state(root()))); }

 private:
  vimo::testing::TempDir dir_{"vks"};
};

TEST_F(KanbanStateTest, DecodingTable) {
  for (const Case& c : kCases) {
    write_state(c.file);
    EXPECT_EQ(listed(), c.view) << c.name;
  }
}

TEST_F(KanbanStateTest, MissingOrUnreadableFileGivesTheNotInitialisedView) {
  EXPECT_EQ(listed(), kNotInitialized) << "no project directory";
  fs::create_directories(root() / ".vimo/kanban/state.json");
  EXPECT_EQ(listed(), kNotInitialized) << "a directory in its place";
}

TEST_F(KanbanStateTest, FileKindsThatCannotBeReadGiveTheNotInitialisedView) {
  const fs::path file = root() / ".vimo/kanban/state.json";
  fs::create_directories(file.parent_path());
  for (const auto& c : vimo::testing::kUnreadableKinds) {
    vimo::testing::make_file_kind(file, c.kind, state_with("[]", "[]"));
    std::string view;
    const auto took = vimo::testing::time_of([&] { view = listed(); });
    EXPECT_EQ(view, kNotInitialized) << c.name;
    EXPECT_LT(took, vimo::testing::kRefusalBound) << c.name;
  }
}

TEST_F(KanbanStateTest, RelativeRootReadsFromTheWorkingDirectory) {
  write_state(state_with("[]", "[]"));
  const fs::path before = fs::current_path();
  fs::current_path(root().parent_path());
  const auto state = disk::read_kanban_state("proj");
  fs::current_path(before);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->generation, 3);
}

}  // namespace
}  // namespace vimo::cli::board_tools
