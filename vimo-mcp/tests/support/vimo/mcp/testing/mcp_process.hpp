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
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vimo/json.hpp"

namespace vimo::mcp::testing {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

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

inline std::vector<std::string> env_strings(const Env& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Starts vimo-mcp on the given descriptors (closed in the parent afterwards).
inline pid_t spawn(int in, int out, int err, const Env& env, const fs::path& cwd) {
  auto strings = env_strings(env);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string program = mcp_binary().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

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

struct McpRun {
  int status = -1;  // exit status, -1 when killed
  std::string out;
  std::string err;
};

// Runs vimo-mcp with `input` as its whole standard input, until it exits.
inline McpRun run_mcp(const std::string& input, const Env& env, const fs::path& cwd = {}) {
  const int in = ::memfd_create("mcp-in", MFD_CLOEXEC);
  const int out = ::memfd_create("mcp-out", MFD_CLOEXEC);
  const int err = ::memfd_create("mcp-err", MFD_CLOEXEC);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("memfd_create failed");
  if (::write(in, input.data(), input.size()) != ssize_t(input.size())) throw std::runtime_error("write failed");
  ::lseek(in, 0, SEEK_SET);
  const pid_t pid = detail::spawn(in, out, err, env, cwd);
  McpRun r;
  r.status = detail::wait_exit(pid);
  r.out = detail::read_all(out);
  r.err = detail::read_all(err);
  ::close(in);
  ::close(out);
  ::close(err);
  return r;
}

// A live server over pipes: send a line, read the response line. Ends the server on
// destruction (closing its input, then killing it if it does not exit).
class McpProcess {
 public:
  explicit McpProcess(const Env& env, const fs::path& cwd = {}) {
    // A server that died must fail the test, not kill it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    err_ = ::memfd_create("mcp-err", MFD_CLOEXEC);
    pid_ = detail::spawn(in[0], out[1], err_, env, cwd);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~McpProcess() {
    if (pid_ > 0) close_input();
    if (from_ >= 0) ::close(from_);
    if (err_ >= 0) ::close(err_);
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  void send(const std::string& line) {
    const std::string data = line + "\n";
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

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int err_ = -1;
  std::string pending_;
  int next_id_ = 0;
};

}  // namespace vimo::mcp::testing
