// Which calls go to the daemon, and what a tool gets back from it: a stand-in daemon on a
// real socket in a temporary runtime root.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/mcp/runtime_bridge.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::mcp {
namespace {

namespace fs = std::filesystem;
using json::Value;

using vimo::testing::tests_dir;

class RuntimeBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_ID", "VIMO_STORAGE_ROOT",
                          "FAKE_VIMOD_MODE", "FAKE_VIMOD_RECORD_DIR"})
      env_.unset(v);
    env_.set("VIMO_RUNTIME_ROOT", (root_.path() / "rt").string());
    env_.set("VIMO_RUNTIME_SOCKET_DIR", (root_.path() / "s").string());
    env_.set("VIMO_STORAGE_DEFAULT_ROOT", (root_.path() / "st").string());
    env_.set("HOME", (root_.path() / "home").string());
    // vimod is not beside the test binary; with no PATH it cannot be started.
    env_.set("PATH", "/nonexistent");
  }
  // Starts the stand-in daemon for a profile and waits until it listens.
  void start_daemon(const std::string& profile) {
    daemon_ = std::make_unique<vimo::testing::BackgroundProcess>(
        std::vector<std::string>{(tests_dir() / "fake-vimod").string(), "--profile", profile});
    ASSERT_TRUE(daemon_->wait_for_line("vimod listening")) << "fake-vimod did not start";
  }

  std::string failure_of(std::string_view kind) {
    try {
      runtime_a2a_call(kind, Value::object());
    } catch (const Error& e) {
      return e.message();
    }
    return "(no failure)";
  }

  vimo::testing::TempDir root_{"vmb"};
  vimo::testing::ScopedEnv env_;
  std::unique_ptr<vimo::testing::BackgroundProcess> daemon_;
};

TEST_F(RuntimeBridgeTest, SelectionByTheFirstNonEmptyVariable) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    bool selected;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"VIMO_PROFILE", ""}, {"VIMO_RUNTIME_SOCKET", ""}, {"VIMO_RUNTIME_ID", ""}}, false},
      {{{"VIMO_PROFILE", "  "}}, true},
      {{{"VIMO_PROFILE", "work"}}, true},
      {{{"VIMO_RUNTIME_SOCKET", "/tmp/x.sock"}}, true},
      {{{"VIMO_PROFILE", ""}, {"VIMO_RUNTIME_ID", "r1"}}, true},
      {{{"VIMO_PROFILE", "\xFF"}}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    vimo::testing::ScopedEnv vars;
    for (const auto& [k, v] : cases[i].vars) vars.set(k, v);
    EXPECT_EQ(runtime::profile::runtime_profile_selected(), cases[i].selected) << "case " << i;
    if (!cases[i].selected) {
      EXPECT_EQ(runtime_a2a_call("session.list", Value::object()), std::nullopt) << "case " << i;
    }
  }
}

TEST_F(RuntimeBridgeTest, UnavailableDaemonIsAFailure) {
  env_.set("VIMO_PROFILE", "work");
  EXPECT_EQ(failure_of("session.list"),
            "CLI runtime A2A selected but unavailable: Vimo runtime is not running: could not find vimod next to "
            "the CLI or on PATH");
}

TEST_F(RuntimeBridgeTest, DataAndRefusalsFromTheDaemon) {
  // An empty VIMO_PROFILE with VIMO_RUNTIME_ID selects the runtime under the profile "cli".
  env_.set("VIMO_PROFILE", "");
  env_.set("VIMO_RUNTIME_ID", "r1");
  start_daemon("cli");
  const auto data = runtime_a2a_call("runtime.status", Value{{"x", 1}});
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["profile"], "cli");
  EXPECT_EQ((*data)["payload"], (Value{{"x", 1}}));
  EXPECT_EQ(failure_of("session.list"),
            "CLI runtime A2A request failed: server error [runtime_error]: unknown request kind session.list");
  // A reply without data is an empty object.
  EXPECT_EQ(runtime_a2a_call("daemon.shutdown", Value::object()), Value::object());
}

TEST_F(RuntimeBridgeTest, OkFalseWithoutErrorCountsAsSuccess) {
  env_.set("VIMO_PROFILE", "p");
  env_.set("FAKE_VIMOD_MODE", "ok-false-no-error");
  start_daemon("p");
  EXPECT_EQ(runtime_a2a_call("runtime.status", Value::object()), Value::object());
}

}  // namespace
}  // namespace vimo::mcp
