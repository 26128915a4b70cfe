#pragma once
// The recording fake-vimod on the socket of profile "cli" in a temporary socket directory,
// with the environment that sends the workflow tools' runtime path to it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "vimo/json.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "workflow_tools/tool_run.hpp"

namespace vimo::cli::workflow_tools::testing {

namespace fs = std::filesystem;

using vimo::testing::tests_dir;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FakeVimod {
 public:
  explicit FakeVimod(const fs::path& dir, const json::Value& script = json::Value::object()) : dir_(dir) {
    std::ofstream(dir_ / "script.json") << json::compact(script);
    process_ = std::make_unique<vimo::testing::BackgroundProcess>(std::vector<std::string>{
        (tests_dir() / "fake-vimod").string(), "--socket", socket().string(), "--log", log().string(), "--script",
        (dir_ / "script.json").string()});
    EXPECT_TRUE(process_->wait_for_line("vimod listening"));
  }

  fs::path socket() const { return dir_ / "s" / "cli.sock"; }
  fs::path log() const { return dir_ / "requests.log"; }

  // The environment of a tool whose runtime path reaches this stand-in; no variable forces
  // that path, so the desktop application's pid file decides.
  EnvChanges env() const {
    return {{"VIMO_RUNTIME_SOCKET_DIR", socket().parent_path().string()},
            {"VIMO_RUNTIME_ROOT", (dir_ / "root").string()},
            {"VIMO_STORAGE_DEFAULT_ROOT", store().string()},
            {"VIMO_RUNTIME_SOCKET", std::nullopt},
            {"VIMO_PROFILE", std::nullopt},
            {"VIMO_RUNTIME_ID", std::nullopt}};
  }
  // The same with the runtime path forced.
  EnvChanges forced_env() const {
    EnvChanges env = this->env();
    env["VIMO_RUNTIME_ID"] = "forced";
    return env;
  }
  // The storage root, where the projects index lies.
  fs::path store() const { return dir_ / "store"; }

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
