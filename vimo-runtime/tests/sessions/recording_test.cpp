// Output recording under pressure: a store that other writers hold locked, a daemon that
// stops while output is still queued, and the size of the write-ahead log.
#include <sqlite3.h>

#include "vimo/runtime/db/sqlite.hpp"

#include "sessions_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

// `seq 1 n` as the program writes it with the terminal's output processing off.
std::string seq_text(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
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
  other.exec("BEGIN IMMEDIATE");
  std::ofstream(go) << "go";
  std::this_thread::sleep_for(db::kBusyTimeoutMs * 1ms + 600ms);
  other.exec("COMMIT");

  EXPECT_TRUE(eventually([&] { return stdout_text(id) == seq_text(3000); }, 10000ms)) << stdout_text(id).size();
}

// The recorder is kept from the store while the program prints a burst, so the burst is still
// queued when the daemon is told to stop; the daemon must let the recorder store it first.
TEST_F(SessionsTest, ShutdownStoresTheOutputStillQueued) {
  const pid_t daemon = start_ready();
  const fs::path go = root_ / "go", printed = root_ / "printed";
  constexpr int kLines = 500000;
  const std::string id =
      spawn_shell(print_after(go, kLines) + "; : > '" + printed.string() + "'; sleep 100")["id"];

  auto other = db::sqlite::Connection::open(db_path().string(), SQLITE_OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  std::ofstream(go) << "go";
  ASSERT_TRUE(eventually([&] { return fs::exists(printed); }, 20000ms));
  std::thread stopper([&] { call("daemon.shutdown"); });
  std::this_thread::sleep_for(500ms);  // the stop is now waiting for the store, like the recorder
  other.exec("COMMIT");
  stopper.join();
  EXPECT_EQ(wait_exit(daemon), 0);

  const std::string stored = stdout_text(id);
  EXPECT_TRUE(stored == seq_text(kLines)) << stored.size() << " of " << seq_text(kLines).size() << " bytes stored";
  EXPECT_EQ(store().list_events(1).at(0).kind, "daemon.shutdown");
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
