// The daemon answers every client while large replies are built and while peers hold
// connections open without finishing a request; a daemon that does not answer is told apart
// from one that is not there.
#include <thread>

#include "daemon/never_stalls_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;

constexpr int kTailChunks = 500;
constexpr size_t kChunkBytes = 8192;
constexpr const char* kTimedOutLine = "ERROR runtime client failed err=request not complete within 10 s";

// Terminal output as a console tails it: colour sequences and line ends, which take escapes in
// JSON (8 KiB become about 16 KB), and a character of three bytes.
std::string terminal_chunk() {
  const std::string unit = "\x1b[1m\x1b[32m\xe2\x9c\x93\x1b[0m\r\n";
  std::string chunk;
  while (chunk.size() + unit.size() <= kChunkBytes) chunk += unit;
  chunk.append(kChunkBytes - chunk.size(), '.');
  return chunk;
}

// A session that takes whatever is typed, with 500 chunks of 8 KiB typed into its transcript.
std::string session_with_large_transcript(NeverStalls& t) {
  const Value spawned =
      t.call("session.spawn", {{"engine", "shell"}, {"command", "stty raw -echo; echo typed-in-raw; exec cat >/dev/null"}});
  const std::string id = spawned["session"]["id"];
  // Typed before the terminal is raw, 8 KiB would wait for a line end that never comes.
  EXPECT_TRUE(eventually([&] {
    const Value tail = t.call("transcript.tail", {{"target", id}});
    for (const Value& chunk : tail["chunks"]) {
      if (chunk["stream"] == "stdout" && chunk["chunk"].get<std::string>().find("typed-in-raw") != std::string::npos)
        return true;
    }
    return false;
  }));
  const std::string chunk = terminal_chunk();
  for (int i = 0; i < kTailChunks; ++i) t.call("session.send", {{"target", id}, {"message", chunk}, {"enter", false}});
  return id;
}

// Connections that each send `bytes` and then nothing more.
std::vector<int> stalled_connections(NeverStalls& t, int count, const std::string& bytes) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_unix(t.socket_path());
    EXPECT_GE(fd, 0);
    if (!bytes.empty()) send_all(fd, bytes);
    fds.push_back(fd);
  }
  return fds;
}

// The daemon ends every stalled connection once its request time is up, not before, and logs
// each as a failed client.
void expect_closed_after_request_time(NeverStalls& t, const std::vector<int>& fds,
                                      std::chrono::steady_clock::time_point connected) {
  const auto closed = closed_by_peer(fds, 40s);
  const auto took = std::chrono::steady_clock::now() - connected;
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), std::ptrdiff_t(fds.size()));
  EXPECT_GE(took, 10s);
  EXPECT_EQ(t.log_count(kTimedOutLine, fds.size()), fds.size());
  for (const int fd : fds) ::close(fd);
}

std::vector<StallRow> rows() {
  return {
      {"FourConsolesTailEightMegabytes",
       [](NeverStalls& t) -> OutcomeCheck {
         const std::string id = session_with_large_transcript(t);
         auto sizes = std::make_shared<std::vector<std::pair<size_t, size_t>>>();
         auto mutex = std::make_shared<std::mutex>();
         auto tailers = std::make_shared<std::vector<std::thread>>();
         for (int k = 0; k < 4; ++k) {
           tailers->emplace_back([&t, id, sizes, mutex] {
             for (int round = 0; round < 5; ++round) {
               const Value data = t.call("transcript.tail", {{"target", id}, {"limit", kTailChunks}});
               std::lock_guard lock(*mutex);
               sizes->emplace_back(data["chunks"].size(), json::compact(data).size());
             }
           });
         }
         return [sizes, tailers] {
           for (auto& tailer : *tailers) tailer.join();
           ASSERT_EQ(sizes->size(), 20u);
           for (const auto& [chunks, bytes] : *sizes) {
             EXPECT_EQ(chunks, size_t(kTailChunks));
             EXPECT_GT(bytes, size_t(7) << 20);
           }
         };
       }},
      {"HundredStalledFramesOf16MiB",
       [](NeverStalls& t) -> OutcomeCheck {
         const auto connected = std::chrono::steady_clock::now();
         const auto fds = stalled_connections(t, 100, std::string("\x01\x00\x00\x00{", 5));
         return [&t, fds, connected] {
           // Each buffer holds what arrived, not the 16 MiB announced (1.6 GiB for all).
           EXPECT_LT(t.daemon_rss_kib(), size_t(100) << 10);
           expect_closed_after_request_time(t, fds, connected);
         };
       }},
      {"ThreeHundredSilentConnections",
       [](NeverStalls& t) -> OutcomeCheck {
         const auto connected = std::chrono::steady_clock::now();
         const auto fds = stalled_connections(t, 300, "");
         return [&t, fds, connected] { expect_closed_after_request_time(t, fds, connected); };
       }},
  };
}

TEST_P(NeverStalls, StatusIsAnsweredMeanwhile) { run_row(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, NeverStalls, ::testing::ValuesIn(rows()), row_name);

// An event stream is never ended by the request time: once its request is read, it stays.
class RequestTime : public DaemonTest {};

TEST_F(RequestTime, EventStreamOutlivesIt) {
  start_ready();
  const int fd = connect_unix(socket_path());
  ASSERT_GE(fd, 0);
  send_all(fd, frame(R"({"request_id":"s","kind":"events.stream","payload":{"poll_ms":100}})"));
  std::this_thread::sleep_for(11s);
  call("events.notify", {{"title", "late"}});
  const auto body = read_one_frame(fd, 10s);
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find("late"), std::string::npos);
  ::close(fd);
}

// A stopped daemon accepts connections into its queue and answers none: the client says so
// within its one time-out and starts no second daemon.
class NotAnswering : public DaemonTest {};

TEST_F(NotAnswering, IsSaidOnceAndNoSecondDaemonStarts) {
  const pid_t pid = start_ready();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto begin = std::chrono::steady_clock::now();
  vimo::testing::RunOptions options;
  options.limit = 60s;
  const auto run = vimo::testing::run_program({(vimo::testing::bin_dir() / "vimo").string(), "list"},
                                              vimo::testing::current_env({{"VIMO_PROFILE", kProfile}}), options);
  const auto took = std::chrono::steady_clock::now() - begin;
  ::kill(pid, SIGCONT);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("Vimo runtime is not running: the daemon at " + socket_path().string() + " does not answer"),
            std::string::npos)
      << run.err;
  // Once the 15 s time-out, not a probe's time-out and then a start's wait behind it.
  EXPECT_LT(took, 25s);
  // A started daemon would have opened the profile's log.
  EXPECT_FALSE(fs::exists(root_ / "rt" / "profiles" / kProfile / "logs" / "vimod.log"));
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
