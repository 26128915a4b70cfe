// pty_drain [--cols N] [--rows N] [--sessions K] -- PROGRAM ARGS...
// The anchor for session ingest: K copies of the program, each on a pseudo-terminal of the
// given size, drained by a thread of its own in reads of the session reader's size, with
// nothing done to the bytes. Prints {"bytes": total, "seconds": wall time from the first
// fork until the last terminal closed}.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vimo/core/session.hpp"

namespace {

struct Options {
  unsigned short cols = 120;
  unsigned short rows = 40;
  int sessions = 1;
  std::vector<char*> argv;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "pty_drain: %s\nusage: pty_drain [--cols N] [--rows N] [--sessions K] -- PROGRAM ARGS...\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (i + 1 >= argc) usage("missing value");
    const int value = std::atoi(argv[++i]);
    if (value <= 0) usage("values must be positive");
    if (arg == "--cols") o.cols = static_cast<unsigned short>(value);
    else if (arg == "--rows") o.rows = static_cast<unsigned short>(value);
    else if (arg == "--sessions") o.sessions = value;
    else usage("unknown option");
  }
  if (i + 1 >= argc) usage("missing program");
  for (++i; i < argc; ++i) o.argv.push_back(argv[i]);
  o.argv.push_back(nullptr);
  return o;
}

// Forks the program on a new terminal and returns the master side.
int start(const Options& o, pid_t& pid) {
  winsize size{};
  size.ws_col = o.cols;
  size.ws_row = o.rows;
  int master = -1;
  pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) usage("forkpty failed");
  if (pid == 0) {
    ::execvp(o.argv[0], o.argv.data());
    ::_exit(127);
  }
  return master;
}

size_t drain(int master) {
  char buffer[vimo::core::session::READ_CHUNK];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program and its terminal are gone
    total += size_t(n);
  }
  ::close(master);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto begin = std::chrono::steady_clock::now();
  std::vector<size_t> bytes(size_t(o.sessions), 0);
  std::vector<pid_t> pids(size_t(o.sessions), -1);
  std::vector<std::thread> readers;
  for (int k = 0; k < o.sessions; ++k) {
    const int master = start(o, pids[size_t(k)]);
    readers.emplace_back([master, &bytes, k] { bytes[size_t(k)] = drain(master); });
  }
  for (std::thread& t : readers) t.join();
  for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  size_t total = 0;
  for (const size_t b : bytes) total += b;
  std::printf("{\"bytes\": %zu, \"seconds\": %.6f}\n", total, seconds);
  return 0;
}
