// The tree's places, and the check that keeps places planted by other users out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "vimo/ipc/outbound.hpp"
#include "vimo/ipc/registry.hpp"

namespace vimo::ipc {
namespace {

namespace fs = std::filesystem;

// Stands for another user; giving files to it needs root, so the cases that use it are skipped
// otherwise.
constexpr uid_t kOtherUid = 54321;

TEST(PathsTest, ThePlacesOfTheTree) {
  // Only joins paths, so nothing under /tmp is touched here.
  const IpcPaths p = IpcPaths::stable();
  EXPECT_EQ(p.root, "/tmp/vimo-ipc");
  EXPECT_EQ(p.registry_file(), "/tmp/vimo-ipc/registry.json");
  EXPECT_EQ(p.session_log("ab-cd"), "/tmp/vimo-ipc/sessions/ab-cd/log");
  EXPECT_EQ(p.inbox_dir(), "/tmp/vimo-ipc/a2a-inbox");
  EXPECT_EQ(p.message_file("ab"), "/tmp/vimo-ipc/a2a-inbox/ab.msg");
  EXPECT_EQ(p.temporary_message_file("ab"), "/tmp/vimo-ipc/a2a-inbox/.ab.msg.tmp");
}

// One valid entry, so a read gives one entry when the tree is accepted and none when it is
// refused.
const std::string kRegistry =
    R"([{"sessionID":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","name":"a","engine":"e","gridLabel":"[1, 1]","status":"s"}])";

// False both when the write succeeds and when it fails with another kind of error, so only
// InboxMissing satisfies the callers.
bool inbox_counts_as_missing(const IpcPaths& paths) {
  try {
    write_external_message(paths, ExternalMessage{});
    return false;
  } catch (const OutboundError& e) {
    return e.kind() == OutboundError::Kind::InboxMissing;
  }
}

// What another user may have made: each place counts as absent, never as the application's.
TEST(PathsTest, PlacesOfOtherUsersOrWritableByOthersCountAsAbsent) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const IpcPaths&)> plant;
  };
  // lchown acts on the path itself, without following a link. ASSERT_EQ inside a lambda leaves
  // only the lambda, not the test.
  const auto chown_other = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOtherUid, kOtherUid), 0); };
  const std::vector<Case> cases = {
      {"root of another uid", true, [&](const IpcPaths& p) { chown_other(p.root); }},
      {"registry of another uid", true, [&](const IpcPaths& p) { chown_other(p.registry_file()); }},
      {"root writable by all", false, [](const IpcPaths& p) { ::chmod(p.root.c_str(), 0777); }},
      {"registry writable by the group", false, [](const IpcPaths& p) { ::chmod(p.registry_file().c_str(), 0664); }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    testing::IpcTree tree;
    // The modes are then set explicitly, because a umask such as 002 would leave group-writable
    // places that fail the check before anything is planted.
    tree.registry(kRegistry);
    ::chmod(tree.paths().root.c_str(), 0700);
    ::chmod(tree.paths().registry_file().c_str(), 0600);
    // The baseline: without it, an empty result after planting could come from a tree that was
    // never accepted.
    ASSERT_EQ(read_entries(tree.paths()).size(), 1u) << c.name;
    c.plant(tree.paths());
    EXPECT_TRUE(read_entries(tree.paths()).empty()) << c.name;
  }
  // The inbox itself gets the same two treatments: false gives it to another user, which needs
  // root, and true opens it to writing by all.
  for (const bool writable : {false, true}) {
    if (!writable && ::geteuid() != 0) continue;
    testing::IpcTree tree;
    ::chmod(tree.paths().root.c_str(), 0700);
    const fs::path inbox = tree.paths().inbox_dir();
    if (writable) ::chmod(inbox.c_str(), 0777);
    else ASSERT_EQ(::chown(inbox.c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_TRUE(inbox_counts_as_missing(tree.paths())) << "writable " << writable;
    // The refusal must come before any write, so not even a temporary file may be in the inbox.
    EXPECT_TRUE(fs::is_empty(inbox));
  }
}

TEST(PathsTest, ALinkCountsOnlyWhenItsOwnerIsTrusted) {
  testing::IpcTree tree;
  tree.write(tree.paths().root / "real-registry", kRegistry);
  ::chmod((tree.paths().root / "real-registry").c_str(), 0600);
  ::chmod(tree.paths().root.c_str(), 0700);
  // The link and its target both belong to the running user here, so the registry is read through
  // the link.
  fs::create_symlink(tree.paths().root / "real-registry", tree.paths().registry_file());
  EXPECT_EQ(read_entries(tree.paths()).size(), 1u);
  if (::geteuid() != 0) return;
  // Changes the owner of the link alone. The target keeps its owner and mode, so the empty result
  // can only come from who owns the link.
  ASSERT_EQ(::lchown(tree.paths().registry_file().c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_TRUE(read_entries(tree.paths()).empty());
}

}  // namespace
}  // namespace vimo::ipc
