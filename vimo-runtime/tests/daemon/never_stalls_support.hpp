#pragma once
// A table of slow things run against a real daemon: each row starts its slow thing, another
// client's "runtime.status" must then be answered within a bound far from any stall, and the
// row's own check looks at how the slow thing ended.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "daemon/daemon_test_support.hpp"

namespace vimo::runtime::daemon::testing {

class NeverStalls;

// The check of a row's outcome, made after the status answers; it may wait for the outcome.
using OutcomeCheck = std::function<void()>;

struct StallRow {
  std::string name;
  // Sets the slow thing going against the fixture's daemon (threads, connections) and returns
  // the check of its outcome, which also ends what it started.
  std::function<OutcomeCheck(NeverStalls&)> start;
};

// The status bound: far above a stall-free answer (well under a millisecond idle) and far below
// the stalls the rows would cause (seconds).
inline constexpr auto kStatusBound = std::chrono::milliseconds(1000);

class NeverStalls : public DaemonTest, public ::testing::WithParamInterface<StallRow> {
 public:
  // What the rows use of the daemon fixture.
  using DaemonTest::call;
  using DaemonTest::log;
  using DaemonTest::log_count;
  using DaemonTest::root_;
  using DaemonTest::socket_path;

 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    daemon_pid_ = start_ready();
  }

  // A "runtime.status" over its own connection, and how long it took.
 public:
  std::chrono::milliseconds timed_status() {
    const auto begin = std::chrono::steady_clock::now();
    call("runtime.status");
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  }

  // The daemon's resident memory in KiB, from /proc.
  size_t daemon_rss_kib() const {
    std::istringstream status(read_file("/proc/" + std::to_string(daemon_pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
  }

 protected:
  // Runs the row: its slow thing, statuses from another client while it runs, its outcome.
  void run_row(const StallRow& row) {
    const OutcomeCheck check = row.start(*this);
    for (int i = 0; i < 5; ++i) EXPECT_LT(timed_status(), kStatusBound) << row.name << ", status " << i;
    check();
  }

  pid_t daemon_pid_ = -1;
};

inline std::string row_name(const ::testing::TestParamInfo<StallRow>& info) { return info.param.name; }
inline void PrintTo(const StallRow& row, std::ostream* os) { *os << row.name; }

// Descriptors that the daemon must close: each is read until its end, all at once.
inline std::vector<bool> closed_by_peer(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  std::vector<bool> closed(fds.size(), false);
  const auto end = std::chrono::steady_clock::now() + limit;
  size_t open = fds.size();
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> polls;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      polls.push_back({fds[i], POLLIN, 0});
      index.push_back(i);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (::poll(polls.data(), polls.size(), int(std::max<int64_t>(left.count(), 0))) <= 0) break;
    for (size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      char buf[4096];
      if (::read(polls[k].fd, buf, sizeof buf) <= 0) {
        closed[index[k]] = true;
        --open;
      }
    }
  }
  return closed;
}

}  // namespace vimo::runtime::daemon::testing
