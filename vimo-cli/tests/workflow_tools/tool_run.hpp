#pragma once
// Runs a built workflow tool as a child process with changes to this process's environment,
// capturing its standard output, standard error and exit status.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vimo/testing/process.hpp"

namespace vimo::cli::workflow_tools::testing {

namespace fs = std::filesystem;
using vimo::testing::ProgramRun;
using vimo::testing::bin_dir;
using vimo::testing::EnvChanges;

inline ProgramRun run_tool(const std::string& program, const std::vector<std::string>& args,
                        const EnvChanges& changes = {}, const fs::path& cwd = {}) {
  std::vector<std::string> argv{(bin_dir() / program).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  vimo::testing::RunOptions o;
  o.cwd = cwd;
  o.limit = std::chrono::seconds(30);
  return vimo::testing::run_program(argv, vimo::testing::current_env(changes), o);
}

}  // namespace vimo::cli::workflow_tools::testing
