#pragma once
// Runs a built program with exactly the given environment and returns its status and the
// exact bytes of its stdout and stderr.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "vimo/testing/process.hpp"

namespace vimo::cli::testing {

namespace fs = std::filesystem;

using vimo::testing::bin_dir;
using vimo::testing::tests_dir;
using vimo::testing::ProgramRun;
using Env = vimo::testing::Env;

inline ProgramRun run_tool(const std::vector<std::string>& argv, const Env& env, const fs::path& cwd = {}) {
  vimo::testing::RunOptions o;
  o.cwd = cwd;
  return vimo::testing::run_program(argv, env, o);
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

}  // namespace vimo::cli::testing
