// Inbox envelopes: exact file bytes and names, the sender, and the failure messages.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "board_tools/column_key.hpp"
#include "board_tools/kanban_inbox.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/testing/scripted_syscalls.hpp"

namespace vimo::cli::board_tools {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, so a golden comparison sees the real line ends. A file
// that cannot be opened gives an empty string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory order is unspecified, hence the sort. Dot files are listed too, so a temporary
// envelope left behind would show up here. A missing inbox throws.
std::vector<std::string> inbox_names(const fs::path& inbox) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(inbox)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KanbanInboxTest, EnvelopeGoldens) {
  struct Case {
    const char* name;
    KanbanInboxEnvelope envelope;
    // This goes into the file name and is not always the envelope's own "kind": a "move" file
    // holds a "move-card" envelope.
    const char* file_kind;
    std::string bytes;
  };
  // The goldens fix a two-space indent, keys in alphabetical order and no newline at the end. A
  // null sender is written as null and an empty one as "", so the two stay distinct in the file.
  const std::vector<Case> cases = {
      {"move-card with a sender", move_card_envelope("0f0e-card", "doing", "ann"), "move",
       "{\n  \"cardID\": \"0f0e-card\",\n  \"columnKey\": \"doing\",\n  \"kind\": \"move-card\",\n  \"sender\": \"ann\"\n}"},
      {"add-column without key or sender", add_column_envelope("To Do", std::nullopt, nullptr), "add-column",
       "{\n  \"columnKey\": null,\n  \"kind\": \"add-column\",\n  \"sender\": null,\n  \"title\": \"To Do\"\n}"},
      {"escapes, raw UTF-8, unescaped slash, empty sender",
       add_column_envelope("Über \"a/b\"\\\t\x01", std::string("My Key"), ""), "add-column",
       "{\n  \"columnKey\": \"My Key\",\n  \"kind\": \"add-column\",\n  \"sender\": \"\",\n  \"title\": "
       "\"Über \\\"a/b\\\"\\\\\\t\\u0001\"\n}"},
  };
  for (const Case& c : cases) {
    vimo::testing::TempDir dir("vki");
    // Three levels that do not exist, so the write has to create the whole chain of parents and
    // not just the inbox.
    const fs::path root = dir.path() / "not" / "yet" / "there";
    const InboxResult result = write_inbox_envelope(root, c.file_kind, c.envelope);
    // The streamed std::get runs only when the assertion fails, which is when the result does hold
    // the message string.
    ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << c.name << ": " << std::get<std::string>(result);
    const fs::path written = std::get<fs::path>(result);
    const fs::path inbox = root / ".vimo/kanban/inbox";
    EXPECT_EQ(written.parent_path(), inbox) << c.name;
    // The name is the file kind, a 19-digit number with no leading zero, and a lower-case version
    // 4 UUID: its third group starts with 4 and its fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(written.filename().string(),
                                 std::regex(std::string(c.file_kind) +
                                            "-[1-9][0-9]{18}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                            "[0-9a-f]{12}\\.json")))
        << written;
    EXPECT_EQ(read_file(written), c.bytes) << c.name;
    EXPECT_EQ(inbox_names(inbox), std::vector<std::string>{written.filename().string()}) << "nothing else is left";
  }
}

TEST(KanbanInboxTest, QuickSuccessionGivesTwoFilesAndRelativeRootsStayRelative) {
  vimo::testing::TempDir dir("vki");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // Both envelopes have identical contents and kind, so only the number and UUID in the name can
  // keep the second from replacing the first.
  const InboxResult a = write_inbox_envelope("proj", "move", move_card_envelope("c", "k", nullptr));
  const InboxResult b = write_inbox_envelope("proj", "move", move_card_envelope("c", "k", nullptr));
  // The working directory belongs to the whole process. It is put back before the assertions,
  // because a failing ASSERT returns at once and would leave later tests in the temporary
  // directory.
  fs::current_path(before);
  ASSERT_TRUE(std::holds_alternative<fs::path>(a) && std::holds_alternative<fs::path>(b));
  EXPECT_NE(std::get<fs::path>(a), std::get<fs::path>(b));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. An
  // absolute path would fail it.
  EXPECT_EQ(std::get<fs::path>(a).string().rfind("proj/.vimo/kanban/inbox/move-", 0), 0u) << std::get<fs::path>(a);
  EXPECT_EQ(inbox_names(dir.path() / "proj/.vimo/kanban/inbox").size(), 2u);
}

// The envelope is on disk before its name appears, and a write that stores nothing fails
// instead of being tried for ever.
TEST(KanbanInboxTest, EnvelopeIsFlushedBeforeTheRenameAndAZeroWriteFails) {
  vimo::testing::TempDir dir("vki");
  vimo::testing::ScriptedSyscalls calls;
  const InboxResult written = write_inbox_envelope(dir.path(), "move", move_card_envelope("c", "k", nullptr));
  ASSERT_TRUE(std::holds_alternative<fs::path>(written));
  const std::string name = std::get<fs::path>(written).filename().string();
  // Until the rename the data sits under a name with a leading dot and a .tmp suffix. Flushing the
  // file first means the final name cannot point at unwritten data after a crash; flushing the
  // directory afterwards makes the rename itself durable.
  const std::vector<std::string> order = {"write", "fsync file", "rename ." + name + ".tmp " + name, "fsync dir"};
  EXPECT_EQ(calls.calls, order);

  const fs::path inbox = dir.path() / ".vimo/kanban/inbox";
  // Clears the first envelope so that the emptiness check at the end speaks for the failed write
  // alone. The second call has to create the directory again.
  fs::remove_all(inbox);
  calls.write_results = {0};
  const InboxResult failed = write_inbox_envelope(dir.path(), "move", move_card_envelope("c", "k", nullptr));
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  // The message names the final file, not the temporary one the bytes were going to.
  EXPECT_TRUE(std::regex_match(std::get<std::string>(failed),
                               std::regex("write " + inbox.string() + "/move-.*\\.json: failed to write whole buffer")))
      << std::get<std::string>(failed);
  EXPECT_TRUE(inbox_names(inbox).empty());
}

TEST(KanbanInboxTest, InboxThatCannotBeCreated) {
  vimo::testing::TempDir dir("vki");
  // A regular file stands where a parent directory is needed, so creating anything below it fails
  // with ENOTDIR, number 20 on Linux. The message still names the whole inbox path.
  std::ofstream(dir.path() / "file") << "x";
  const fs::path root = dir.path() / "file" / "proj";
  const InboxResult r = write_inbox_envelope(root, "move", move_card_envelope("c", "k", nullptr));
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r),
            "failed to create inbox dir " + (root / ".vimo/kanban/inbox").string() + ": Not a directory (os error 20)");
}

TEST(KanbanInboxTest, SenderKeepsEmptyApartFromUnset) {
  vimo::testing::ScopedEnv env;
  env.unset("VIMO_AGENT");
  EXPECT_EQ(envelope_sender(), json::Value());
  env.set("VIMO_AGENT", "");
  EXPECT_EQ(envelope_sender(), json::Value(""));
  env.set("VIMO_AGENT", "coder-2");
  EXPECT_EQ(envelope_sender(), json::Value("coder-2"));
  // The byte 0xFF never occurs in UTF-8, so this value cannot become a JSON string; it gives null,
  // as if the variable were unset.
  env.set("VIMO_AGENT", "bad\xFF");
  EXPECT_EQ(envelope_sender(), json::Value());
}

TEST(ColumnKeySlugTest, Table) {
  // ASCII letters are lowered, digits kept, and a run of anything else becomes one hyphen, with
  // none left at either end. "Code Review (2)" gives code-review-2: the space and bracket merge
  // into one hyphen and the closing bracket is trimmed. Ü is not ASCII, so "Über" loses its first
  // letter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ready for QA", "ready-for-qa"},   {"  To Do!  ", "to-do"},       {"Code Review (2)", "code-review-2"},
      {"Done_2", "done-2"},               {"Über Wichtig", "ber-wichtig"}, {"a--b", "a-b"},
      {"\u00a0\u2003x\u3000", "x"},       {"-x-", "x"},                   {"ÄÖ x ÜÜ", "x"},
  };
  for (const auto& [title, key] : cases) EXPECT_EQ(column_key_slug(title), key) << title;
  // These titles hold no ASCII letter or digit, so nothing would remain of them and a generated
  // key takes over.
  for (const std::string title : {"***", "Ää", "", "  "}) {
    const std::string key = column_key_slug(title);
    EXPECT_TRUE(std::regex_match(key, std::regex("col-[0-9a-f]{8}"))) << title << " gave " << key;
  }
  // The same title must give two different keys, so the generated key cannot be computed from the
  // title alone.
  EXPECT_NE(column_key_slug("***"), column_key_slug("***"));
}

}  // namespace
}  // namespace vimo::cli::board_tools
