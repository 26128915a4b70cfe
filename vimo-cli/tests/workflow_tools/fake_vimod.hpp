#pragma once
// The recording fake-vimod on a socket in a temporary directory, with the environment that
// sends the workflow tools to it (VIMO_RUNTIME_SOCKET forces the runtime path).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "tool_run.hpp"
#include "vimo/json.hpp"
#include "vimo/testing/background_process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::cli::workflow_tools::testing {

namespace fs = std::filesystem;

inline fs::path tests_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

class FakeVimod {
 public:
  explicit FakeVimod(const fs::path& dir, const json::Value& script = json::Value::object()) : dir_(dir) {
    std::ofstream(dir_ / "script.json") << json::compact(script);
    process_ = std::make_unique<vimo::testing::BackgroundProcess>(std::vector<std::string>{
        (tests_dir() / "fake-vimod").string(), "--socket", socket().string(), "--log", log().string(), "--script",
        (dir_ / "script.json").string()});
    EXPECT_TRUE(process_->wait_for_line("vimod listening"));
  }

  fs::path socket() const { return dir_ / "s" / "fake.sock"; }
  fs::path log() const { return dir_ / "requests.log"; }

  // The environment of a tool that should reach this stand-in and nothing else.
  EnvChanges env() const {
    return {{"VIMO_RUNTIME_SOCKET", socket().string()},
            {"VIMO_RUNTIME_ROOT", (dir_ / "root").string()},
            {"VIMO_STORAGE_DEFAULT_ROOT", (dir_ / "store").string()},
            {"VIMO_PROFILE", std::nullopt},
            {"VIMO_RUNTIME_ID", std::nullopt}};
  }

  // The logged requests other than the client's readiness probes, each as
  // {"kind":…,"payload":…}; the log is emptied.
  std::vector<std::string> take_requests() {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (json::parse(line).at("kind") != "runtime.status") out.push_back(line);
    }
    in.close();
    fs::remove(log());
    return out;
  }

 private:
  fs::path dir_;
  std::unique_ptr<vimo::testing::BackgroundProcess> process_;
};

}  // namespace vimo::cli::workflow_tools::testing
