#pragma once
// Scoped environment variables and temporary directories for the settings tests.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "vimo/testing/scoped_env.hpp"

namespace vimo::settings::testing {

using vimo::testing::ScopedEnv;

class TempDir : public vimo::testing::TempDir {
 public:
  TempDir() : vimo::testing::TempDir("vst") {}
};

// Changes the working directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace vimo::settings::testing
