/*
 * Gives each test its own IPC tree in a temporary directory, with the inbox already made and no
 * registry until a test writes one. Tests reach the code under test through paths() and look at
 * the outcome with inbox() and read_file().
 */
#pragma once
// A temporary IPC tree for the library's suites, and small file helpers.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vimo/ipc/paths.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::ipc::testing {

namespace fs = std::filesystem;

class IpcTree {
 public:
  IpcTree() { fs::create_directories(paths_.inbox_dir()); }
  const IpcPaths& paths() const { return paths_; }
  void write(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void registry(const std::string& content) const { write(paths_.registry_file(), content); }
  // Names in the inbox, sorted.
  std::vector<std::string> inbox() const {
    std::vector<std::string> names;
    // Directory order is unspecified, hence the sort. Dot-named files are listed too, so a
    // leftover temporary file would show.
    for (const auto& e : fs::directory_iterator(paths_.inbox_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  vimo::testing::TempDir dir_{"vipc"};
  // Must stay declared after dir_, whose path it is built from.
  IpcPaths paths_{dir_.path() / "vimo-ipc"};
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vimo::ipc::testing
