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

#include "vimo/runtime/daemon/state.hpp"
#include "vimo/runtime/protocol.hpp"

namespace {

namespace fs = std::filesystem;
namespace protocol = vimo::runtime::protocol;

const std::string kStatusRequest =
    protocol::encode_request({"00000000-0000-4000-8000-000000000000", 1, "runtime.status", nullptr});

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One connection, one request frame, one response frame: what every client call does.
bool round_trip(const fs::path& socket) {
  const int fd = connect_to(socket);
  if (fd < 0) return false;
  bool ok = true;
  try {
    protocol::write_frame(fd, kStatusRequest);
    benchmark::DoNotOptimize(protocol::read_frame(fd));
  } catch (const std::exception&) {
    ok = false;
  }
  ::close(fd);
  return ok;
}

fs::path make_root() {
  char tmpl[] = "/tmp/vimo-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  return tmpl;
}

// A vimod in a temporary root, started on first use and stopped at exit.
struct Daemon {
  fs::path root = make_root();
  fs::path socket = root / "s" / "bench.sock";
  pid_t pid = -1;

  Daemon() {
    ::setenv("VIMO_RUNTIME_ROOT", (root / "rt").c_str(), 1);
    ::setenv("VIMO_RUNTIME_SOCKET_DIR", (root / "s").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("VIMO_STORAGE_DEFAULT_ROOT", root.c_str(), 1);
    ::unsetenv("VIMO_RUNTIME_SOCKET");
    const char* bin_dir = std::getenv("VIMO_BIN_DIR");
    const std::string program = bin_dir ? (fs::path(bin_dir) / "vimod").string() : VIMOD_PATH;
    pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(program.c_str(), program.c_str(), "--profile", "bench", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !round_trip(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Daemon() {
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The baseline: accept, read one frame, write it back, close; one thread, like the daemon.
struct EchoServer {
  fs::path root = make_root();
  fs::path socket = root / "echo.sock";
  int listener = -1;
  std::thread thread;

  EchoServer() {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, SOMAXCONN) != 0)
      std::abort();
    thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        try {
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
    thread.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Daemon& daemon_instance() {
  static Daemon d;
  return d;
}
EchoServer& echo_instance() {
  static EchoServer e;
  return e;
}

void run_round_trips(benchmark::State& state, const fs::path& socket) {
  for (auto _ : state) {
    if (!round_trip(socket)) {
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
  const fs::path root = make_root();
  vimo::runtime::profile::ProfilePaths paths;
  paths.profile = "bench";
  paths.db = root / "runtime.sqlite";
  paths.socket = root / "bench.sock";
  const auto runtime = vimo::runtime::daemon::RuntimeState::open(paths);
  for (auto _ : state) {
    protocol::RuntimeRequest req{"r", 1, "runtime.status", nullptr};
    benchmark::DoNotOptimize(protocol::encode_response(runtime->handle_request(std::move(req), {})));
  }
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_StatusInProcess);
BENCHMARK(BM_DaemonStatus)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareEcho)->Threads(1)->Threads(8)->UseRealTime();

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  daemon_instance();
  echo_instance();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
