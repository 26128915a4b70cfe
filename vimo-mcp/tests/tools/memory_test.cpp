// The memory tools on real files: exact replies, the file's exact tail after an append, and
// search hits with their line numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <map>
#include <string>
#include <vector>

#include "tools/tool_files.hpp"
#include "vimo/error.hpp"
#include "vimo/mcp/testing/mcp_process.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/testing/small_disk.hpp"

namespace vimo::mcp {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Runs the append, read and search tools against files in a temporary tree and compares both the
// reply and the bytes left on disk. A test puts files at the paths below, calls a tool through
// `expect` or `call`, then reads the file back with `read_file`. Times differ from run to run, so
// replies and file contents pass through `masked` before they are compared with text holding
// `<ts>`. The tools run inside the test process, except in the test of the answer bound, which
// talks to a server process, and in the fault cases that need a small disk or a file size limit.
class MemoryToolsTest : public testing::ToolFilesTest {
 protected:
  // The expected locations are spelled out here and not asked of the tools, so a tool that moved
  // its file would fail the tests.
  fs::path user_file() const { return storage() / "memory" / "user.md"; }
  fs::path project_file() const { return project() / ".vimo" / "memory" / "project.md"; }
  fs::path notes() const { return project() / ".vimo" / "memory" / "notes"; }

  // Only the reply is masked, so `text` must already hold `<ts>` where a time is expected. The
  // error flag is checked on every call: leaving out `is_error` demands a success.
  void expect(std::string_view tool, const Value& arguments, const std::string& text, bool is_error = false) {
    const ToolResult r = call(tool, arguments);
    EXPECT_EQ(masked(r.text), text) << tool << " " << arguments.dump();
    EXPECT_EQ(r.is_error, is_error) << tool << " " << arguments.dump();
  }
};

TEST_F(MemoryToolsTest, AppendWritesATrimmedDatedBlock) {
  // The reply counts the text as given, 2 + 5 + 2 = 9, although the block stores the trimmed
  // `hello`.
  expect("vimo_memory_append", {{"text", "  hello  "}, {"tags", {"a", "b"}}},
         "appended 9 chars to " + project_file().string());
  EXPECT_EQ(masked(read_file(project_file())), "\n\n## <ts>\n_tags: a, b_\n\nhello\n");
  // The count is in bytes: this single letter takes two in UTF-8. An empty tag list leaves the
  // `_tags:` line out.
  expect("vimo_memory_append", {{"text", "\u00fc"}, {"tags", Value::array()}},
         "appended 2 chars to " + project_file().string());
  // A null argument acts like an absent one: the scope falls back to the project and no tag line
  // is written.
  expect("vimo_memory_append", {{"text", "second"}, {"scope", nullptr}, {"tags", nullptr}},
         "appended 6 chars to " + project_file().string());
  EXPECT_EQ(masked(read_file(project_file())),
            "\n\n## <ts>\n_tags: a, b_\n\nhello\n\n\n## <ts>\n\n\u00fc\n\n\n## <ts>\n\nsecond\n");
  expect("vimo_memory_read", Value::object(), masked(read_file(project_file())));

  write_file(user_file(), "mine\n");
  expect("vimo_memory_append", {{"text", "note"}, {"scope", "user"}}, "appended 4 chars to " + user_file().string());
  // The block brings its own two line feeds even when the file already ends with one, hence three
  // in a row after `mine`.
  EXPECT_EQ(masked(read_file(user_file())), "mine\n\n\n## <ts>\n\nnote\n");
}

// A tag is one line of the block: one that could split it (and so forge a heading or a line
// of its own) is refused, and nothing is written.
TEST_F(MemoryToolsTest, ATagWithAControlCharacterIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a_\n\n## forged heading\n\nforged note", R"("a_\n\n## forged heading\n\nforged note")"},
      {"cr\rhere", R"("cr\rhere")"},
      {"tab\t", R"("tab\t")"},
      {"nel\u0085", R"("nel\u{85}")"},
      {"del\x7f", R"("del\u{7f}")"},
  };
  for (const auto& [tag, shown] : cases) {
    // The valid tag `ok` comes first, so one bad tag must refuse the whole call, wherever it
    // stands in the list.
    expect("vimo_memory_append", {{"text", "note"}, {"scope", "user"}, {"tags", {"ok", tag}}},
           "vimo_memory_append: a tag cannot hold a line feed or another control character: " + shown, true);
  }
  EXPECT_FALSE(fs::exists(user_file()));
  // Other characters, blanks and non-ASCII ones included, stay as given.
  expect("vimo_memory_append", {{"text", "note"}, {"scope", "user"}, {"tags", {"two words", "caf\u00e9 \u2028"}}},
         "appended 4 chars to " + user_file().string());
  // U+2028 is a line separator but not a control character, so it passes the tag check.
  EXPECT_EQ(masked(read_file(user_file())), "\n\n## <ts>\n_tags: two words, caf\u00e9 \u2028_\n\nnote\n");
}

// Each call ends: a FIFO is not waited on, an endless or huge file is not read whole. A read
// fails with the reason; a search skips the file.
TEST_F(MemoryToolsTest, FileKindsThatCannotBeReadFailTheReadAndAreSkippedBySearch) {
  using ::vimo::testing::FileKind;
  // Looked up with `at`, which throws for a kind without an entry, so a kind added to
  // `kUnreadableKinds` fails here until its reason is listed.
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
    const auto took = ::vimo::testing::time_of([&] {
      expect("vimo_memory_read", Value::object(), why.at(c.kind), true);
      // The same file that fails the read leaves the search a success. No user file exists in this
      // test, so a hit could only come from the project file.
      expect("vimo_memory_search", {{"query", "MATCH"}}, "no matches for \"MATCH\"");
    });
    EXPECT_LT(took, ::vimo::testing::kRefusalBound);
  }
}

TEST_F(MemoryToolsTest, AppendWritesOnlyARegularFile) {
  fs::create_directories(project_file().parent_path());
  for (const auto& c : testing::writer_kinds()) {
    SCOPED_TRACE(c.name);
    ::vimo::testing::make_file_kind(project_file(), c.kind, "old\n");
    // An empty `error` marks the regular file, the one kind that must be appended to; the others
    // must give exactly their own error.
    if (c.error.empty()) {
      expect("vimo_memory_append", {{"text", "note"}}, "appended 4 chars to " + project_file().string());
      EXPECT_EQ(masked(read_file(project_file())), "old\n\n\n## <ts>\n\nnote\n");
    } else {
      expect("vimo_memory_append", {{"text", "note"}}, c.error, true);
    }
  }
}

// What an append may find at the end of the file, each followed by an append of "NEWEST":
// its block starts on a line of its own, and a read ends with it.
TEST_F(MemoryToolsTest, AppendAfterAFailedOrUnfinishedBlockIsRead) {
  const fs::path memory = project_file().parent_path();
  fs::create_directories(memory);
  // 100,000 bytes cannot fit in the 8192 that the first two cases allow. The suffix folds the
  // error flag into the text, so one string comparison covers both.
  const auto append_too_long = [] {
    const ToolResult r = call("vimo_memory_append", {{"text", std::string(100'000, 'n')}});
    return r.text + (r.is_error ? " (failure)" : "");
  };
  // The fault's report, then the file's end from the last line before the newest block.
  const auto fault_room_newest = [&](const std::function<std::string()>& fault,
                                     const std::function<void()>& give_room) {
    // The order matters: a complete block first, then the fault, then room again, and only then
    // the append under test, which meets whatever the fault left at the end of the file.
    call("vimo_memory_append", {{"text", "first"}});
    std::string report = fault();
    give_room();
    call("vimo_memory_append", {{"text", "NEWEST"}});
    const std::string text = call("vimo_memory_read", Value::object()).text;
    const size_t heading = text.rfind("## ");
    // The two characters before the heading are the block's own line feeds, so the search starts
    // three back, on the last character of the line before. For `first\nby hand\n\n## ` it stops
    // at the line feed after `first`, and the result begins with `by hand`. Masking comes last
    // because the offsets belong to the unmasked text.
    return report + "|" + masked(text.substr(text.rfind('\n', heading - 3) + 1));
  };
  // `run` gives no value when the case cannot be set up on this machine; such a case is skipped,
  // not failed.
  const struct {
    const char* name;
    std::function<std::optional<std::string>()> run;
    std::string report;
  } cases[] = {
      {"a full disk, then room",
       [&] {
         // Fault and recovery both happen inside the callback, on one disk that grows, so the
         // partly written block is still there when `NEWEST` arrives.
         return ::vimo::testing::on_small_disk(memory, 8192, [&](::vimo::testing::SmallDisk& disk) {
           return fault_room_newest(append_too_long, [&] { disk.resize(1 << 20); });
         });
       },
       vimo::Error::os_text(ENOSPC) + " (failure)|" + std::string(40, 'n') + "\n\n## <ts>\n\nNEWEST\n"},
      {"a file size limit, then none",
       [&] {
         // The limit applies to a whole process, so it is set in a child and the test process
         // keeps its own.
         return ::vimo::testing::in_child([&] {
           ::vimo::testing::limit_file_size(8192);
           return fault_room_newest(append_too_long, [] { ::vimo::testing::limit_file_size(RLIM_INFINITY); });
         });
       },
       vimo::Error::os_text(EFBIG) + " (failure)|" + std::string(40, 'n') + "\n\n## <ts>\n\nNEWEST\n"},
      {"a last line written by hand without its line feed",
       [&] {
         return fault_room_newest(
             [&] {
               // The old content is read in full as an argument before `write_file` opens, and so
               // truncates, the same file.
               write_file(project_file(), read_file(project_file()) + "by hand");
               return std::string("by hand");
             },
             [] {});
       },
       "by hand|by hand\n\n## <ts>\n\nNEWEST\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, or blocks from the case before would stand ahead of its
    // own.
    fs::remove_all(project_file());
    std::optional<std::string> report = c.run();
    if (!report) {
      std::cout << "skipped, no mount namespace here: " << c.name << "\n";
      continue;
    }
    // The part of the long note that went in: its last 40 bytes are enough to show it.
    const size_t bar = report->find('|');
    const size_t tail = report->find('\n', bar);
    // How much of the note went in depends on the fault, so the line is cut to a fixed length: one
    // of 8000 bytes loses its first 7960. The 7 bytes of `by hand` stay whole.
    if (tail != std::string::npos && tail - bar - 1 > 40) report->erase(bar + 1, tail - bar - 1 - 40);
    EXPECT_EQ(*report, c.report);
  }
}

// A file too long for one answer: the read keeps the newest notes, with the note of what was
// left out first; a search still finds a line anywhere in the file.
TEST_F(MemoryToolsTest, AReadPastTheAnswerBoundKeepsTheNewestNotes) {
  testing::McpProcess server(testing::mcp_env(root()), work());
  // 7 + 9 * 1048576 = 9437191 bytes, all on one line, so the cut has to fall inside a line.
  const std::string oldest = "OLDEST " + std::string(size_t{9} << 20, 'o');
  const std::string appended = " chars to " + project_file().string();
  EXPECT_EQ(server.call_tool("vimo_memory_append", {{"text", oldest}}).text,
            "appended " + std::to_string(oldest.size()) + appended);
  EXPECT_EQ(server.call_tool("vimo_memory_append", {{"text", "NEWEST"}}).text, "appended 6" + appended);
  const std::string file = read_file(project_file());
  const auto read = server.call_tool("vimo_memory_read");
  EXPECT_FALSE(read.is_error);
  std::smatch note;
  // An assertion, not an expectation, because the checks below use the match and its captured
  // number.
  ASSERT_TRUE(std::regex_search(read.text, note, std::regex(R"(^\[cut: (\d+) earlier bytes left out\]\n\n)")))
      << read.text.substr(0, 80);
  const std::string kept = read.text.substr(size_t(note.length(0)));
  // A lower bound, so that a read returning little more than the last note does not pass.
  EXPECT_GT(kept.size(), size_t{7} << 20);
  EXPECT_TRUE(file.ends_with(kept));
  // The number in the note must account for each byte dropped. The file has 9437253 bytes, so if
  // 8000000 were kept the note would have to say 1437253.
  EXPECT_EQ(std::stoull(note[1]), file.size() - kept.size());
  EXPECT_TRUE(kept.ends_with("\n\nNEWEST\n")) << kept.substr(kept.size() - 40);
  EXPECT_EQ(server.call_tool("vimo_memory_search", {{"query", "newest"}}).text,
            project_file().string() + ":10: NEWEST");
}

TEST_F(MemoryToolsTest, ReadAndAppendAnswersWithoutWriting) {
  const std::string none = "No .vimo/ directory found above the current working directory";
  // A memory file that does not exist yet is a normal answer naming the path, not an error.
  expect("vimo_memory_read", {{"scope", "user"}},
         "(empty \u2014 no user memory file yet at " + user_file().string() + ")");
  expect("vimo_memory_read", Value::object(),
         "(empty \u2014 no project memory file yet at " + project_file().string() + ")");
  expect("vimo_memory_append", {{"text", "   "}}, "refusing to append empty note", true);
  expect("vimo_memory_append", Value::object(), "vimo_memory_append: missing `text`", true);
  expect("vimo_memory_append", {{"text", 5}}, "vimo_memory_append: `text` must be a string, not a number", true);
  expect("vimo_memory_append", {{"text", "x"}, {"scope", "all"}}, "unknown scope: all (expected: user | project)",
         true);
  // Scope names are matched with their case.
  expect("vimo_memory_read", {{"scope", "User"}}, "unknown scope: User (expected: user | project)", true);
  // Neither the reads nor the refused appends may leave even a directory behind.
  EXPECT_FALSE(fs::exists(project() / ".vimo" / "memory"));
  EXPECT_FALSE(fs::exists(storage()));

  // An existing empty file gives an empty reply, unlike the missing file above.
  write_file(user_file(), "");
  expect("vimo_memory_read", {{"scope", "user"}}, "");
  // The byte 0xff cannot occur in UTF-8, so the read fails as a whole instead of returning the
  // rest.
  write_file(user_file(), "bad \xff byte");
  expect("vimo_memory_read", {{"scope", "user"}}, "stream did not contain valid UTF-8", true);

  // The root lies above the project, so the upward search from here no longer meets its `.vimo`
  // directory. Both calls default to the project scope and fail.
  enter(root());
  expect("vimo_memory_read", Value::object(), none, true);
  expect("vimo_memory_append", {{"text", "x"}}, none, true);
}

TEST_F(MemoryToolsTest, SearchListsHitsInFileAndLineOrder) {
  write_file(user_file(), "first\nsecond\n  - todo: x  \n");
  write_file(project_file(), "TODO in project\r\nnothing\n");
  write_file(notes() / "ideas.md", "a todo idea");
  // None of the entries from here to `dir.md` may show up: the extension is matched with its case,
  // a bare `.md` does not count, subdirectories are not entered, and a directory named like a note
  // does not fail the search.
  write_file(notes() / "ideas.MD", "todo hidden");
  write_file(notes() / ".md", "todo hidden");
  write_file(notes() / "deeper" / "x.md", "todo hidden");
  fs::create_directories(notes() / "dir.md");
  const std::string u = user_file().string(), p = project_file().string(), n = (notes() / "ideas.md").string();
  struct Case {
    Value arguments;
    std::string text;
  };
  // Without a scope the hits come from the user file, then the project file, then the notes; a
  // scope of `project` covers the notes as well.
  const std::vector<Case> cases = {
      {{{"query", "TODO"}}, u + ":3: - todo: x\n" + p + ":1: TODO in project\n" + n + ":1: a todo idea"},
      {{{"query", "todo"}, {"scope", "user"}}, u + ":3: - todo: x"},
      {{{"query", "todo"}, {"scope", "project"}}, p + ":1: TODO in project\n" + n + ":1: a todo idea"},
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
  // Line feeds only separate hits, so 100 hits hold 99 of them.
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\n'), 99);
  // The reply ends right at hit 100, with no remark about the 50 left out.
  EXPECT_TRUE(r.text.ends_with(":100: match 100")) << r.text.substr(r.text.size() - 40);
}

}  // namespace
}  // namespace vimo::mcp
