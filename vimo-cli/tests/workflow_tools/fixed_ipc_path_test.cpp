// The built programs with the desktop application announced where it really is, in
// /tmp/vimo-ipc: the control path is taken, and without the application it fails without
// trying the daemon. Where it may (as root), each test runs in a private mount namespace with
// a /tmp of its own, so nothing else on the machine sees its /tmp/vimo-ipc; otherwise it uses
// the real /tmp under the shared-/tmp lock. Either way it removes what it made.

#include "vimo/testing/private_tmp.hpp"
#include "workflow_tools/fake_desktop.hpp"

namespace vimo::cli::workflow_tools::testing {
namespace {

const fs::path kIpcBase = "/tmp/vimo-ipc";

class FixedIpcPath : public ::testing::Test {
 protected:
  void SetUp() override {
    vimo::testing::private_tmp();
    if (fs::exists(fs::symlink_status(kIpcBase))) GTEST_SKIP() << kIpcBase << " belongs to someone else";
    made_ = true;
    dir_ = std::make_unique<vimo::testing::TempDir>("vwf");
    daemon_ = std::make_unique<FakeVimod>(dir_->path(), json::Value{{"*", {{"data", {{"from", "daemon"}}}}}});
  }
  void TearDown() override {
    desktop_.reset();
    daemon_.reset();
    dir_.reset();
    std::error_code ec;
    if (made_) fs::remove_all(kIpcBase, ec);
  }

  std::unique_ptr<vimo::testing::TempDir> dir_;
  std::unique_ptr<FakeVimod> daemon_;
  std::unique_ptr<FakeDesktop> desktop_;
  bool made_ = false;
};

TEST_F(FixedIpcPath, TheRunningApplicationGetsTheRequest) {
  desktop_ = std::make_unique<FakeDesktop>(kIpcBase, dir_->path() / "desktop.log",
                                           json::Value{{"eternal.list", {{"data", {{"runs", json::Value::array()}}}}}});
  const ProgramRun run = run_tool("vimo-eternal", {"list", "--toon"}, daemon_->env());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "runs\t[]\n");
  EXPECT_EQ(desktop_->take_requests(),
            std::vector<std::string>{R"({"request_id":"<id>","kind":"eternal.list","payload":{}})"});
  EXPECT_EQ(daemon_->take_requests(), std::vector<std::string>{});
}

TEST_F(FixedIpcPath, AnAnnouncedApplicationThatIsGoneIsNotReplacedByTheDaemon) {
  fs::create_directories(kIpcBase);
  fs::permissions(kIpcBase, fs::perms::owner_all);
  std::ofstream(kIpcBase / "active-pid") << "4000000000\n";
  const ProgramRun run = run_tool("vimo-bootstrap", {"team", "--project", "web"}, daemon_->env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Vimo is not running: socket missing at /tmp/vimo-ipc-4000000000/control.sock\n");
  EXPECT_EQ(daemon_->take_requests(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vimo::cli::workflow_tools::testing
