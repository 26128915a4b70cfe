#pragma once
// Runs the built vimo-mcp for the tests: once over a whole input (run_mcp), or as a live
// server answering one line at a time (McpProcess). The server gets exactly the environment
// given, usually mcp_env(root): every place it may write lies under a temporary root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/testing/process.hpp"

namespace vimo::mcp::testing {

namespace fs = std::filesystem;
using vimo::testing::Env;

inline fs::path mcp_binary() {
  const char* dir = ::getenv("VIMO_BIN_DIR");
  return fs::path(dir ? dir : "build/bin") / "vimo-mcp";
}

// File mode (no runtime variable set), with home, storage and runtime places under root.
inline Env mcp_env(const fs::path& root) {
  const char* path = ::getenv("PATH");
  return Env{{"PATH", path ? path : "/usr/bin:/bin"},
             {"HOME", (root / "home").string()},
             {"TMPDIR", (root / "tmp").string()},
             {"VIMO_STORAGE_DEFAULT_ROOT", (root / "storage").string()},
             {"VIMO_RUNTIME_ROOT", (root / "runtime").string()},
             {"VIMO_RUNTIME_SOCKET_DIR", (root / "s").string()}};
}

namespace detail {

inline std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// The exit status, or -1 when killed; kills the child when it has not ended within `limit`.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace detail

using vimo::testing::ProgramRun;

// Runs vimo-mcp with `input` as its whole standard input, until it exits (killed after 20 s).
inline ProgramRun run_mcp(const std::string& input, const Env& env, const fs::path& cwd = {}) {
  vimo::testing::RunOptions o;
  o.input = input;
  o.cwd = cwd;
  o.limit = std::chrono::seconds(20);
  return vimo::testing::run_program({mcp_binary().string()}, env, o);
}

// A live server over pipes: send a line, read the response line. Ends the server on
// destruction (closing its input, then killing it if it does not exit). `before_exec` runs in
// the child before the server starts (to set a limit, say).
class McpProcess {
 public:
  explicit McpProcess(const Env& env, const fs::path& cwd = {}, std::function<void()> before_exec = {}) {
    // A server that died must fail the test, not kill it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    err_ = ::memfd_create("mcp-err", MFD_CLOEXEC);
    vimo::testing::RunOptions o;
    o.cwd = cwd;
    o.stdin_fd = in[0];
    o.collect_stderr = false;
    o.in_child = [err = err_, before_exec = std::move(before_exec)] {
      ::dup2(err, STDERR_FILENO);
      if (before_exec) before_exec();
    };
    const vimo::testing::Child child = vimo::testing::spawn({mcp_binary().string()}, env, o);
    ::close(in[0]);
    if (child.pid < 0) throw std::runtime_error("vimo-mcp could not start");
    pid_ = child.pid;
    to_ = in[1];
    from_ = child.out;
  }
  ~McpProcess() {
    if (pid_ > 0) close_input();
    if (from_ >= 0) ::close(from_);
    if (err_ >= 0) ::close(err_);
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  void send(const std::string& line) { send_bytes(line + "\n"); }

  // Exactly these bytes, a line feed only where they hold one.
  void send_bytes(std::string_view data) {
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("vimo-mcp stopped reading");
      rest.remove_prefix(size_t(n));
    }
  }

  // The next output line without its line feed; nullopt when none comes within `limit`
  // (or the server ended).
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const size_t lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, size_t(n));
    }
  }

  // Sends a request and returns its response, parsed.
  json::Value request(const json::Value& message) {
    send(json::compact(message));
    const auto line = read_line();
    if (!line) throw std::runtime_error("vimo-mcp gave no response; stderr: " + stderr_text());
    return json::parse(*line);
  }

  struct ToolCall {
    std::string text;
    bool is_error = false;
  };
  // "tools/call" of one tool; the text and isError of its result.
  ToolCall call_tool(const std::string& name, const json::Value& arguments = json::Value::object()) {
    const json::Value reply = request(
        {{"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", "tools/call"},
         {"params", {{"name", name}, {"arguments", arguments}}}});
    const json::Value& result = reply.at("result");
    return ToolCall{result.at("content").at(0).at("text").get<std::string>(), result.at("isError").get<bool>()};
  }

  // Ends the input and waits for the exit status.
  int close_input() {
    if (to_ >= 0) {
      ::close(to_);
      to_ = -1;
    }
    const int status = detail::wait_exit(pid_);
    pid_ = -1;
    return status;
  }

  std::string stderr_text() const { return detail::read_all(err_); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int err_ = -1;
  std::string pending_;
  int next_id_ = 0;
};

}  // namespace vimo::mcp::testing
