// Round trips per second of "runtime.status" from 1 and from 8 concurrent clients against a
// real vimod, next to a bare single-threaded Unix-socket echo server with the same framing.
// The ratio of the two is the daemon's overhead per request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_daemon.hpp"
#include "ratio_reporter.hpp"
#include "dispatch.hpp"
#include "state.hpp"
#include "vimo/runtime/protocol.hpp"

namespace {

namespace fs = std::filesystem;
namespace protocol = vimo::runtime::protocol;
using vimo::bench::round_trip;

const std::string kStatusRequest = vimo::bench::request("runtime.status");

// The baseline: accept, read one frame, write it back, close; one thread, like the daemon.
struct EchoServer {
  // The socket path is built from root, so root must stay declared before it.
  fs::path root = vimo::bench::make_temp_root();
  fs::path socket = root / "echo.sock";
  int listener = -1;
  std::thread thread;

  EchoServer() {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns: the kernel queues it until the loop accepts it.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, SOMAXCONN) != 0)
      std::abort();
    thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is the loop's only way out, and the destructor relies on it to end the
        // thread.
        if (fd < 0) return;
        try {
          // The frame is read in full before anything is written. If either step throws, the
          // connection is closed without a full reply, the client's round trip fails, and the loop
          // goes on with the next client.
          protocol::write_frame(fd, protocol::read_frame(fd));
        } catch (const std::exception&) {
        }
        ::close(fd);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // The shutdown above makes a blocked accept4 return with an error. Closing the descriptor
    // alone would not wake it on Linux, and this join could wait for ever.
    thread.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// One daemon serves all benchmarks and client threads. As a static it is stopped only after main
// has returned.
vimo::bench::Daemon& daemon_instance() {
  static vimo::bench::Daemon d;
  return d;
}
EchoServer& echo_instance() {
  static EchoServer e;
  return e;
}

// Runs once in each client thread, and the library adds up the threads' item counts. After
// SkipWithError the loop has to be left by hand, hence the break.
void run_round_trips(benchmark::State& state, const fs::path& socket) {
  for (auto _ : state) {
    if (!round_trip(socket, kStatusRequest)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DaemonStatus(benchmark::State& state) { run_round_trips(state, daemon_instance().socket); }
void BM_BareEcho(benchmark::State& state) { run_round_trips(state, echo_instance().socket); }

// The request alone, without the socket: version check, reconciliation, the two store reads.
void BM_StatusInProcess(benchmark::State& state) {
  const fs::path root = vimo::bench::make_temp_root();
  vimo::runtime::profile::ProfilePaths paths;
  paths.profile = "bench";
  paths.db = root / "runtime.sqlite";
  paths.socket = root / "bench.sock";
  const auto runtime = vimo::runtime::daemon::RuntimeState::open(paths);
  // The request is built anew each time because handle_request consumes it, so building it is part
  // of the figure.
  for (auto _ : state) {
    protocol::RuntimeRequest req{"r", 1, "runtime.status", nullptr};
    benchmark::DoNotOptimize(protocol::encode_response(vimo::runtime::daemon::handle_request(*runtime, std::move(req), {})));
  }
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_StatusInProcess);
// Real time is needed because the work is done in another process, which the client's CPU time
// does not show. It also adds "/real_time" to the names that main compares.
BENCHMARK(BM_DaemonStatus)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareEcho)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Both servers start here so that no benchmark times their start-up. The daemon comes first:
  // starting it changes the environment and forks, which is best done before the echo thread
  // exists.
  daemon_instance();
  echo_instance();
  benchmark::Initialize(&argc, argv);
  vimo::bench::RatioReporter reporter(
      {{"BM_DaemonStatus/real_time/threads:1", "BM_BareEcho/real_time/threads:1", 2.0},
       {"BM_DaemonStatus/real_time/threads:8", "BM_BareEcho/real_time/threads:8", 2.0}},
      {});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
