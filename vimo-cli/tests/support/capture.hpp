#pragma once
// Runs a piece of printing code in a forked child whose stdout and stderr are pipes (or a
// file the test chooses), and returns the exact bytes and the exit status. The child's
// output goes through the real file descriptors, so write failures are real ones.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "vimo/cli/output.hpp"

namespace vimo::cli::testing {

struct Captured {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

enum class StdoutSink { Pipe, ClosedPipe, DevFull };

inline Captured run_captured(const std::function<void()>& body, StdoutSink sink = StdoutSink::Pipe) {
  int out_pipe[2], err_pipe[2], sync_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0 || ::pipe(sync_pipe) != 0) return {};
  std::fflush(nullptr);  // nothing of the parent's stdio may be flushed again by the child
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (sink == StdoutSink::DevFull) {
      const int full = ::open("/dev/full", O_WRONLY);
      ::dup2(full, STDOUT_FILENO);
    } else {
      ::dup2(out_pipe[1], STDOUT_FILENO);
    }
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    // Wait until the parent has closed the read end of a pipe that is to be closed.
    ::close(sync_pipe[1]);
    char ready;
    (void)::read(sync_pipe[0], &ready, 1);
    ::close(sync_pipe[0]);
    output::start_program();
    body();
    output::flush_stdout();
    ::_exit(0);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (sink == StdoutSink::ClosedPipe) ::close(out_pipe[0]);
  ::close(sync_pipe[0]);
  (void)::write(sync_pipe[1], "x", 1);
  ::close(sync_pipe[1]);
  Captured c;
  pollfd fds[2] = {{sink == StdoutSink::ClosedPipe ? -1 : out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* dest[2] = {&c.out, &c.err};
  int open_count = sink == StdoutSink::ClosedPipe ? 1 : 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        dest[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return c;
}

}  // namespace vimo::cli::testing
