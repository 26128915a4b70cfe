// The trust checks of shared places: which directories and links count, and the walk from
// "/" that makes a directory only under directories that passed.
#include "vimo/settings/shared_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "test_env.hpp"

namespace vimo::settings::shared_place {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

void make_dir(const fs::path& dir, mode_t mode, uid_t owner = ::geteuid()) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), mode);
  if (owner != ::geteuid()) {
    ASSERT_EQ(::lchown(dir.c_str(), owner, owner), 0);
  }
}

TEST(SharedPlace, OpenDirectoryTakesOnlyTrustedDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand places to another uid";
  TempDir dir;
  const fs::path d = dir.path();
  ::chmod(d.c_str(), 0700);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool trusted;
  } cases[] = {
      {"own private directory", [](const fs::path& p) { make_dir(p, 0755); }, true},
      {"group-writable", [](const fs::path& p) { make_dir(p, 0775); }, false},
      {"other-writable and sticky", [](const fs::path& p) { make_dir(p, 01777); }, false},
      {"another user's", [](const fs::path& p) { make_dir(p, 0700, kNobody); }, false},
      {"a regular file", [](const fs::path& p) { std::ofstream(p) << "x"; }, false},
      {"missing", [](const fs::path&) {}, false},
      {"own link to an own directory",
       [&](const fs::path& p) {
         make_dir(d / "target-own", 0700);
         fs::create_symlink(d / "target-own", p);
       },
       true},
      {"another user's link to an own directory",
       [&](const fs::path& p) {
         make_dir(d / "target-theirs", 0700);
         fs::create_symlink(d / "target-theirs", p);
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path place = d / ("place-" + std::to_string(n++));
    c.make(place);
    EXPECT_EQ(bool(open_directory(place)), c.trusted) << c.name;
    EXPECT_EQ(usable(place, Kind::Directory), c.trusted) << c.name;
  }
}

TEST(SharedPlace, ChainMakesNothingUnderAnUntrustedDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand places to another uid";
  TempDir dir;
  const fs::path d = dir.path();
  ::chmod(d.c_str(), 0700);
  make_dir(d / "theirs", 0755, kNobody);
  make_dir(d / "shared", 01777);
  make_dir(d / "open", 0777);
  std::ofstream(d / "file") << "x";

  // Above the place: root's sticky directory is fine; below it: everything is made.
  const io::UniqueFd made = open_directory_chain(d / "shared" / "ipc" / "spawn", d / "shared" / "ipc", true);
  EXPECT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(d / "shared" / "ipc" / "spawn"));
  // The place itself must be private, sticky or not.
  EXPECT_FALSE(open_directory_chain(d / "shared" / "x", d / "shared", true));

  // Another user's directory on the way, or an open one: nothing is made below it.
  EXPECT_FALSE(open_directory_chain(d / "theirs" / "ipc" / "spawn", d / "theirs" / "ipc", true));
  EXPECT_FALSE(fs::exists(d / "theirs" / "ipc"));
  EXPECT_FALSE(open_directory_chain(d / "open" / "ipc" / "spawn", d / "open" / "ipc", true));
  EXPECT_FALSE(fs::exists(d / "open" / "ipc"));

  // Without `create`, a missing directory is no directory; a file in the way is ENOTDIR.
  EXPECT_FALSE(open_directory_chain(d / "missing", d / "missing", false));
  EXPECT_FALSE(fs::exists(d / "missing"));
  try {
    open_directory_chain(d / "file" / "spawn", d / "file", true);
    ADD_FAILURE() << "a file in the way was taken";
  } catch (const io::IoError& e) {
    EXPECT_EQ(e.code(), ENOTDIR);
  }
}

}  // namespace
}  // namespace vimo::settings::shared_place
