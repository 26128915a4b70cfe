#pragma once
// What a test leaves running in its temporary root: every process whose environment names the
// root (a daemon it started directly or through a client's auto-start, that daemon's session
// programs, a tool still running). A daemon started by a client is nobody's child, so it is
// found by its environment, not by a pid the test kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vimo::testing {

namespace leftovers_detail {

inline std::string read_proc(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A value that is the root, or a path under it, or a list (PATH) that begins with either.
inline bool names_root(std::string_view value, std::string_view root) {
  if (value.substr(0, root.size()) != root) return false;
  return value.size() == root.size() || value[root.size()] == '/' || value[root.size()] == ':';
}

inline bool environment_names(pid_t pid, std::string_view root) {
  const std::string env = read_proc(pid, "environ");
  for (size_t start = 0; start < env.size();) {
    size_t end = env.find('\0', start);
    if (end == std::string::npos) end = env.size();
    const std::string_view entry = std::string_view(env).substr(start, end - start);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && names_root(entry.substr(eq + 1), root)) return true;
    start = end + 1;
  }
  return false;
}

// Ended, though perhaps not yet reaped by its parent.
inline bool ended(pid_t pid) {
  const std::string stat = read_proc(pid, "stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  const char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

inline std::string command_line(pid_t pid) {
  std::string args = read_proc(pid, "cmdline");
  for (char& c : args)
    if (c == '\0') c = ' ';
  return "pid " + std::to_string(pid) + ": " + args;
}

}  // namespace leftovers_detail

// The live processes (other than this one) whose environment names `root`.
inline std::vector<pid_t> processes_of_root(const std::filesystem::path& root) {
  std::vector<pid_t> found;
  if (root.empty()) return found;
  const std::string text = root.string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid() || leftovers_detail::ended(pid)) continue;
    if (leftovers_detail::environment_names(pid, text)) found.push_back(pid);
  }
  return found;
}

// Ends every process of `root` (SIGKILL, again for any started meanwhile) and waits until none
// is left; the test fails, naming each, when some are still running after `limit`. Every
// fixture that makes a root calls it before removing the root.
inline void end_processes_of_root(const std::filesystem::path& root,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<pid_t> left = processes_of_root(root);
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string names;
      for (const pid_t pid : left) names += "\n  " + leftovers_detail::command_line(pid);
      ADD_FAILURE() << "processes of " << root.string() << " still running after the test:" << names;
      return;
    }
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vimo::testing
