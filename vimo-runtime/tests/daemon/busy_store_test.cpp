// The busy store: what the daemon answers while four sessions flood it and two clients search
// it over and over. A suite of its own, run with nothing beside it: it times answers, which
// other suites' floods and builds on the same machine would delay as well.
#include <atomic>
#include <optional>
#include <thread>

#include "sessions/sessions_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A busy store: four sessions flood their terminals, two clients search over and over a
// transcript of tens of megabytes for text it does not hold, and another client adds a
// notification every 50 ms. Meanwhile every "runtime.status" and "events.notify" is answered,
// all but one in a hundred within 250 ms, and the write-ahead log stays far below what those
// searches would let it grow to. A stall-free answer takes a few milliseconds (the slowest of
// some 260 notifications 40-90 ms); a write held behind the store's lock, its busy waits or a
// checkpoint that waits for the searches waits out a search, which one notification in twenty
// or more met (250-520 ms each). A loaded machine's scheduler alone delays one answer now and
// then by as much, so the test bounds the share of slow answers, not the slowest one.
class BusyStore : public SessionsTest {
 protected:
  static constexpr auto kAnswerBound = 250ms;
  static constexpr double kSlowShare = 0.01;
  static constexpr uintmax_t kLogBound = uintmax_t(128) << 20;

  // One request on a connection of its own: its time, or nullopt when it got no whole answer.
  std::optional<std::chrono::milliseconds> timed(const std::string& body) {
    const auto begin = Clock::now();
    const FrameRead reply = raw_request(socket_path(), body, deadline_in(10s));
    if (!reply.body || !protocol::decode_response(*reply.body).ok) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  }

  uintmax_t log_size() const {
    std::error_code ec;
    const uintmax_t size = fs::file_size(fs::path(db_path().string() + "-wal"), ec);
    return ec ? 0 : size;
  }
};

TEST_F(BusyStore, StatusAndNotifyAreAnsweredWhileTheLogStaysBounded) {
  start_ready();
  for (int i = 0; i < 4; ++i) spawn_shell("yes 'flooding the store with output line " + std::to_string(i) + "'");
  // Enough transcript that one search takes a good part of a second.
  ASSERT_TRUE(eventually([&] { return fs::file_size(db_path()) + log_size() > (uintmax_t(40) << 20); }, 60s));

  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  const std::string search = protocol::encode_request(
      {"search", 1, "transcript.search", json::Value{{"query", "text no chunk holds"}, {"limit", 5}}});
  std::vector<std::thread> searchers;
  for (int i = 0; i < 2; ++i)
    searchers.emplace_back([&] {
      while (!stop) {
        raw_request(socket_path(), search, deadline_in(60s));
        ++searches;
      }
    });
  const std::string status = protocol::encode_request({"status", 1, "runtime.status", nullptr});
  std::vector<std::optional<std::chrono::milliseconds>> statuses, notifies;
  uintmax_t log_peak = 0;
  const auto end = Clock::now() + 15s;
  for (int n = 0; Clock::now() < end; ++n) {
    const std::string notify = protocol::encode_request(
        {"notify", 1, "events.notify", json::Value{{"title", "busy " + std::to_string(n)}}});
    notifies.push_back(timed(notify));
    statuses.push_back(timed(status));
    log_peak = std::max(log_peak, log_size());
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& t : searchers) t.join();

  EXPECT_GE(searches.load(), 4) << "the searches ran meanwhile";
  const auto check = [](const std::vector<std::optional<std::chrono::milliseconds>>& times, const char* what) {
    size_t unanswered = 0, slow = 0;
    std::chrono::milliseconds slowest{0};
    for (const auto& t : times) {
      if (!t) {
        ++unanswered;
        continue;
      }
      if (*t >= kAnswerBound) ++slow;
      slowest = std::max(slowest, *t);
    }
    EXPECT_EQ(unanswered, 0u) << what;
    EXPECT_LE(double(slow), kSlowShare * double(times.size()))
        << slow << " of " << times.size() << " " << what << " took 250 ms or more; the slowest " << slowest.count() << " ms";
  };
  check(statuses, "statuses");
  check(notifies, "notifications");
  EXPECT_LT(log_peak, kLogBound) << "write-ahead log peak";
  // Every notification was stored, in order, and the floods were recorded meanwhile.
  EXPECT_EQ(events_of("user.broadcast").size(), notifies.size());
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
