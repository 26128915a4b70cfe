#pragma once
// Helpers for the client tests: scoped environment, short temporary directories under /tmp
// (socket paths must stay short), and running the test tools as child processes.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::runtime::testing {

namespace fs = std::filesystem;

class ScopedEnv : public vimo::testing::ScopedEnv {
 public:
  // Leaves only the listed variables of the runtime's own set in place.
  void clear_runtime_vars() {
    for (const char* v : {"VIMO_PROFILE", "VIMO_RUNTIME_ROOT", "VIMO_STORAGE_ROOT", "VIMO_STORAGE_DEFAULT_ROOT",
                          "VIMO_RUNTIME_SOCKET_DIR", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_SOCKET_PROFILE", "TMPDIR",
                          "HOME"})
      unset(v);
  }
};

class TempDir : public vimo::testing::TempDir {
 public:
  TempDir() : vimo::testing::TempDir("vrc") {}
};

using vimo::testing::tests_dir;
using vimo::testing::ProgramRun;

// Runs argv with exactly the given environment and working directory; `in_child` runs in the
// child before exec (to set up inherited state such as signal masks or open descriptors).
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const fs::path& cwd = {}, const std::function<void()>& in_child = {}) {
  vimo::testing::RunOptions o;
  o.cwd = cwd;
  o.in_child = in_child;
  return vimo::testing::run_program(argv, env, o);
}

}  // namespace vimo::runtime::testing
