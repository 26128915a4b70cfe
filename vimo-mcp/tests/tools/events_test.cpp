// The event tools: the event log file in file mode (exact lines, filters, order), and a real
// vimod under a runtime profile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tools/backward_lines.hpp"
#include "tools/tool_files.hpp"
#include "tools/tools.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/mcp/testing/mcp_process.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/small_disk.hpp"
#include "vimo/uuid.hpp"

namespace vimo::mcp {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Publishes and queries events against three backends: a log file of one JSON object per line, a
// real vimod, and a scripted program in its place. The tools run in this process, and the
// environment decides where they go, so the derived fixtures set their variables before the first
// call. Tests on those two backends also check that no log file appears. The tests of the backward
// line reader need no fixture: they run on in-memory files with several block sizes, since the
// file query reads the log from its end and must not depend on where blocks split lines.
class EventToolsTest : public testing::ToolFilesTest {
 protected:
  fs::path log_file() const { return storage() / "events" / "current.ndjson"; }

  // Compares the reply unmasked, so it suits replies whose times are fixed by the test; those with
  // a fresh time or id are checked by other means.
  void expect(std::string_view tool, const Value& arguments, const std::string& text, bool is_error = false) {
    const ToolResult r = call(tool, arguments);
    EXPECT_EQ(r.text, text) << tool << " " << arguments.dump();
    EXPECT_EQ(r.is_error, is_error) << tool << " " << arguments.dump();
  }

  // The last line of the log, parsed.
  Value last_event() const {
    // Needs a log that ends with a line feed. That one is removed so that the search from the end
    // finds the one before the last line. With a single line there is none: npos plus 1 wraps to 0
    // and the whole text is parsed.
    std::string text = read_file(log_file());
    text.pop_back();
    return json::parse(text.substr(text.rfind('\n') + 1));
  }
};

TEST_F(EventToolsTest, NotifyAppendsOneCompactLineWithSortedKeys) {
  EXPECT_EQ(tools::events_log_path(), log_file());
  const ToolResult r = call("vimo_notify", {{"title", "Build done"}});
  ASSERT_FALSE(r.is_error) << r.text;
  ASSERT_TRUE(r.text.starts_with("published: "));
  // "published: " is 11 characters long; the rest of the reply is the id.
  const std::string id = r.text.substr(11);
  EXPECT_TRUE(uuid::is_hyphenated_lower(id)) << id;
  // Groups of 8 and 4 digits with their hyphens fill positions 0 to 13, so position 14 holds the
  // version digit.
  EXPECT_EQ(id[14], '4');
  // The whole file is compared, which pins the order of the keys, the defaults for body and
  // severity, and the closing line feed.
  EXPECT_EQ(masked(read_file(log_file())),
            "{\"actions\":[],\"body\":\"\",\"id\":\"" + id +
                "\",\"read\":false,\"severity\":\"info\",\"source\":{\"kind\":\"user\"},\"title\":\"Build done\","
                "\"ts\":\"<ts>\",\"type\":\"user.broadcast\"}\n");

  call("vimo_notify", {{"title", "Gr\u00fc\u00dfe"}, {"body", "b"}});
  // Letters outside ASCII are written as UTF-8 and not as escapes. The time is taken from the
  // parsed line, because it cannot be known beforehand.
  EXPECT_TRUE(read_file(log_file()).ends_with("\"title\":\"Gr\u00fc\u00dfe\",\"ts\":\"" +
                                              last_event()["ts"].get<std::string>() + "\",\"type\":\"user.broadcast\"}\n"));
  const std::string two = read_file(log_file());
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);

  // A null severity is stored as "info"; the other words are stored as given.
  const std::vector<std::pair<Value, std::string>> severities = {
      {nullptr, "info"}, {"success", "success"}, {"warning", "warning"}, {"error", "error"}, {"info", "info"},
  };
  for (const auto& [given, stored] : severities) {
    ASSERT_FALSE(call("vimo_notify", {{"title", "t"}, {"severity", given}}).is_error);
    EXPECT_EQ(last_event()["severity"], stored) << given.dump();
  }
  expect("vimo_notify", {{"body", "b"}}, "vimo_notify: missing `title`", true);
  expect("vimo_notify", {{"title", 3}}, "vimo_notify: `title` must be a string, not a number", true);
  // Arguments that are not an object count as none given, so the title is missing.
  expect("vimo_notify", Value::array({"t"}), "vimo_notify: missing `title`", true);
}

TEST_F(EventToolsTest, NotifyFailsWithTheSystemsMessage) {
  // With a file as the storage root, no directory can be made below it, and the system's own error
  // text must reach the caller.
  write_file(storage(), "a file where the storage root should be");
  expect("vimo_notify", {{"title", "t"}}, "Not a directory (os error 20)", true);
}

TEST_F(EventToolsTest, NotifyWritesOnlyARegularFile) {
  fs::create_directories(log_file().parent_path());
  for (const auto& c : testing::writer_kinds()) {
    SCOPED_TRACE(c.name);
    ::vimo::testing::make_file_kind(log_file(), c.kind, "old\n");
    const ToolResult r = call("vimo_notify", {{"title", "t"}});
    // An empty error marks a kind that may be written. There the old line must stay in front and
    // the event follow it, so the log is appended to and not replaced.
    if (c.error.empty()) {
      EXPECT_FALSE(r.is_error) << r.text;
      EXPECT_TRUE(read_file(log_file()).starts_with("old\n{\"actions\"")) << read_file(log_file());
    } else {
      EXPECT_EQ(r.text, c.error);
      EXPECT_TRUE(r.is_error);
    }
  }
}

// "{ts}  [{severity:<7}] {type:<28} {title}"
std::string row(const std::string& ts, const std::string& severity, const std::string& type, const std::string& title) {
  // Fills up to the width but never cuts: "info" gets three spaces to reach 7, while a longer text
  // stays whole and pushes the rest of the row to the right.
  auto pad = [](std::string s, size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); };
  return ts + "  [" + pad(severity, 7) + "] " + pad(type, 28) + " " + title;
}

// What a writer may leave at the end of the log, each followed by a notify "AFTER": its line
// starts a line of its own, so the query lists it first, and the event before the fault next.
TEST_F(EventToolsTest, NotifyAfterAFailedOrUnfinishedLineIsListed) {
  const fs::path events = log_file().parent_path();
  fs::create_directories(events);
  // A title too long for the disk or the limit below: its line is cut short.
  const auto notify_too_long = [] {
    // A title of 100,000 bytes cannot fit in the 8192 bytes that the disk and the limit allow, so
    // the write must fail.
    const ToolResult r = call("vimo_notify", {{"title", std::string(100'000, 't')}});
    return r.text + (r.is_error ? " (failure)" : "");
  };
  // Runs the same course around each fault and returns a string instead of checking anything
  // itself: a failed expectation inside a child process would not reach this one. The first 11
  // characters of a notify reply are kept, which drops the changing id.
  const auto before_fault_room_after = [&](const std::function<std::string()>& fault,
                                           const std::function<void()>& give_room) {
    std::string report = call("vimo_notify", {{"title", "BEFORE"}}).text.substr(0, 11);
    report += "|" + fault();
    give_room();
    report += "|" + call("vimo_notify", {{"title", "AFTER"}}).text.substr(0, 11);
    return report + "|" + masked(call("vimo_events_query", {{"limit", 2}}).text);
  };
  const struct {
    const char* name;
    // An empty result means that the case could not run here, which is different from a wrong
    // report.
    std::function<std::optional<std::string>()> run;
    std::string fault;
  } cases[] = {
      {"a full disk, then room",
       [&] {
         // The disk grows from 8 KiB to 1 MiB between the fault and the last notify, so the second
         // event has room.
         return ::vimo::testing::on_small_disk(events, 8192, [&](::vimo::testing::SmallDisk& disk) {
           return before_fault_room_after(notify_too_long, [&] { disk.resize(1 << 20); });
         });
       },
       Error::os_text(ENOSPC) + " (failure)"},
      {"a file size limit, then none",
       [&] {
         // A file size limit holds for a whole process, so it is set in a child and leaves the
         // test program alone.
         return ::vimo::testing::in_child([&] {
           ::vimo::testing::limit_file_size(8192);
           return before_fault_room_after(notify_too_long, [] { ::vimo::testing::limit_file_size(RLIM_INFINITY); });
         });
       },
       Error::os_text(EFBIG) + " (failure)"},
      {"another writer's line without its line feed",
       [&] {
         return before_fault_room_after(
             [&] {
               // Puts the log back with half a line added. An event written straight after it
               // would share its line, could not be parsed and would be missing from the query.
               write_file(log_file(), read_file(log_file()) + "{\"type\":\"half");
               return std::string("half a line");
             },
             [] {});
       },
       "half a line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a log, so the events found at the end are its own.
    fs::remove_all(log_file());
    const std::optional<std::string> report = c.run();
    if (!report) {
      std::cout << "skipped, no mount namespace here: " << c.name << "\n";
      continue;
    }
    // With a limit of 2 both whole events are listed, newest first, so the broken line between
    // them does not use up a place.
    EXPECT_EQ(*report, "published: |" + c.fault + "|published: |" + row("<ts>", "info", "user.broadcast", "AFTER") +
                           "\n" + row("<ts>", "info", "user.broadcast", "BEFORE"));
  }
}

TEST_F(EventToolsTest, QueryWithoutALogOrWithBlankLines) {
  // A log that does not exist and one without any event give different texts, so a caller can tell
  // them apart.
  expect("vimo_events_query", Value::object(), "(no events yet \u2014 vimo has not published anything to this log)");
  write_file(log_file(), "\n  \n\t\n");
  expect("vimo_events_query", Value::object(), "(no matching events)");
}

// A line that is not UTF-8 is skipped like one that is not JSON, wherever it stands.
TEST_F(EventToolsTest, QuerySkipsLinesThatAreNotUtf8) {
  write_file(log_file(), "ok \xff\n");
  expect("vimo_events_query", Value::object(), "(no matching events)");
  // The first line has a lead byte followed by a quote instead of a continuation byte, and the
  // second an invalid byte before an otherwise good object. The third holds a proper two-byte
  // letter and must come through.
  write_file(log_file(),
             "{\"type\":\"oldest\",\"title\":\"\xC3\"}\n"
             "\xFF{\"type\":\"bad\"}\n"
             "{\"type\":\"t\",\"title\":\"caf\xC3\xA9\"}\n");
  expect("vimo_events_query", Value::object(), row("-", "info", "t", "caf\u00e9"));
  // Asked for by its type, the broken line is still not found, so it was dropped and not merely
  // shown differently.
  expect("vimo_events_query", {{"type", "oldest"}}, "(no matching events)");
}

// Each query ends, and a log that cannot be read is the failure it is, as for every reader.
TEST_F(EventToolsTest, QueryOfALogThatIsNoRegularFileFails) {
  fs::create_directories(log_file().parent_path());
  // The reply must be flagged as an error: an unreadable log may not look like one that has no
  // events yet.
  for (const auto& c : ::vimo::testing::non_regular_kinds()) {
    SCOPED_TRACE(c.name);
    ::vimo::testing::make_file_kind(log_file(), c.kind);
    expect("vimo_events_query", Value::object(), c.error, true);
  }
}

// The bytes this process has read so far, by the kernel's account.
uint64_t bytes_read_so_far() {
  // The rchar counter covers what read calls returned, from the page cache as well as from disk,
  // for this process only. That suits a query made in this process.
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);)
    if (line.starts_with("rchar:")) return std::stoull(line.substr(6));
  return 0;
}

// A log whose newest piece has no line feed and is longer than any file read whole: the
// piece is skipped like a line that is not JSON, and the events before it are listed, the
// piece read once on the way (backwards, a block at a time), not again for each block.
TEST_F(EventToolsTest, QueryPassesOverAnEndlessLastLine) {
  fs::create_directories(log_file().parent_path());
  ::vimo::testing::make_file_kind(log_file(), ::vimo::testing::FileKind::OverTheBound,
                                  "{\"type\":\"before\",\"title\":\"kept\"}\n");
  const uint64_t before = bytes_read_so_far();
  expect("vimo_events_query", Value::object(), row("-", "info", "before", "kept"));
  const uint64_t read = bytes_read_so_far() - before;
  // One pass costs about the size of the file, and 1 MiB is allowed for the rest. Starting the
  // piece again for each block would cost many times as much.
  EXPECT_LT(read, fs::file_size(log_file()) + (uint64_t{1} << 20)) << "bytes read for one query";
  // Sparse: 256 MiB of NUL bytes cost no disk.
  ASSERT_EQ(::truncate(log_file().c_str(), off_t{256} << 20), 0);
  // The piece without a line feed has grown, and the event before it must still be found.
  expect("vimo_events_query", Value::object(), row("-", "info", "before", "kept"));
}

// The peak resident size of a process, from the kernel's account.
size_t peak_resident_bytes(pid_t pid) {
  // VmHWM is a high-water mark given in kB, so memory that was taken and released again still
  // counts. It is turned into bytes here.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return size_t(std::stoull(line.substr(6))) * 1024;
  return 0;
}

// The server itself over a log whose last piece is 256 MiB without a line feed: its peak
// resident size grows by a few blocks, not by the piece.
TEST_F(EventToolsTest, ServerPassesOverAnEndlessLastLineInLittleMemory) {
  write_file(log_file(), "{\"type\":\"before\",\"title\":\"kept\"}\n");
  // Extends the file by 256 MiB without writing, so the first event is followed by one huge piece
  // of NUL bytes.
  ASSERT_EQ(::truncate(log_file().c_str(), off_t(fs::file_size(log_file()) + (size_t{256} << 20))), 0);
  testing::McpProcess server(testing::mcp_env(root()), work());
  // These requests come first so that memory taken for start-up and the tool list is part of the
  // idle figure and is not charged to the query.
  server.request({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", Value::object()}});
  server.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  const size_t idle = peak_resident_bytes(server.pid());
  // Zero would mean that the figure could not be read, and the difference below would say nothing.
  ASSERT_GT(idle, 0u);
  EXPECT_EQ(server.call_tool("vimo_events_query").text, row("-", "info", "before", "kept"));
  // Holding the piece would add 256 MiB, far above the 16 MiB allowed here.
  EXPECT_LT(peak_resident_bytes(server.pid()) - idle, size_t{16} << 20);
}

// The pieces between line feeds, the last first, whatever the block size.
TEST(BackwardLinesTest, VisitsEveryPieceFromTheLast) {
  // The texts cover empty pieces at the start, middle and end, carriage returns, which stay part
  // of their piece, and pieces longer than the smaller blocks.
  const std::vector<std::string> texts = {
      "", "\n", "a", "a\n", "\n\n", "a\nb", "ab\ncd\n", "\n\nx\n\n", "one\r\ntwo\r\n",
      std::string(300, 'L') + "\nshort\n" + std::string(129, 'M'), "x\n" + std::string(1000, 'y') + "\n\nz",
  };
  for (const std::string& text : texts) {
    // A plain forward split gives the expected answer, each piece put in front of the earlier
    // ones: "a\nb" gives "a", then "b", "a". There is one piece more than there are line feeds, so
    // an empty text has one empty piece and "a\n" has "" before "a".
    std::vector<std::string> expected;
    for (size_t start = 0;;) {
      const size_t lf = text.find('\n', start);
      // As a count, npos means up to the end of the text, which takes the last piece whole.
      expected.insert(expected.begin(), text.substr(start, lf == std::string::npos ? lf : lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    const int fd = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    // What is appended after the start is not visited.
    ASSERT_EQ(::write(fd, "later\n", 6), 6);
    for (const size_t block : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), tools::BackwardLines::kBlock}) {
      // The reader gets the length of the text, not that of the file, and so starts in front of
      // the 6 bytes appended above.
      tools::BackwardLines lines(fd, text.size(), block);
      std::vector<std::string> got;
      while (const auto piece = lines.next()) got.emplace_back(*piece);
      EXPECT_EQ(got, expected) << ::testing::PrintToString(text) << " in blocks of " << block;
      // Once finished, another call must still give nothing.
      EXPECT_FALSE(lines.next());
    }
    ::close(fd);
  }
}


// A piece longer than the bound is passed over wherever it stands, without being held: at
// most the bound and a block are in memory at any time.
TEST(BackwardLinesTest, PassesOverPiecesLongerThanTheBound) {
  const size_t bound = 100;
  // One piece is well over the bound and the other exactly on it. A piece of 100 bytes is kept and
  // one of 101 is dropped, so the bound itself is allowed.
  const std::string long_piece(250, 'L'), at_bound(100, 'B');
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a\n" + long_piece + "\nb", {"b", "a"}},
      {long_piece, {}},
      {long_piece + "\nz\n", {"", "z"}},
      {"\n" + long_piece, {""}},
      {"x\n" + at_bound + "\n" + long_piece + "\n" + long_piece, {at_bound, "x"}},
      {std::string(101, 'c') + "\n" + at_bound, {at_bound}},
  };
  for (const auto& c : cases) {
    const int fd = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_EQ(::write(fd, c.text.data(), c.text.size()), ssize_t(c.text.size()));
    // The blocks go from a single byte, where the bound is passed gradually, to 1000, which takes
    // each of these texts in one read.
    for (const size_t block : {size_t(1), size_t(7), size_t(64), size_t(1000)}) {
      tools::BackwardLines lines(fd, c.text.size(), block, bound);
      std::vector<std::string> got;
      while (const auto piece = lines.next()) got.emplace_back(*piece);
      // A dropped piece leaves no empty one in its place, so a text that is just one long piece
      // gives an empty list.
      EXPECT_EQ(got, c.pieces) << ::testing::PrintToString(c.text) << " in blocks of " << block;
    }
    ::close(fd);
  }
}

// The real bound over a sparse 256 MiB log without a line feed: what is held stays within a
// few blocks instead of growing to the bound or the whole piece.
TEST(BackwardLinesTest, HoldsNoMoreThanTheBoundOfALongLine) {
  const int fd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_EQ(::write(fd, "first\n", 6), 6);
  // The 6 bytes of "first\n" and 256 MiB of NUL bytes that stay sparse.
  const uint64_t size = 6 + (uint64_t{256} << 20);
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
  // Block size and bound are left at their defaults, so this covers what a caller gets without
  // choosing.
  tools::BackwardLines lines(fd, size);
  std::vector<std::string> got;
  while (const auto piece = lines.next()) got.emplace_back(*piece);
  EXPECT_EQ(got, std::vector<std::string>{"first"});
  // Checked at the end, which is enough because the reader reports its peak and not what it holds
  // at the moment.
  EXPECT_LE(lines.peak_held(), 4 * tools::BackwardLines::kBlock);
  ::close(fd);
}

TEST_F(EventToolsTest, QueryListsNewestFirstWithFilters) {
  // Besides good events the log has a blank line, text that is not JSON, an event without a time,
  // an array, a severity that is a number, and a last line cut off inside a string. The blank, the
  // text and the cut line are skipped.
  write_file(log_file(),
             "{\"ts\":\"2025-12-31T23:59:59Z\",\"type\":\"user.broadcast\",\"severity\":\"warning\",\"title\":\"old\"}\n"
             "\n"
             "not json\n"
             "{\"type\":\"app.started\",\"title\":\"no ts\",\"extra\":{\"k\":1}}\n"
             "[1, 2]\n"
             "{\"ts\":\"2026-01-01T02:00:00+02:00\",\"type\":\"user.broadcast\",\"title\":\"at since\",\"severity\":5}\n"
             "{\"ts\":\"2026-01-02T00:00:00Z\",\"type\":\"a-type-of-thirty-characters-xy\",\"severity\":\"error\","
             "\"title\":\"long\"}\n"
             "{\"ts\":\"2026-01-03T00:00:00Z\",\"type\":\"user.broadcast\",\"title\":\"half");
  // Written out by hand because the type has 30 characters and overflows its column of 28.
  const std::string l_long = "2026-01-02T00:00:00Z  [error  ] a-type-of-thirty-characters-xy long";
  // The number stored as severity is shown as "info", like a missing one.
  const std::string l_since = row("2026-01-01T02:00:00+02:00", "info", "user.broadcast", "at since");
  // An array is valid JSON, so it is listed, with dashes for the time and type it lacks and an
  // empty title.
  const std::string l_array = row("-", "info", "-", "");
  const std::string l_no_ts = row("-", "info", "app.started", "no ts");
  const std::string l_old = row("2025-12-31T23:59:59Z", "warning", "user.broadcast", "old");
  const std::string all = l_long + "\n" + l_since + "\n" + l_array + "\n" + l_no_ts + "\n" + l_old;
  struct Case {
    Value arguments;
    std::string text;
  };
  // The limit counts matches, not lines read. Types must match in full, so "user" finds nothing.
  // The severity filter looks at the stored value: rows that merely show "info" by default do not
  // match it. 02:00 at +02:00 is midnight UTC, so a `since` of midnight keeps that event and one a
  // millisecond later drops it. Events without a time pass any `since`.
  const std::vector<Case> cases = {
      {Value::object(), all},
      {{{"limit", 2}}, l_long + "\n" + l_since},
      {{{"limit", 1}}, l_long},
      {{{"limit", 500}}, all},
      {{{"type", "user.broadcast"}}, l_since + "\n" + l_old},
      {{{"type", "user.broadcast"}, {"limit", 1}}, l_since},
      {{{"type", "user"}}, "(no matching events)"},
      {{{"severity", "warning"}}, l_old},
      {{{"severity", "info"}}, "(no matching events)"},
      {{{"since", "2026-01-01T00:00:00Z"}}, l_long + "\n" + l_since + "\n" + l_array + "\n" + l_no_ts},
      {{{"since", "2026-01-01T00:00:00.001Z"}}, l_long + "\n" + l_array + "\n" + l_no_ts},
      {{{"since", nullptr}, {"type", nullptr}, {"severity", nullptr}}, all},
  };
  // The log is read from its end in blocks: every block size gives the same answers, with
  // lines split across blocks.
  for (const auto& c : cases) {
    expect("vimo_events_query", c.arguments, c.text);
    // Calls the file query directly, because the tool itself has no argument for the block size.
    for (const size_t block : {size_t(1), size_t(2), size_t(5), size_t(64), size_t(100)})
      EXPECT_EQ(tools::events_query_file(c.arguments, block), c.text) << c.arguments.dump() << " in blocks of " << block;
  }
}

// A real vimod for the profile "p" in a short temporary root, stopped at the end.
class RuntimeEventToolsTest : public EventToolsTest {
 protected:
  void SetUp() override {
    EventToolsTest::SetUp();
    // Set before the daemon is spawned, since it is handed the environment as it stands then. The
    // tools in this process read the same variables and so reach the same daemon.
    env_.set("VIMO_RUNTIME_ROOT", (root() / "rt").string());
    env_.set("VIMO_RUNTIME_SOCKET_DIR", (root() / "s").string());
    env_.set("VIMO_PROFILE", "p");
    vimo::testing::RunOptions o;
    o.sink = vimo::testing::StdoutSink::Inherit;
    o.collect_stderr = false;
    // Sends both output streams to a file, from which the failure message below can quote. The
    // path is captured by value, so the function does not depend on the fixture.
    o.in_child = [log = root() / "vimod.log"] {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    };
    daemon_ = vimo::testing::spawn({(vimo::testing::bin_dir() / "vimod").string(), "--profile", "p"},
                                   vimo::testing::current_env(), o)
                  .pid;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The process exists before it can answer, so it is polled every 10 ms for up to 30 seconds.
    while (!ready()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "vimod did not start: " << read_file(root() / "vimod.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    // With no daemon started the id is still -1, and kill and waitpid would take that to mean many
    // processes, not one.
    if (daemon_ <= 0) return;
    // A failed request is ignored, because the loop below ends the process in either case.
    try {
      runtime::client::RuntimeClient::create("p").call("daemon.shutdown", Value::object());
    } catch (const std::exception&) {
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A result of 0 means still running. After 10 seconds the daemon is killed and then waited
    // for, so it does not remain as a zombie.
    while (::waitpid(daemon_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Any exception counts as not ready yet, and a new client is made on each try.
  static bool ready() {
    try {
      runtime::client::RuntimeClient::create("p").call("runtime.status", Value::object());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Asks the daemon directly, around the tools under test, so their output can be compared with
  // what is really stored.
  static Value events() {
    const auto resp = runtime::client::RuntimeClient::create("p").call("events.list", {{"limit", 500}});
    return resp.data->at("events");
  }

  vimo::testing::ScopedEnv env_;
  pid_t daemon_ = -1;
};

TEST_F(RuntimeEventToolsTest, NotifyPublishesThroughTheDaemon) {
  const ToolResult r = call("vimo_notify", {{"title", "Deploy"}, {"body", "b"}, {"severity", "warning"}});
  ASSERT_FALSE(r.is_error) << r.text;
  ASSERT_TRUE(r.text.starts_with("published runtime event: ")) << r.text;
  // "published runtime event: " is 25 characters long, and the id after it is a number here, not a
  // UUID.
  const int64_t id = std::stoll(r.text.substr(25));
  EXPECT_GT(id, 0);
  const Value list = events();
  // Looked up by id, since the daemon may list events of its own as well.
  const auto it = std::find_if(list.begin(), list.end(), [&](const Value& e) { return e["id"] == id; });
  ASSERT_NE(it, list.end()) << list.dump();
  EXPECT_EQ((*it)["kind"], "user.broadcast");
  // The title is stored twice: as the event's message and, beside the other arguments, in its
  // payload.
  EXPECT_EQ((*it)["message"], "Deploy");
  EXPECT_EQ((*it)["payload"],
            (Value{{"title", "Deploy"}, {"body", "b"}, {"severity", "warning"}, {"source", "runtime"}}));
  // A published event goes to the daemon alone, with no copy in the log file.
  EXPECT_FALSE(fs::exists(log_file()));
  expect("vimo_notify", Value::object(), "vimo_notify: missing `title`", true);
}

TEST_F(RuntimeEventToolsTest, QueryFormatsTheDaemonsEventsWithAKindPrefix) {
  ASSERT_FALSE(call("vimo_notify", {{"title", "Deploy"}}).is_error);
  const Value list = events();
  // The daemon lists the newest event last, the reverse of the order in which the log file is
  // queried.
  const Value& mine = list.back();
  // "user.broadcast" has 14 characters and is filled up to 28; the missing subject is a dash
  // filled up to 12.
  const std::string line = mine["created_at"].get<std::string>() + "  user.broadcast" + std::string(14, ' ') + " -" +
                           std::string(11, ' ') + " Deploy";
  struct Case {
    Value arguments;
    std::string text;
  };
  // Here type and kind are prefixes, unlike the full match on the log file, and they are
  // case-sensitive. If both are given, type wins: the kind "zzz" alone would match nothing.
  const std::vector<Case> cases = {
      {{{"type", "user"}}, line},
      {{{"type", "user.broadcast"}, {"limit", 3}}, line},
      {{{"kind", "user.b"}}, line},
      {{{"type", "user."}, {"kind", "zzz"}}, line},
      {{{"type", "session"}}, "(no matching runtime events)"},
      {{{"type", "User"}}, "(no matching runtime events)"},
  };
  for (const auto& c : cases) expect("vimo_events_query", c.arguments, c.text);
  // No filter: every event the daemon lists, in its order.
  const ToolResult all = call("vimo_events_query", {{"type", nullptr}});
  // Rows are joined without a final line feed, so there is one row more than there are line feeds.
  EXPECT_EQ(std::count(all.text.begin(), all.text.end(), '\n') + 1, ptrdiff_t(list.size())) << all.text;
  EXPECT_TRUE(all.text.ends_with(line)) << all.text;
}

// Reply shapes the real daemon never sends, from the recording stand-in.
class ScriptedRuntimeEventToolsTest : public EventToolsTest {
 protected:
  void start(const Value& script) {
    const fs::path script_file = root() / "script.json";
    write_file(script_file, script.dump());
    env_.set("VIMO_RUNTIME_SOCKET", (root() / "s" / "fake.sock").string());
    // Found beside the test program itself, so the current directory does not matter.
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "fake-vimod").string();
    daemon_.emplace(std::vector<std::string>{program, "--socket", (root() / "s" / "fake.sock").string(), "--log",
                                             (root() / "requests.log").string(), "--script", script_file.string()});
    // A call made before this line appears could find nobody listening.
    ASSERT_TRUE(daemon_->wait_for_line("vimod listening"));
  }
  std::string requests() const { return read_file(root() / "requests.log"); }

  vimo::testing::ScopedEnv env_;
  std::optional<vimo::testing::BackgroundProcess> daemon_;
};

TEST_F(ScriptedRuntimeEventToolsTest, OddRepliesAndRefusals) {
  // Each request kind has a list of replies that are used in turn, so the calls below must match
  // them in number and order: three notifies and two lists.
  start({{"events.notify", Value::array({Value{{"data", {{"id", "7"}}}}, Value{{"data", {{"id", 18446744073709551615ull}}}},
                                         Value{{"error", {{"code", "runtime_error"}, {"message", "title is blank"}}}}})},
         {"events.list",
          Value::array({Value{{"data", {{"events", Value::array({Value{{"kind", 5}, {"message", "no kind"}},
                                                                 "not a record",
                                                                 Value{{"created_at", "t1"},
                                                                       {"kind", "session.spawned"},
                                                                       {"subject_id", "a-subject-longer-than-12"},
                                                                       {"message", 3}}})}}}},
                        Value{{"data", {{"events", "not an array"}}}}})}});
  // The reply's id is the text "7", not a number, and is shown as 0. In the next reply the id is
  // the largest unsigned 64-bit number, too big for a signed one, and gives 0 as well.
  expect("vimo_notify", {{"title", "t"}}, "published runtime event: 0");
  expect("vimo_notify", {{"title", "t"}}, "published runtime event: 0");
  expect("vimo_notify", {{"title", "t"}},
         "CLI runtime A2A request failed: server error [runtime_error]: title is blank", true);
  // Fields of the wrong type are treated as missing: a dash for kind and subject, nothing for the
  // message. A record that is not an object still gets its row, and the subject of 24 characters
  // overflows its column of 12 uncut.
  expect("vimo_events_query", {{"limit", 500}},
         "-  -                            -            no kind\n"
         "-  -                            -            \n"
         "t1  session.spawned              a-subject-longer-than-12 ");
  // The second reply has a text where the list of events should be, which reads as no events and
  // not as a failure.
  expect("vimo_events_query", {{"type", "session"}, {"limit", 1}}, "(no matching runtime events)");
  EXPECT_NE(requests().find("{\"kind\":\"events.list\",\"payload\":{\"limit\":500}}"), std::string::npos) << requests();
  // The request carries the limit but not the type, so the prefix is applied to the events that
  // come back, after the limit has taken effect.
  EXPECT_NE(requests().find("{\"kind\":\"events.list\",\"payload\":{\"limit\":1}}"), std::string::npos) << requests();
  // The defaults for body and severity are filled in before sending, so the daemon gets all three
  // fields.
  EXPECT_NE(requests().find("{\"kind\":\"events.notify\",\"payload\":{\"body\":\"\",\"severity\":\"info\","
                            "\"title\":\"t\"}}"),
            std::string::npos)
      << requests();
  EXPECT_FALSE(fs::exists(log_file()));
}

}  // namespace
}  // namespace vimo::mcp
