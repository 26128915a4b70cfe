// Paths made absolute against the client's working directory, as a table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vimo/cli/paths.hpp"
#include "vimo/error.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = vimo::cli::paths;

// Runs the test from <tmp>/a/b and goes back afterwards.
class ClientPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be read before the directory changes, or TearDown would have nowhere to return to.
    old_ = fs::current_path();
    fs::create_directories(base() / "a" / "b");
    fs::current_path(base() / "a" / "b");
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary
  // directory by the time tmp_ goes. The working directory belongs to the whole process, so later
  // tests depend on this too.
  void TearDown() override { fs::current_path(old_); }
  // Symbolic links are resolved because the system reports the working directory without them;
  // otherwise the expected strings could differ in their prefix.
  fs::path base() const { return fs::canonical(tmp_.path()); }

  vimo::testing::TempDir tmp_{"cp"};
  fs::path old_;
};

TEST_F(ClientPathsTest, RelativePathsAreJoinedToTheWorkingDirectory) {
  const std::string b = (base() / "a" / "b").string();
  const std::string a = (base() / "a").string();
  struct Case {
    std::string in;
    std::string path;      // absolute_path
    std::string dot_path;  // absolute_dot_path
  };
  // absolute_path joins every relative input but the empty one; absolute_dot_path changes only
  // those that start with a "." or ".." component, so ".hidden" and "..x" stay. Leading dots are
  // resolved and later ones kept: "../x" gives a/x, but "sub/../x" keeps its "..". Only
  // absolute_dot_path trims blanks, and neither expands "~".
  const Case cases[] = {
      {"", "", ""},
      {"/abs/x", "/abs/x", "/abs/x"},
      {"sub", b + "/sub", "sub"},
      {"sub/../x", b + "/sub/../x", "sub/../x"},
      {".", b, b},
      {"./", b, b},
      {"./sub/", b + "/sub/", b + "/sub/"},
      {".//./sub", b + "/sub", b + "/sub"},
      {"..", a, a},
      {"../x", a + "/x", a + "/x"},
      {"../../../../../..", "/", "/"},
      {"../../../../../../etc", "/etc", "/etc"},
      {"~/x", b + "/~/x", "~/x"},
      {"~", b + "/~", "~"},
      {".hidden", b + "/.hidden", ".hidden"},
      {"..x", b + "/..x", "..x"},
      {" ./sub ", b + "/ ./sub ", b + "/sub"},
      {"\t..\t", b + "/\t..\t", a},
      {"Documents/work", b + "/Documents/work", "Documents/work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.in + "\"");
    EXPECT_EQ(paths::absolute_path(c.in), c.path);
    EXPECT_EQ(paths::absolute_dot_path(c.in), c.dot_path);
  }
  EXPECT_EQ(paths::working_directory(), b);
}

TEST_F(ClientPathsTest, ADeletedWorkingDirectoryIsAnErrorOnlyWhenItIsNeeded) {
  // The directory is empty, so rmdir succeeds although the process is still in it; after that its
  // path can no longer be read.
  ASSERT_EQ(::rmdir((base() / "a" / "b").c_str()), 0);
  EXPECT_EQ(paths::working_directory(), std::nullopt);
  EXPECT_EQ(paths::absolute_path("/abs"), "/abs");
  EXPECT_EQ(paths::absolute_dot_path("name"), "name");
  for (const char* relative : {"sub", "."}) {
    try {
      paths::absolute_path(relative);
      // Reached only when no exception was thrown.
      ADD_FAILURE() << relative << " was made absolute without a working directory";
    } catch (const vimo::Error& e) {
      EXPECT_EQ(e.joined(), "cannot make \"" + std::string(relative) +
                                "\" absolute: the working directory cannot be read: No such file or directory "
                                "(os error 2)");
    }
  }
}

}  // namespace
