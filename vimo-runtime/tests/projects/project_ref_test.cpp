// Project references as the workflow requests resolve them, on a real store file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "project_ref.hpp"

namespace vimo::runtime::daemon {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, with the store file in it and HOME pointing below it, so no
// project or home path leaks from one test into the next.
class ProjectRefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vpr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    profile::ProfilePaths paths;
    paths.profile = "p";
    paths.db = dir_ / "runtime.sqlite";
    state_ = RuntimeState::open(paths);
  }
  void TearDown() override {
    // The test's hold on the open store is dropped before the directory with its file is removed.
    state_.reset();
    fs::remove_all(dir_);
  }
  // Stores a project and, if asked, makes it the active one in the same write. write_and_wait()
  // returns after the callback has run, which is why capturing the arguments by reference works.
  db::ProjectRecord add(const std::string& name, const std::string& root, bool activate) {
    return state_->write_and_wait([&](db::RuntimeDb& db) {
      auto p = db.upsert_project(name, root);
      if (activate) db.set_meta("active_project_id", p.id);
      return p;
    });
  }
  fs::path dir_;
  std::shared_ptr<RuntimeState> state_;
};

TEST_F(ProjectRefTest, WithoutProjectsAReferenceIsExpandedAsAPath) {
  // No reference and no active project is a valid state, not an error: both fields stay empty.
  const auto none = resolve_project_ref(*state_, std::nullopt);
  EXPECT_EQ(none.id, std::nullopt);
  EXPECT_EQ(none.root, std::nullopt);
  // The path is trimmed and expanded but need not exist; an empty id marks a root that belongs to
  // no stored project.
  const auto path = resolve_project_ref(*state_, std::string(" ~/not/there "));
  EXPECT_EQ(path.id, std::nullopt);
  EXPECT_EQ(path.root, (dir_ / "home/not/there").string());
  EXPECT_THROW(resolve_project_ref(*state_, std::string("  ")), Error);
}

// The match "alp" must win although beta is the active project. Once a project is active, the
// unmatched "gamma" gives that project instead of being read as a path, as it would be with no
// projects stored.
TEST_F(ProjectRefTest, AMatchWinsAndTheActiveProjectStandsInForAnyOther) {
  const auto alpha = add("alpha", "/w/alpha", false);
  const auto beta = add("beta", "/w/beta", true);
  const auto matched = resolve_project_ref(*state_, std::string("alp"));
  EXPECT_EQ(matched.id, alpha.id);
  EXPECT_EQ(matched.root, "/w/alpha");
  for (const std::optional<std::string>& other : {std::optional<std::string>(), std::optional<std::string>("gamma")}) {
    const auto active = resolve_project_ref(*state_, other);
    EXPECT_EQ(active.id, beta.id);
    EXPECT_EQ(active.root, "/w/beta");
  }
}

}  // namespace
}  // namespace vimo::runtime::daemon
