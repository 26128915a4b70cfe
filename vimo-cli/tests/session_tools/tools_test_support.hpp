#pragma once
// The built session tools run as child processes against a real vimod in a temporary root:
// their exact stdout, stderr and status, and long-running followers read while they run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::cli::session_tools::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vimo::testing::bin_dir;
using vimo::testing::EnvChanges;

// A running tool whose stdout and stderr are collected as they come, with this process's
// environment changed; `stdout_path` sends stdout to that file instead of collecting it.
class Process : public vimo::testing::Process {
 public:
  Process(const std::vector<std::string>& argv, const EnvChanges& env, const fs::path& cwd = {},
          const fs::path& stdout_path = {})
      : vimo::testing::Process(argv, vimo::testing::current_env(env), options(cwd, stdout_path)) {}

 private:
  static vimo::testing::RunOptions options(const fs::path& cwd, const fs::path& stdout_path) {
    vimo::testing::RunOptions o;
    o.cwd = cwd;
    o.stdout_path = stdout_path;
    return o;
  }
};

using vimo::testing::ProgramRun;

// A temporary root with every path variable of the runtime pointing into it, set in this
// process (each test runs in a process of its own) and so inherited by the tools and the
// daemon they start. The daemon is stopped, and waited for, at the end.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VIMO_RUNTIME_ROOT", (root() / "rt").string());
    env_.set("VIMO_RUNTIME_SOCKET_DIR", (root() / "s").string());
    env_.set("HOME", (root() / "home").string());
    env_.set("VIMO_STORAGE_DEFAULT_ROOT", (root() / "st").string());
    env_.set("ZDOTDIR", (root() / "zdot").string());
    env_.set("NO_COLOR", "1");
    for (const char* name : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_SOCKET_PROFILE", "VIMO_RUNTIME_ID",
                             "VIMO_STORAGE_ROOT", "VIMO_SESSION_ID", "VIMO_ENGINE", "VIMO_PROJECT_ROOT",
                             "VIMO_PROJECT_NAME", "VIMO_TEAM_NAME", "VIMO_IPC_ROOT", "SPDLOG_LEVEL", "TMPDIR"})
      env_.unset(name);
    fs::create_directories(root() / "zdot");
  }

  void TearDown() override { stop_daemon(); }

  const fs::path& root() const { return dir_.path(); }
  fs::path socket_path(const std::string& profile = "cli") const { return root() / "s" / (profile + ".sock"); }
  fs::path profile_dir(const std::string& profile = "cli") const { return root() / "rt" / "profiles" / profile; }

  static std::string tool(const std::string& name) { return (bin_dir() / name).string(); }

  ProgramRun run(std::vector<std::string> argv, const EnvChanges& env = {}, const fs::path& cwd = {}) {
    argv[0] = tool(argv[0]);
    Process p(argv, env, cwd);
    const int status = p.wait();
    return {status, p.out(), p.err()};
  }

  std::unique_ptr<Process> start(std::vector<std::string> argv, const EnvChanges& env = {}) {
    argv[0] = tool(argv[0]);
    return std::make_unique<Process>(argv, env);
  }

  // One request to the profile's daemon, which must be running.
  json::Value call(std::string_view kind, json::Value payload = json::Value::object(),
                   const std::string& profile = "cli") {
    const auto response = runtime::client::RuntimeClient::create(profile).call(kind, std::move(payload));
    return response.data ? *response.data : json::Value();
  }

  // Starts the daemon through a tool, as users do.
  void start_daemon() { ASSERT_EQ(run({"vimo-list"}).status, 0); }

  // A live `cat` session with this title; its id.
  std::string spawn_cat(const std::string& title) {
    const json::Value data =
        call("session.spawn", {{"engine", "raw"}, {"command", "cat"}, {"title", title}, {"cwd", root().string()}});
    return data.at("session").at("id").get<std::string>();
  }

  // Asks the daemon to stop and waits until it has let go of its profile lock.
  void stop_daemon(const std::string& profile = "cli") {
    if (!fs::exists(socket_path(profile))) return;
    try {
      call("daemon.shutdown", json::Value::object(), profile);
    } catch (const std::exception&) {
    }
    wait_for_daemon_exit(profile);
  }

  void wait_for_daemon_exit(const std::string& profile = "cli") {
    const fs::path lock = profile_dir(profile) / "vimod.lock";
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (int i = 0; i < 1000 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) std::this_thread::sleep_for(10ms);
    ::close(fd);
  }

  vimo::testing::TempDir dir_{"vst"};
  vimo::testing::ScopedEnv env_;
};

}  // namespace vimo::cli::session_tools::testing
