// pty_run [--cols N] [--rows N] [--cwd DIR] [--env K=V]... [--kill-after MS] -- PROGRAM ARGS...
// Runs the program in a Session, copies its output to stdout, then prints the exit code,
// the title and the bell count.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/screen_text.hpp"
#include "vimo/core/session.hpp"
#include "vimo/error.hpp"

using namespace vimo::core;
using namespace std::chrono_literals;

namespace {

// Returns 2 so that main can end with "return usage(...)"; a program that cannot be started gives
// 1 instead.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "pty_run: %s\nusage: pty_run [--cols N] [--rows N] [--cwd DIR] [--env K=V]... "
               "[--kill-after MS] -- PROGRAM ARGS...\n",
               why.c_str());
  return 2;
}

// A write may take only part of the bytes, so the loop goes on with the rest, and it retries when
// a signal interrupts it. On another error the remaining bytes are dropped without a message.
void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long cols = 80, rows = 24;
  std::optional<std::string> cwd;
  pty::EnvPairs env;
  std::optional<unsigned long> kill_after;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    // Tested before the value is looked up, because "--" is the one argument that takes none. i is
    // left on PROGRAM.
    if (arg == "--") {
      ++i;
      break;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) return usage("missing value for " + arg);
    ++i;
    if (arg == "--cols" || arg == "--rows") {
      // The limit of 65535 is what lets the casts to uint16_t below keep the value.
      auto n = tools::parse_number(value, 65535);
      if (!n || *n == 0) return usage("bad value for " + arg);
      (arg == "--cols" ? cols : rows) = *n;
    } else if (arg == "--cwd") {
      cwd = value;
    } else if (arg == "--env") {
      std::string pair = value;
      // Split at the first "=", so A=b=c sets A to "b=c" and A= sets it to nothing; only an empty
      // name is refused.
      size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) return usage("--env wants K=V");
      env.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "--kill-after") {
      kill_after = tools::parse_number(value, 86400000);
      if (!kill_after) return usage("bad value for --kill-after");
    } else {
      return usage("unknown argument " + arg);
    }
  }
  // Also reached when "--" is the last argument or is absent altogether.
  if (i >= argc) return usage("missing PROGRAM");
  std::string program = argv[i];
  std::vector<std::string> args(argv + i + 1, argv + argc);

  // Starts true so that a program without output gets no blank line before the report. It is
  // declared before the session because the tap holds a reference to it, and locals are destroyed
  // in reverse order. It is atomic since the tap sets it while the session runs.
  std::atomic<bool> ends_with_newline{true};
  std::shared_ptr<session::Session> s;
  try {
    s = session::Session::spawn_with_output_tap(program, args, cwd, env, uint16_t(cols), uint16_t(rows),
                                                [&ends_with_newline](std::string_view chunk) {
                                                  write_stdout(chunk);
                                                  ends_with_newline.store(chunk.back() == '\n');
                                                });
  } catch (const vimo::Error& e) {
    std::fprintf(stderr, "pty_run: %s\n", e.report().c_str());
    return 1;
  }

  auto start = std::chrono::steady_clock::now();
  while (s->is_alive()) {
    // The time is checked once per 5 ms round, so the kill comes at the limit or a little later.
    // Without --kill-after the loop lasts as long as the program.
    if (kill_after && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(*kill_after)) {
      s->kill(0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // After a kill the reader records the exit code once the output ends.
  for (int waited = 0; !s->exit_code() && waited < 1000; ++waited) std::this_thread::sleep_for(5ms);

  std::string tail = ends_with_newline ? "" : "\n";
  // May still be empty: the wait above gives up after 1000 rounds of 5 ms, about 5 seconds, and
  // the report then says "unknown".
  auto code = s->exit_code();
  tail += "exit_code=" + (code ? std::to_string(*code) : std::string("unknown")) + "\n";
  tail += "title=" + s->title().value_or("") + "\n";
  tail += "bells=" + std::to_string(s->bell_count()) + "\n";
  // Goes through the same unbuffered writes as the program's output, so the report cannot overtake
  // it.
  write_stdout(tail);
  return 0;
}
