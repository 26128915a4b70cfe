/*
 * Runs a program from a test with an environment built from scratch, and reads or writes the files
 * around it. run_tool prepares argv and envp first, then gives run_captured a child body that does
 * no more than change directory and call execve. bin_dir and tests_dir find executables from the
 * location of the running test binary, so no working directory is assumed.
 */
#pragma once
// Runs a built program with exactly the given environment and returns its status and the
// exact bytes of its stdout and stderr.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture.hpp"

namespace vimo::cli::board_tools::testing {

namespace fs = std::filesystem;

inline fs::path bin_dir() {
  if (const char* d = ::getenv("VIMO_BIN_DIR")) return d;
  // Without the override, a test at /b/tests/t gives /b/bin.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}
inline fs::path tests_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

using ToolRun = vimo::cli::testing::Captured;
using Env = std::map<std::string, std::string>;

inline ToolRun run_tool(const std::vector<std::string>& argv, const Env& env, const fs::path& cwd = {}) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Pointers are taken once env_strings is complete, because a growing vector could move its
  // strings.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  return vimo::cli::testing::run_captured([&] {
    // Status 126 means chdir failed, 127 that execve returned.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  });
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace vimo::cli::board_tools::testing
