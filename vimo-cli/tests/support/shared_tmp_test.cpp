// The fixed places in the shared /tmp, used as programs use them. Where it may (as root), each
// test runs in a private mount namespace with a /tmp of its own, so nothing else on the
// machine sees its /tmp/vimo-ipc; otherwise it uses the real /tmp under the shared-/tmp
// resource lock. Either way it leaves alone what it did not create and removes what it made.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "vimo/testing/private_tmp.hpp"
#include "vimo/cli/control_client.hpp"
#include "vimo/cli/projects_index.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

// Creates `dir` for the test's scope and removes it afterwards; skips when it already exists.
class OwnedTmpDir {
 public:
  explicit OwnedTmpDir(fs::path dir) : dir_(std::move(dir)) {
    created_ = !fs::exists(fs::symlink_status(dir_)) && ::mkdir(dir_.c_str(), 0700) == 0;
  }
  ~OwnedTmpDir() {
    std::error_code ec;
    if (created_) fs::remove_all(dir_, ec);
  }
  bool created() const { return created_; }

 private:
  fs::path dir_;
  bool created_ = false;
};

class SharedTmp : public ::testing::Test {
 protected:
  void SetUp() override { vimo::testing::private_tmp(); }
};

TEST_F(SharedTmp, CallReachesTheApplicationAtTheFixedPlaces) {
  OwnedTmpDir ipc(std::string(vimo::cli::control_client::kIpcBase));
  if (!ipc.created()) GTEST_SKIP() << "/tmp/vimo-ipc exists already; it is not this test's to use";
  vimo::testing::TempDir scratch("vst");
  std::ofstream(scratch.path() / "script.json") << R"({"system.status": {"data": {"vault_path": "/v"}}})";
  {
    vimo::testing::BackgroundProcess desktop({(fs::read_symlink("/proc/self/exe").parent_path() / "fake-desktop").string(),
                                              "--ipc-dir", "/tmp/vimo-ipc", "--log", (scratch.path() / "log").string(),
                                              "--script", (scratch.path() / "script.json").string()});
    ASSERT_TRUE(desktop.wait_for_line("fake-desktop listening"));
    const auto reply = vimo::cli::control_client::call("system.status", vimo::json::Value::object());
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.data, vimo::json::Value({{"vault_path", "/v"}}));
    const std::string socket_dir = "/tmp/vimo-ipc-" + std::to_string(desktop.pid());
    EXPECT_TRUE(fs::exists(socket_dir + "/control.sock"));
    EXPECT_EQ(desktop.stop(), 0);
    EXPECT_FALSE(fs::exists(socket_dir));
    EXPECT_FALSE(fs::exists("/tmp/vimo-ipc/active-pid"));
  }
}

TEST_F(SharedTmp, FallbackIndexIsReadOnlyWhenItIsOursAlone) {
  vimo::testing::ScopedEnv env;
  env.unset("HOME");
  env.unset("VIMO_STORAGE_DEFAULT_ROOT");
  OwnedTmpDir fallback(std::string(vimo::cli::disk::kFallbackIndexDir));
  if (!fallback.created()) GTEST_SKIP() << "/tmp/vimo-cli-fallback exists already; it is not this test's to use";
  const std::string file = "/tmp/vimo-cli-fallback/projects.json";
  std::ofstream(file) << R"([{"id":"1","name":"Alpha","rootPath":"/a","createdAt":"t"}])";
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(vimo::cli::disk::resolve_project("alpha")->root_path, "/a");
  ::chmod(file.c_str(), 0666);
  EXPECT_TRUE(vimo::cli::disk::read_projects_index().empty());
  ::chmod(file.c_str(), 0644);
  ::chmod("/tmp/vimo-cli-fallback", 0777);
  EXPECT_TRUE(vimo::cli::disk::read_projects_index().empty());
  ::chmod("/tmp/vimo-cli-fallback", 0700);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(vimo::cli::disk::read_projects_index().empty());
  }
}

}  // namespace
