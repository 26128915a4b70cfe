// The built vimo-system on the desktop application's fixed places in /tmp. Where it may (as
// root) the test gets a /tmp of its own in a private mount namespace; otherwise it uses the
// real /tmp under the shared-/tmp resource locks, and only when /tmp/vimo-ipc is not there yet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/tool_run.hpp"
#include "vimo/json.hpp"
#include "vimo/testing/private_tmp.hpp"
#include "vimo/testing/process.hpp"

namespace vimo::cli::desktop_tools::testing {

using namespace vimo::cli::testing;

namespace {

using namespace std::chrono_literals;

const fs::path kIpc = "/tmp/vimo-ipc";

TEST(SystemFixedPathTest, NotRunningThenServedByTheStandIn) {
  vimo::testing::private_tmp();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(kIpc, ec))) GTEST_SKIP() << kIpc << " is in use";
  const std::string tool = (bin_dir() / "vimo-system").string();
  const Env env = {{"PATH", "/usr/bin:/bin"}};
  ProgramRun r = run_tool({tool, "status"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Vimo is not running: could not read /tmp/vimo-ipc/active-pid: No such file or directory (os error 2)\n");

  char tmpl[] = "/tmp/vsf-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path scratch = tmpl;
  write_file(scratch / "script.json", R"({"system.status":{"data":{"vault_exists":false,"vault_path":"/v","x":1}}})");
  auto desktop = std::make_unique<vimo::testing::BackgroundProcess>(std::vector<std::string>{
      (tests_dir() / "fake-desktop").string(), "--ipc-dir", kIpc.string(), "--log", (scratch / "log").string(),
      "--script", (scratch / "script.json").string()});
  ASSERT_TRUE(desktop->wait_for_line("fake-desktop listening"));
  r = run_tool({tool, "vault", "--toon"}, env);
  desktop.reset();
  fs::remove_all(kIpc, ec);
  fs::remove_all(scratch, ec);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vault_exists\tfalse\nvault_path\t/v\n");
}

}  // namespace
}  // namespace vimo::cli::desktop_tools::testing
