// The one writer behind every program's output. Standard output is line-buffered by hand
// (rather than through stdio or iostreams, which swallow write errors) so that a failed
// write is always seen, reported and turned into a failing exit status.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "vimo/cli/output.hpp"
#include "vimo/io.hpp"

namespace vimo::cli::output {

namespace {

std::string& pending() {
  static std::string buffer;
  return buffer;
}

bool g_exit_hook_installed = false;
bool g_exiting = false;

// Writes all of text; on failure returns the error's text.
bool write_fd(int fd, std::string_view text, std::string& why) {
  try {
    io::write_all(fd, text);
    return true;
  } catch (const io::IoError& e) {
    why = e.message();
    return false;
  }
}

[[noreturn]] void fail_printing(std::string_view stream, const std::string& why) {
  pending().clear();
  const std::string line = "failed printing to " + std::string(stream) + ": " + why + "\n";
  std::string ignored;
  write_fd(STDERR_FILENO, line, ignored);
  // Inside the exit-time flush, exit() must not be called again.
  if (g_exiting) ::_exit(kWriteFailureStatus);
  std::exit(kWriteFailureStatus);
}

void write_stdout_now(std::string_view text) {
  std::string why;
  if (!write_fd(STDOUT_FILENO, text, why)) fail_printing("stdout", why);
}

void flush_at_exit() {
  g_exiting = true;
  flush_stdout();
}

void install_exit_hook() {
  if (g_exit_hook_installed) return;
  g_exit_hook_installed = true;
  std::atexit(flush_at_exit);
}

}  // namespace

void start_program() {
  io::ignore_write_signals();
  install_exit_hook();
}

void write_stdout(std::string_view text) {
  install_exit_hook();
  std::string& buffer = pending();
  const size_t last_lf = text.rfind('\n');
  if (last_lf == std::string_view::npos) {
    buffer.append(text);
    return;
  }
  const std::string_view complete = text.substr(0, last_lf + 1);
  if (buffer.empty()) {
    write_stdout_now(complete);
  } else {
    buffer.append(complete);
    const std::string lines = std::move(buffer);
    buffer.clear();
    write_stdout_now(lines);
  }
  buffer.assign(text.substr(last_lf + 1));
}

void flush_stdout() {
  std::string& buffer = pending();
  if (buffer.empty()) return;
  const std::string rest = std::move(buffer);
  buffer.clear();
  write_stdout_now(rest);
}

void write_stderr(std::string_view text) {
  flush_stdout();
  std::string why;
  if (!write_fd(STDERR_FILENO, text, why)) fail_printing("stderr", why);
}

int print_error(const vimo::Error& error) {
  write_stderr("Error: " + error.report() + "\n");
  return 1;
}

}  // namespace vimo::cli::output
