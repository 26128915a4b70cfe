#pragma once
// The fixture of the file-backed tool suites: a temporary root holding the storage root and a
// project (with its .vimo directory), the working directory inside the project, and no
// runtime variable set, so every tool works on files under the root. Each test runs in a
// process of its own, so the working directory and the environment are the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/mcp/tools.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::mcp::testing {

// What an appending tool may find at its file, and the failure it must give (none: the regular
// file is appended to). No case may wait: a FIFO without a reader would hold the open for ever.
inline std::vector<vimo::testing::RefusedKind> writer_kinds() {
  std::vector<vimo::testing::RefusedKind> kinds = {{vimo::testing::FileKind::Regular, "regular", ""}};
  for (auto& kind : vimo::testing::non_regular_kinds()) kinds.push_back(std::move(kind));
  return kinds;
}

class ToolFilesTest : public ::testing::Test {
 public:
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // Every whole-second UTC time in the text becomes "<ts>".
  static std::string masked(const std::string& text) {
    static const std::regex ts(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    return std::regex_replace(text, ts, "<ts>");
  }

 protected:
  void SetUp() override {
    for (const char* v : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_ID"}) env_.unset(v);
    env_.set("HOME", (root() / "home").string());
    env_.set("VIMO_STORAGE_DEFAULT_ROOT", storage().string());
    std::filesystem::create_directories(project() / ".vimo");
    std::filesystem::create_directories(work());
    enter(work());
  }

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path storage() const { return root() / "storage"; }
  std::filesystem::path project() const { return root() / "proj"; }
  std::filesystem::path work() const { return project() / "src" / "deep"; }

  static void enter(const std::filesystem::path& dir) { ASSERT_EQ(::chdir(dir.c_str()), 0) << dir; }

  static ToolResult call(std::string_view tool, const json::Value& arguments) { return call_tool(tool, arguments); }

 private:
  vimo::testing::TempDir root_{"vmt"};
  vimo::testing::ScopedEnv env_;
};

}  // namespace vimo::mcp::testing
