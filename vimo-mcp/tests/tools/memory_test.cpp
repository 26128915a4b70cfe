// The memory tools on real files: exact replies, the file's exact tail after an append, and
// search hits with their line numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tools/tool_files.hpp"
#include "vimo/error.hpp"
#include "vimo/testing/file_kinds.hpp"

namespace vimo::mcp {
namespace {

namespace fs = std::filesystem;
using json::Value;

class MemoryToolsTest : public testing::ToolFilesTest {
 protected:
  fs::path user_file() const { return storage() / "memory" / "user.md"; }
  fs::path project_file() const { return project() / ".vimo" / "memory" / "project.md"; }
  fs::path notes() const { return project() / ".vimo" / "memory" / "notes"; }

  void expect(std::string_view tool, const Value& arguments, const std::string& text, bool is_error = false) {
    const ToolResult r = call(tool, arguments);
    EXPECT_EQ(masked(r.text), text) << tool << " " << arguments.dump();
    EXPECT_EQ(r.is_error, is_error) << tool << " " << arguments.dump();
  }
};

TEST_F(MemoryToolsTest, AppendWritesATrimmedDatedBlock) {
  expect("vimo_memory_append", {{"text", "  hello  "}, {"tags", {"a", 1, "b"}}},
         "appended 9 chars to " + project_file().string());
  EXPECT_EQ(masked(read_file(project_file())), "\n\n## <ts>\n_tags: a, b_\n\nhello\n");
  expect("vimo_memory_append", {{"text", "\u00fc"}, {"tags", Value::array()}},
         "appended 2 chars to " + project_file().string());
  expect("vimo_memory_append", {{"text", "second"}, {"scope", 3}, {"tags", "x"}},
         "appended 6 chars to " + project_file().string());
  EXPECT_EQ(masked(read_file(project_file())),
            "\n\n## <ts>\n_tags: a, b_\n\nhello\n\n\n## <ts>\n\n\u00fc\n\n\n## <ts>\n\nsecond\n");
  expect("vimo_memory_read", Value::object(), masked(read_file(project_file())));

  write_file(user_file(), "mine\n");
  expect("vimo_memory_append", {{"text", "note"}, {"scope", "user"}}, "appended 4 chars to " + user_file().string());
  EXPECT_EQ(masked(read_file(user_file())), "mine\n\n\n## <ts>\n\nnote\n");
}

// Each call ends: a FIFO is not waited on, an endless or huge file is not read whole. A read
// fails with the reason; a search skips the file.
TEST_F(MemoryToolsTest, FileKindsThatCannotBeReadFailTheReadAndAreSkippedBySearch) {
  using ::vimo::testing::FileKind;
  const std::map<FileKind, std::string> why = {
      {FileKind::Directory, vimo::Error::os_text(EISDIR)},
      {FileKind::Fifo, "not a regular file"},
      {FileKind::LinkToDevZero, "not a regular file"},
      {FileKind::OverTheBound, "file is larger than 64 MiB"},
  };
  fs::create_directories(project_file().parent_path());
  for (const auto& c : ::vimo::testing::kUnreadableKinds) {
    SCOPED_TRACE(c.name);
    ::vimo::testing::make_file_kind(project_file(), c.kind, "MATCH\n");
    expect("vimo_memory_read", Value::object(), why.at(c.kind), true);
    expect("vimo_memory_search", {{"query", "MATCH"}}, "no matches for \"MATCH\"");
  }
}

TEST_F(MemoryToolsTest, AppendWritesOnlyARegularFile) {
  fs::create_directories(project_file().parent_path());
  for (const auto& c : testing::writer_kinds()) {
    SCOPED_TRACE(c.name);
    ::vimo::testing::make_file_kind(project_file(), c.kind, "old\n");
    if (c.error.empty()) {
      expect("vimo_memory_append", {{"text", "note"}}, "appended 4 chars to " + project_file().string());
      EXPECT_EQ(masked(read_file(project_file())), "old\n\n\n## <ts>\n\nnote\n");
    } else {
      expect("vimo_memory_append", {{"text", "note"}}, c.error, true);
    }
  }
}

TEST_F(MemoryToolsTest, ReadAndAppendAnswersWithoutWriting) {
  const std::string none = "No .vimo/ directory found above the current working directory";
  expect("vimo_memory_read", {{"scope", "user"}},
         "(empty \u2014 no user memory file yet at " + user_file().string() + ")");
  expect("vimo_memory_read", Value::object(),
         "(empty \u2014 no project memory file yet at " + project_file().string() + ")");
  expect("vimo_memory_append", {{"text", "   "}}, "refusing to append empty note");
  expect("vimo_memory_append", Value::object(), "vimo_memory_append: missing `text`", true);
  expect("vimo_memory_append", {{"text", 5}}, "vimo_memory_append: missing `text`", true);
  expect("vimo_memory_append", {{"text", "x"}, {"scope", "all"}}, "unknown scope: all (expected: user | project)",
         true);
  expect("vimo_memory_read", {{"scope", "User"}}, "unknown scope: User (expected: user | project)", true);
  EXPECT_FALSE(fs::exists(project() / ".vimo" / "memory"));
  EXPECT_FALSE(fs::exists(storage()));

  write_file(user_file(), "");
  expect("vimo_memory_read", {{"scope", "user"}}, "");
  write_file(user_file(), "bad \xff byte");
  expect("vimo_memory_read", {{"scope", "user"}}, "stream did not contain valid UTF-8", true);

  enter(root());
  expect("vimo_memory_read", Value::object(), none, true);
  expect("vimo_memory_append", {{"text", "x"}}, none, true);
}

TEST_F(MemoryToolsTest, SearchListsHitsInFileAndLineOrder) {
  write_file(user_file(), "first\nsecond\n  - todo: x  \n");
  write_file(project_file(), "TODO in project\r\nnothing\n");
  write_file(notes() / "ideas.md", "a todo idea");
  write_file(notes() / "ideas.MD", "todo hidden");
  write_file(notes() / ".md", "todo hidden");
  write_file(notes() / "deeper" / "x.md", "todo hidden");
  fs::create_directories(notes() / "dir.md");
  const std::string u = user_file().string(), p = project_file().string(), n = (notes() / "ideas.md").string();
  struct Case {
    Value arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"query", "TODO"}}, u + ":3: - todo: x\n" + p + ":1: TODO in project\n" + n + ":1: a todo idea"},
      {{{"query", "todo"}, {"scope", "user"}}, u + ":3: - todo: x"},
      {{{"query", "todo"}, {"scope", "project"}}, p + ":1: TODO in project\n" + n + ":1: a todo idea"},
      {{{"query", "todo"}, {"scope", "xyz"}}, "no matches for \"todo\""},
      {{{"query", "Absent"}}, "no matches for \"Absent\""},
      // The empty query matches every piece, the empty one after a final line feed too.
      {{{"query", ""}, {"scope", "user"}}, u + ":1: first\n" + u + ":2: second\n" + u + ":3: - todo: x\n" + u + ":4: "},
  };
  for (const auto& c : cases) expect("vimo_memory_search", c.arguments, c.text);
  expect("vimo_memory_search", {{"text", "x"}}, "vimo_memory_search: missing `query`", true);
}

TEST_F(MemoryToolsTest, SearchKeepsTheFirstHundredHits) {
  std::string many;
  for (int i = 1; i <= 150; ++i) many += "match " + std::to_string(i) + "\n";
  write_file(user_file(), many);
  const ToolResult r = call("vimo_memory_search", {{"query", "MATCH"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\n'), 99);
  EXPECT_TRUE(r.text.ends_with(":100: match 100")) << r.text.substr(r.text.size() - 40);
}

}  // namespace
}  // namespace vimo::mcp
