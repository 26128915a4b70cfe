// The session tools on a desktop application's file tree in a temporary directory: the
// table, messages in the inbox, logs, and the answers for what is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tools/session_support.hpp"
#include "vimo/error.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::mcp::tools::sessions {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Calls list, send, read and broadcast directly, with no server process, on a file tree below a
// temporary directory. The fixture writes the registry and the session logs that the tools take as
// input; the tests then compare the returned text, the failure message or the files left in the
// inbox. Sessions are found through the registry, so a test writes it first unless its absence is
// the point. The inbox exists from the start, and the test of a missing inbox removes it.
constexpr const char* kA = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
// The final b is the one letter here, so it is all that the upper-case form of this id changes.
constexpr const char* kB = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kC = "c0ffee00-0000-4000-8000-00000000000c";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SessionFilesTest : public ::testing::Test {
 protected:
  // Creating the inbox also creates the tree above it, which registry() relies on: an ofstream
  // makes no directories.
  void SetUp() override {
    for (const char* v : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_ID"}) env_.unset(v);
    fs::create_directories(ipc_.inbox_dir());
  }

  // Replaces the whole registry, so a test can call it again for a new set of sessions.
  void registry(const std::vector<Value>& entries) {
    std::ofstream(ipc_.registry_file()) << Value(entries).dump();
  }
  void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // Sorted, because directory iteration has no defined order. Throws when the inbox is missing.
  std::vector<fs::path> inbox() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(ipc_.inbox_dir())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The failure text of a call, or "(no failure)".
  template <typename Tool>
  std::string failure(Tool tool, const Value& args) {
    // Only vimo::Error is caught; another exception escapes and fails the test. The text of a
    // successful call is dropped, so a caller that needs it must call the tool again.
    try {
      tool(args, ipc_);
    } catch (const Error& e) {
      return e.message();
    }
    return "(no failure)";
  }

  // The default `extra` is null, not an object, and adds nothing; an object adds its members and
  // overrides those of the same name.
  static Value entry(const char* id, const std::string& name, const std::string& grid, const Value& extra = {}) {
    Value e = {{"sessionID", id}, {"name", name}, {"engine", "codex"}, {"gridLabel", grid}, {"status", "running"}};
    if (extra.is_object()) e.update(extra);
    return e;
  }
  // Three sessions: two of project alpha (teams red and blue), one without project.
  void three_sessions() {
    // "Alpha" and "alpha" differ in case on purpose: a filter has to treat them as one project.
    registry({entry(kA, "build-a", "[1, 1]", {{"projectName", "Alpha"}, {"teamName", "Red"}, {"agentName", "ag"}}),
              entry(kB, "review", "[1, 2]", {{"projectName", "alpha"}, {"teamName", "blue"}}),
              entry(kC, "notes", "[2, 1]")});
  }

  // Must stay declared before ipc_, whose initializer reads its path.
  vimo::testing::TempDir dir_{"vmst"};
  vimo::testing::ScopedEnv env_;
  ipc::IpcPaths ipc_{dir_.path() / "vimo-ipc"};
};

TEST_F(SessionFilesTest, ListTheTableByteForByte) {
  EXPECT_EQ(list(Value::object(), ipc_), "No active Vimo sessions found.");
  // A registry holding just a newline counts as no sessions, like a missing one, and not as bad
  // JSON.
  write(ipc_.registry_file(), "\n");
  EXPECT_EQ(list(Value::object(), ipc_), "No active Vimo sessions found.");

  registry({entry(kA, "a", "[1, 1]")});
  EXPECT_EQ(list(Value::object(), ipc_),
            "Grid   | Engine | Status  | Project | Team | Agent | Name | ID      \n"
            "------ | ------ | ------- | ------- | ---- | ----- | ---- | --------\n"
            "[1, 1] | codex  | running | -       | -    | -     | a    | 6f1c2d3e");

  // 30 characters of two bytes make 60 bytes. A cut at 47 bytes would split a character, so 46
  // bytes (23 characters) stay; with "..." that is 49 bytes but 26 characters, hence 24 spaces of
  // padding up to 50.
  std::string umlauts;
  for (int i = 0; i < 30; ++i) umlauts += "\u00fc";
  // The two sides of the name bound: 60 bytes are cut to 47 plus "...", while exactly 50 stay
  // whole.
  registry({entry(kA, std::string(60, 'n'), "[1, 1]"), entry(kB, std::string(50, 'm'), "[1, 2]"),
            entry(kC, umlauts, "[1, 3]", {{"projectName", "p\u00e9"}})});
  // Widths count bytes, padding counts characters: the Name column is 50 bytes wide, so the
  // 49-byte cut name of two-byte characters pads to 50 characters.
  const std::string dashes(50, '-');
  EXPECT_EQ(list(Value::object(), ipc_),
            "Grid   | Engine | Status  | Project | Team | Agent | Name" + std::string(46, ' ') + " | ID      \n"
            "------ | ------ | ------- | ------- | ---- | ----- | " + dashes + " | --------\n"
            "[1, 1] | codex  | running | -       | -    | -     | " + std::string(47, 'n') + "... | 6f1c2d3e\n"
            "[1, 2] | codex  | running | -       | -    | -     | " + std::string(50, 'm') + " | 00000000\n"
            "[1, 3] | codex  | running | p\u00e9      | -    | -     | " + umlauts.substr(0, 46) + "..." +
                std::string(24, ' ') + " | c0ffee00");
}

TEST_F(SessionFilesTest, ListFiltersByProjectAndTeamInAnyCase) {
  three_sessions();
  // Gives the names found in the table, in the order of this loop and not of the rows. With none
  // found it returns the tool's own text, so the empty answer can be compared too.
  const auto names = [&](const Value& args) {
    const std::string table = list(args, ipc_);
    std::string out;
    for (const char* n : {"build-a", "review", "notes"})
      if (table.find(n) != std::string::npos) out += std::string(out.empty() ? "" : ",") + n;
    return out.empty() ? table : out;
  };
  EXPECT_EQ(names(Value::object()), "build-a,review,notes");
  EXPECT_EQ(names({{"project", "ALPHA"}}), "build-a,review");
  EXPECT_EQ(names({{"project", "alpha"}, {"team", "RED"}}), "build-a");
  EXPECT_EQ(names({{"team", "blue"}}), "review");
  // A filter compares the whole project name; a prefix does not match.
  EXPECT_EQ(names({{"project", "alp"}}), "No active Vimo sessions found.");
  // A null filter counts as not given, whereas a null `target` is a type error.
  EXPECT_EQ(names({{"project", nullptr}, {"team", nullptr}}), "build-a,review,notes");
}

TEST_F(SessionFilesTest, ABadRegistryFailsEveryTool) {
  write(ipc_.registry_file(), R"({"not":"an array"})");
  // The arguments below are complete and of the right type, so the registry is what fails. It is
  // reported before the target "x" is found to match nothing.
  const std::string error = "JSON parse error: invalid type: map, expected a sequence at line 1 column 0";
  EXPECT_EQ(failure(list, Value::object()), error);
  EXPECT_EQ(failure(send, {{"target", "x"}, {"message", "m"}}), error);
  EXPECT_EQ(failure(read, {{"target", "x"}}), error);
  EXPECT_EQ(failure(broadcast, {{"message", "m"}}), error);
}

TEST_F(SessionFilesTest, MissingOrWrongTypedArgumentsFailFirst) {
  const std::vector<std::tuple<std::string (*)(const Value&, const ipc::IpcPaths&), Value, std::string>> cases = {
      {send, Value::object(), "vimo_send: missing `target`"},
      {send, {{"message", "m"}}, "vimo_send: missing `target`"},
      {send, {{"target", 1}}, "vimo_send: `target` must be a string, not a number"},
      {send, {{"target", "t"}, {"message", Value::array()}}, "vimo_send: `message` must be a string, not an array"},
      {send, Value::array({"t", "m"}), "vimo_send: missing `target`"},
      {read, {{"target", nullptr}}, "vimo_read: `target` must be a string, not null"},
      {read, {{"target", {{"id", "x"}}}}, "vimo_read: `target` must be a string, not an object"},
      {broadcast, {{"project", "p"}}, "vimo_broadcast: missing `message`"},
      {broadcast, {{"message", true}}, "vimo_broadcast: `message` must be a string, not a boolean"},
  };
  // No registry is written here, so a target such as "t" names no session; getting the argument's
  // error instead shows that arguments are checked before the lookup.
  for (const auto& [tool, args, text] : cases) EXPECT_EQ(failure(tool, args), text) << args.dump();
}

TEST_F(SessionFilesTest, SendWritesOneCompleteMessage) {
  three_sessions();
  // The target has outer spaces and none after the comma, yet it must find the label "[1, 2]". The
  // body holds quotes, a backslash and a newline to exercise the JSON escaping.
  const std::string text = send({{"target", " [1,2] "}, {"message", "say \"hi\"\\\nnow"}}, ipc_);
  const auto files = inbox();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // 36 characters of id and 4 of ".msg".
  ASSERT_EQ(name.size(), 40u);
  EXPECT_EQ(name.substr(36), ".msg");
  EXPECT_EQ(text, "Message sent to [1, 2] \"review\" (msg: " + name.substr(0, 8) + ")");
  const std::string content = read_file(files[0]);
  // Id and time differ on each run, so the content is compared in two parts around the timestamp,
  // with the id taken from the file name.
  const std::string prefix = R"({"id":")" + name.substr(0, 36) +
                             R"(","from":"00000000-0000-0000-0000-000000000000","fromName":"vimo-mcp","to":")" + kB +
                             R"(","timestamp":")";
  EXPECT_EQ(content.substr(0, prefix.size()), prefix);
  const std::string suffix = R"(Z","body":"say \"hi\"\\\nnow","status":"pending"})";
  // Must stop the test here: with shorter content the subtraction below would wrap around and
  // substr would throw.
  ASSERT_GT(content.size(), suffix.size());
  EXPECT_EQ(content.substr(content.size() - suffix.size()), suffix);
  // Index 14 follows the groups of 8 and 4 digits and their two hyphens; it is the version digit.
  EXPECT_EQ(name[14], '4') << "a version 4 id";
}

// A target that names no session is the tool's failure, in the daemon's words; the project
// limits the sessions a target may name.
TEST_F(SessionFilesTest, AnUnknownTargetFailsInTheDaemonsWords) {
  EXPECT_EQ(failure(send, {{"target", "x"}, {"message", "m"}}), "no session matches \"x\"");
  three_sessions();
  const std::string expected = "no session matches \"notes\"";
  EXPECT_EQ(failure(send, {{"target", "notes"}, {"message", "m"}, {"project", "alpha"}}), expected);
  EXPECT_EQ(failure(read, {{"target", "notes"}, {"project", "alpha"}}), expected);
  // A team is no argument of these two: whatever its type, it filters nothing.
  EXPECT_EQ(failure(send, {{"target", "notes"}, {"message", "m"}, {"project", "alpha"}, {"team", 5}}), expected);
  EXPECT_EQ(failure(read, {{"target", "notes"}, {"project", "alpha"}, {"team", "red"}}), expected);
  // "review" and "notes" contain an e. "build-a" is not listed, although its id and engine contain
  // one as well.
  EXPECT_EQ(failure(read, {{"target", "e"}}),
            "multiple sessions match \"e\" (titled \"review\", \"notes\"); use a longer id");
  EXPECT_TRUE(inbox().empty());
}

// The application prints its ids in upper case: a whole id in any case or text form names its
// entry.
TEST_F(SessionFilesTest, AWholeIdNamesItsEntryInAnyCase) {
  three_sessions();
  std::string upper = kB;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = kB;
  std::erase(simple, '-');
  // No log exists, so the answer naming the stored id is the proof that the target was resolved.
  for (const std::string& target : {upper, " " + upper + " ", "{" + std::string(kB) + "}", simple})
    EXPECT_EQ(read({{"target", target}}, ipc_), std::string("No log file found for session ") + kB) << target;
}

TEST_F(SessionFilesTest, SendWithoutAnInboxCreatesNothing) {
  three_sessions();
  // Removes just an empty directory, which the inbox still is. The registry stays, so the target
  // resolves and the inbox is what is missing.
  fs::remove(ipc_.inbox_dir());
  EXPECT_EQ(failure(send, {{"target", "review"}, {"message", "m"}}),
            "a2a-inbox not present at " + ipc_.inbox_dir().string() + "; is Vimo running?");
  EXPECT_EQ(failure(broadcast, {{"message", "m"}}),
            "a2a-inbox not present at " + ipc_.inbox_dir().string() + "; is Vimo running?");
  EXPECT_FALSE(fs::exists(ipc_.inbox_dir()));
}

TEST_F(SessionFilesTest, ReadTheLogWithoutEscapes) {
  three_sessions();
  EXPECT_EQ(read({{"target", "review"}}, ipc_), std::string("No log file found for session ") + kB);
  // Colours, a window title ended by BEL, and a carriage return, all of which must go. The literal
  // is split before b because a hex escape would swallow it as another digit.
  write(ipc_.session_log(kB), "\x1b[31ma\x1b[0m\n\x1b]0;t\x07" "b\r\nc\n");
  // `tail` counts lines, and the final newline starts no further one: 1 gives "c\n", 0 gives
  // nothing.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value{{"target", "review"}}, "a\nb\nc\n"},
      {Value{{"target", "review"}, {"tail", 2}}, "b\nc\n"},
      {Value{{"target", "review"}, {"tail", 1}}, "c\n"},
      {Value{{"target", "review"}, {"tail", 0}}, ""},
      {Value{{"target", "[1, 2]"}, {"tail", 3}, {"project", "ALPHA"}}, "a\nb\nc\n"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(read(args, ipc_), text) << args.dump();
  // Every sequence and control goes whole, as in every reader of session text.
  write(ipc_.session_log(kB),
        "A\x1b" "7B\x1b" "8C\x1bPq#0\x1b\\D\x1b[>4;1mE\x1b[1 qF\x1b[38:5:196mG\x01\x7f\xc2\x9bH\r\n");
  // The two bytes before H encode the control U+009B. It goes as a single character; read as the
  // start of a sequence, it would take the H with it.
  EXPECT_EQ(read({{"target", "review"}}, ipc_), "ABCDEFGH\n");
  // A lone 0xff byte is never valid UTF-8; the read fails rather than replacing it.
  write(ipc_.session_log(kB), "bad \xff byte");
  EXPECT_EQ(failure(read, {{"target", "review"}}), "stream did not contain valid UTF-8");
  fs::remove(ipc_.session_log(kB));
  fs::create_directories(ipc_.session_log(kB));
  EXPECT_EQ(failure(read, {{"target", "review"}}), "Is a directory (os error 21)");
}

// Each read ends: a FIFO is not waited on, an endless or huge log is not read whole.
TEST_F(SessionFilesTest, LogKindsThatCannotBeReadFailWithTheReason) {
  using ::vimo::testing::FileKind;
  three_sessions();
  struct stat dev {};
  ::stat("/dev/zero", &dev);
  const std::string absent = std::string("No log file found for session ") + kB;
  const std::map<FileKind, std::string> outcomes = {
      {FileKind::Directory, "Is a directory (os error 21)"},
      {FileKind::Fifo, "not a regular file"},
      // A device others may write to is no trusted place; one they may not is no regular file.
      {FileKind::LinkToDevZero, (dev.st_mode & (S_IWGRP | S_IWOTH)) ? absent : "not a regular file"},
      {FileKind::OverTheBound, "file is larger than 64 MiB"},
  };
  fs::create_directories(ipc_.session_log(kB).parent_path());
  // at() below throws for a kind without an expected outcome, so a kind added to the shared list
  // needs an entry in the map.
  for (const auto& c : ::vimo::testing::kUnreadableKinds) {
    ::vimo::testing::make_file_kind(ipc_.session_log(kB), c.kind, "log\n");
    std::string outcome;
    const auto took = ::vimo::testing::time_of([&] { outcome = failure(read, {{"target", "review"}}); });
    // An absent log is a success text, which failure() drops, so the tool is called a second time
    // to get it. Only the first call is timed.
    EXPECT_EQ(outcome == "(no failure)" ? read({{"target", "review"}}, ipc_) : outcome, outcomes.at(c.kind)) << c.name;
    EXPECT_LT(took, ::vimo::testing::kRefusalBound) << c.name;
  }
}

TEST_F(SessionFilesTest, BroadcastWritesOneMessagePerMatchingSession) {
  three_sessions();
  // Matching no session is a normal answer for a broadcast, while a send to an unknown target
  // fails.
  EXPECT_EQ(broadcast({{"message", "m"}, {"team", "green"}}, ipc_), "No matching sessions to broadcast to.");
  EXPECT_EQ(broadcast({{"message", "all of alpha"}, {"project", "Alpha"}}, ipc_),
            "Broadcast sent to 2 session(s): [1, 1], [1, 2]");
  const auto files = inbox();
  ASSERT_EQ(files.size(), 2u);
  // File names come from the message ids, so their sorted order says nothing about the receivers.
  // Two files and two distinct receivers together prove one message each.
  std::set<std::string> receivers;
  for (const auto& f : files) {
    const Value m = json::parse(read_file(f));
    EXPECT_EQ(m["body"], "all of alpha");
    EXPECT_EQ(f.filename().string(), m["id"].get<std::string>() + ".msg");
    receivers.insert(m["to"].get<std::string>());
  }
  EXPECT_EQ(receivers, (std::set<std::string>{kA, kB}));
}

TEST_F(SessionFilesTest, ATreeOfAnotherUserCountsAsAbsent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the tree to another user";
  three_sessions();
  write(ipc_.session_log(kB), "secret");
  // First the log alone changes owner while the registry is still read. Root could open the file
  // regardless, so it is the ownership that makes it count as absent.
  ASSERT_EQ(::chown(ipc_.session_log(kB).c_str(), 54321, 54321), 0);
  EXPECT_EQ(read({{"target", "review"}}, ipc_), std::string("No log file found for session ") + kB);
  // With the root directory given away, the registry below it is ignored too: the list is empty
  // and the send finds no session.
  ASSERT_EQ(::chown(ipc_.root.c_str(), 54321, 54321), 0);
  EXPECT_EQ(list(Value::object(), ipc_), "No active Vimo sessions found.");
  EXPECT_EQ(failure(send, {{"target", "review"}, {"message", "m"}}), "no session matches \"review\"");
  EXPECT_TRUE(inbox().empty());
}

}  // namespace
}  // namespace vimo::mcp::tools::sessions
