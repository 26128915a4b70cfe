// Output recording under pressure: a store that other writers hold locked, a daemon that
// stops while output is still queued, and the size of the write-ahead log.
#include <sqlite3.h>

#include "vimo/runtime/db/sqlite.hpp"

#include "sessions/sessions_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {


// Every byte printed, in order: the stored text is `printed`, followed at most by the line end
// a shell hung up while it starts its last command may write on its way out.
bool stored_whole(const std::string& stored, const std::string& printed) {
  return stored.starts_with(printed) && stored.find_first_not_of("\r\n", printed.size()) == std::string::npos &&
         stored.size() - printed.size() <= 2;
}

// A shell command that waits for `flag` to exist, then prints `seq 1 n`.
std::string print_after(const fs::path& flag, int n) {
  return "stty -opost; while [ ! -e '" + flag.string() + "' ]; do sleep 0.02; done; seq 1 " + std::to_string(n);
}

TEST_F(SessionsTest, ChunksThatMeetALockedStoreAreStoredOnceItFrees) {
  start_ready();
  const fs::path go = root_ / "go";
  const std::string id = spawn_shell(print_after(go, 3000))["id"];

  // Another connection holds the write lock past the recorder's busy time-out of 5 s.
  auto other = db::sqlite::Connection::open(db_path().string(), SQLITE_OPEN_READWRITE);
  // The daemon may be writing (the spawn's rows, a recorder's batch): wait for the lock.
  other.set_busy_timeout(5000);
  other.exec("BEGIN IMMEDIATE");
  std::ofstream(go) << "go";
  std::this_thread::sleep_for(db::kBusyTimeoutMs * 1ms + 600ms);
  other.exec("COMMIT");

  EXPECT_TRUE(eventually([&] { return stdout_text(id) == seq_text(3000); }, 60000ms)) << stdout_text(id).size();
}

// The recorder is kept from the store while the program prints a burst, so the burst is still
// queued when the daemon is told to stop; the daemon must let the recorder store it first.
// The burst (about 600 KB) stays well inside what a recorder stores in the daemon's drain
// time even on a loaded machine under the sanitizers.
TEST_F(SessionsTest, ShutdownStoresTheOutputStillQueued) {
  const pid_t daemon = start_ready();
  const fs::path go = root_ / "go", printed = root_ / "printed";
  constexpr int kLines = 100000;
  const std::string id =
      spawn_shell(print_after(go, kLines) + "; : > '" + printed.string() + "'; sleep 100")["id"];

  auto other = db::sqlite::Connection::open(db_path().string(), SQLITE_OPEN_READWRITE);
  other.set_busy_timeout(5000);  // as above: the daemon may be writing
  other.exec("BEGIN IMMEDIATE");
  std::ofstream(go) << "go";
  ASSERT_TRUE(eventually([&] { return fs::exists(printed); }, 60000ms));
  std::thread stopper([&] { call("daemon.shutdown"); });
  std::this_thread::sleep_for(500ms);  // the stop is now waiting for the store, like the recorder
  other.exec("COMMIT");
  stopper.join();
  EXPECT_EQ(wait_exit(daemon), 0);

  const std::string stored = stdout_text(id);
  EXPECT_TRUE(stored_whole(stored, seq_text(kLines))) << stored.size() << " of " << seq_text(kLines).size()
                                                    << " bytes stored";
  EXPECT_EQ(store().list_events(1).at(0).kind, "daemon.shutdown");
}

// A dozen sessions flood the recorder at once; once every screen shows its end mark, all their
// output has been read, and a stop must store every byte of it before the daemon exits.
TEST_F(SessionsTest, ShutdownStoresEveryByteADozenFloodingSessionsRead) {
  const pid_t daemon = start_ready();
  const fs::path go = root_ / "go";
  constexpr int kSessions = 12, kLines = 2900000;  // about 20 MB each
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i)
    ids.push_back(spawn_shell(print_after(go, kLines) + "; printf 'END%s\\n' MARK; sleep 100")["id"]);
  std::ofstream(go) << "go";
  // Heavy work on a loaded machine: the waits together stay well inside the test's cap (600 s,
  // vimo-runtime/cmake/daemon-sessions.cmake), so that a slow run fails saying which step it
  // did not finish.
  size_t shown = 0;  // sessions whose screens show their end mark, in order
  ASSERT_TRUE(eventually(
      [&] {
        while (shown < ids.size() &&
               call("session.read", {{"target", ids[shown]}})["text"].get<std::string>().find("ENDMARK") !=
                   std::string::npos)
          ++shown;
        return shown == ids.size();
      },
      300000ms))
      << shown << " of " << ids.size() << " sessions printed their end within 300 s";
  call("daemon.shutdown");
  EXPECT_EQ(wait_exit(daemon, 150000ms), 0) << log() << "\n--- err\n" << read_file(root_ / "vimod.err");

  const std::string expected = seq_text(kLines) + "ENDMARK\n";
  for (const std::string& id : ids) {
    const std::string stored = stdout_text(id);
    EXPECT_TRUE(stored_whole(stored, expected)) << stored.size() << " of " << expected.size() << " bytes stored";
  }
  EXPECT_EQ(count_of(log(), "could not store"), 0u) << log();
}

// A failure on a session's reader thread ends that session alone, recorded as failed; one on
// the recorder thread loses no output. The daemon and the other sessions go on.
TEST_F(SessionsTest, AFailingReaderOrRecorderThreadEndsNoMoreThanItsOwnSession) {
  vimod_program_ = vimo::testing::tests_dir() / "vimod-with-faults";
  const pid_t daemon = start_ready();
  const std::string other = spawn_shell("stty -opost; read line; seq 1 1000; sleep 100")["id"];

  const json::Value failing = spawn_shell("printf 'FAULT:%s\\n' reader; sleep 100");
  const std::string failing_id = failing["id"];
  EXPECT_TRUE(eventually([&] { return status_after_request(failing_id) == "failed"; }, 30000ms));
  EXPECT_TRUE(process_gone(failing["pid"].get<uint32_t>()));
  EXPECT_NE(log().find("session reader failed session_id=" + failing_id), std::string::npos) << log();

  const std::string recorded = spawn_shell("stty -opost; printf 'FAULT:%s\\n' recorder; seq 1 5000; sleep 100")["id"];
  const std::string expected = "FAULT:recorder\n" + seq_text(5000);
  EXPECT_TRUE(eventually([&] { return stdout_text(recorded) == expected; }, 60000ms)) << stdout_text(recorded);
  EXPECT_NE(log().find("output recorder failed err=made to fail"), std::string::npos) << log();

  call("session.send", {{"target", other}, {"message", "go"}});
  EXPECT_TRUE(eventually([&] { return stdout_text(other).find("1000\n") != std::string::npos; }, 30000ms));
  EXPECT_EQ(::waitpid(daemon, nullptr, WNOHANG), 0);
}

// One recorder thread takes every session in turn: sessions that print at once each keep all
// their output, in order; the thread ends with the last recording, and a session started after
// that is recorded by a new one.
TEST_F(SessionsTest, SessionsPrintingAtOnceShareOneRecorderAndKeepTheirOrder) {
  const pid_t daemon = start_ready();
  const auto threads = [&] {
    const auto tasks = fs::directory_iterator(fs::path("/proc") / std::to_string(daemon) / "task");
    return std::distance(fs::begin(tasks), fs::end(tasks));
  };
  const auto idle_threads = threads();
  const fs::path go = root_ / "go";
  constexpr int kSessions = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) ids.push_back(spawn_shell(print_after(go, 20000 + i))["id"]);
  EXPECT_EQ(threads(), idle_threads + kSessions + 1);  // a PTY reader each, one recorder for all
  std::ofstream(go) << "go";
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_TRUE(eventually([&] { return stdout_text(ids[i]) == seq_text(20000 + i); }, 60000ms)) << i;
    EXPECT_TRUE(eventually([&] { return status_after_request(ids[i]) == "done"; })) << i;
  }
  EXPECT_TRUE(eventually([&] { return threads() == idle_threads; }));

  const std::string late = spawn_shell("stty -opost; seq 1 50")["id"];
  EXPECT_TRUE(eventually([&] { return stdout_text(late) == seq_text(50); })) << stdout_text(late);
}

// Five sessions and the daemon write at once; the log never passes 64 MiB.
TEST_F(SessionsTest, WriteAheadLogStaysBoundedWhileFiveSessionsPrint) {
  start_ready();
  constexpr int kSessions = 5;
  constexpr int64_t kBytesEach = 8 << 20;
  const fs::path go = root_ / "go";
  for (int i = 0; i < kSessions; ++i)
    spawn_shell("stty -opost; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; "
                "yes 'a line of output from session " + std::to_string(i) + "' | head -c " + std::to_string(kBytesEach));

  auto reader = db::sqlite::Connection::open(db_path().string(), SQLITE_OPEN_READONLY);
  const auto stored = [&] {
    auto stmt = reader.prepare("SELECT COALESCE(SUM(LENGTH(chunk)), 0) FROM transcript_chunks WHERE stream = 'stdout'");
    return stmt.step() ? stmt.int64(0) : 0;
  };
  const fs::path wal = db_path().string() + "-wal";
  uintmax_t largest = 0;
  std::ofstream(go) << "go";
  const auto end = std::chrono::steady_clock::now() + 200s;
  for (int polls = 0; std::chrono::steady_clock::now() < end; ++polls) {
    std::error_code ec;
    largest = std::max(largest, fs::file_size(wal, ec) * !ec);
    if (polls % 50 == 0 && stored() >= kSessions * kBytesEach) break;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(stored(), kSessions * kBytesEach);
  EXPECT_LT(largest, uintmax_t(64) << 20);
  // Status requests keep working while the recorder writes.
  EXPECT_EQ(call("runtime.status")["live_sessions"].is_number(), true);
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
