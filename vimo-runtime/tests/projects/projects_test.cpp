// Project requests over the real socket: adding (through "~" and a symbolic link), selecting,
// listing and the errors for references and paths.
#include "projects/projects_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;

class Projects : public ProjectsDaemonTest {
 protected:
  void SetUp() override {
    ProjectsDaemonTest::SetUp();
    start_daemon();
  }
  // The daemon stores resolved roots, so expected paths go through the same resolution in case the
  // test's root itself lies behind a symbolic link. The path must exist, or fs::canonical throws.
  std::string canonical(const fs::path& p) { return fs::canonical(p).string(); }
};

// A project's identity is its resolved root. Adding that root again updates the one row: the id
// and creation time stay, the name changes.
TEST_F(Projects, AddingTheSameDirectoryThroughALinkKeepsTheProject) {
  // "create" also makes the missing parent "work". With no name given, the last part of the root,
  // "proj", is used.
  const Value first = call("project.add", {{"root", " ~/work/proj "}, {"create", true}});
  const Value project = first["project"];
  EXPECT_EQ(project["root"], canonical(home() / "work/proj"));
  EXPECT_EQ(project["name"], "proj");
  EXPECT_EQ(first["active"], project);
  EXPECT_EQ(project.size(), 5u);

  // The link leads to the directory added above, so "~/link" must resolve to the same root and not
  // become a second project.
  fs::create_directory_symlink(home() / "work/proj", home() / "link");
  const Value second = call("project.add", {{"root", "~/link"}, {"name", "  Renamed  "}, {"activate", false}});
  EXPECT_EQ(second["project"]["id"], project["id"]);
  EXPECT_EQ(second["project"]["created_at"], project["created_at"]);
  EXPECT_EQ(second["project"]["root"], project["root"]);
  EXPECT_EQ(second["project"]["name"], "Renamed");
  // "activate": false does not clear the active project. The first request made this one active,
  // and it now shows its new name.
  EXPECT_EQ(second["active"]["name"], "Renamed");

  const Value list = call("project.list");
  ASSERT_EQ(list["projects"].size(), 1u);
  EXPECT_EQ(list["projects"][0], second["project"]);
  EXPECT_EQ(list["active"], second["project"]);

  const auto added = events_of("project.added");
  // Adding an existing project is recorded as well, so there are two events for one row.
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].message, "project added proj");
  EXPECT_EQ(added[0].subject_id, project["id"].get<std::string>());
  EXPECT_EQ(added[1].payload, (Value{{"project", second["project"]}}));
}

TEST_F(Projects, UseSelectsByNameOrPartOfTheRootAndStatusNamesTheProfile) {
  fs::create_directories(home() / "Documents/alpha");
  fs::create_directories(home() / "beta-long");
  // The lower-case "documents" must find the "Documents" folder under home, and a relative root
  // starts from home, not from the daemon's directory.
  const Value alpha = call("project.add", {{"root", "documents/alpha"}})["project"];
  EXPECT_EQ(alpha["root"], canonical(home() / "Documents/alpha"));
  const Value beta = call("project.add", {{"root", home().string() + "/beta-long"}})["project"];

  EXPECT_EQ(call("project.use", {{"target", "alpha"}})["active"], alpha);
  // A piece from the middle of "beta-long" is enough to select it, as long as it does not occur in
  // the other project.
  EXPECT_EQ(call("project.use", {{"target", "a-lon"}})["active"], beta);
  const auto selected = events_of("project.selected");
  // Both projects also became active when they were added, yet two events show that
  // "project.selected" is recorded for "project.use" alone.
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[1].message, "active project beta-long");

  const Value status = call("project.status");
  EXPECT_EQ(status["active"], beta);
  // The list keeps alpha before beta although beta is active, so selecting does not reorder it.
  EXPECT_EQ(status["projects"], (Value{alpha, beta}));
  EXPECT_EQ(status["profile"], "p");
  EXPECT_EQ(status["profile_root"], (root_ / "rt/profiles/p").string());
  EXPECT_EQ(status["db"], db_path().string());
}

TEST_F(Projects, BadReferencesAndPathsAreRefusedWithTheirTexts) {
  std::ofstream(home() / "file.txt") << "x";
  const std::string missing = (home() / "nothing").string();
  // Each payload fails at a different point: a blank root counts as missing, "create" does not
  // replace a file, the string "true" is no boolean, a missing directory needs "create", and under
  // /proc no directory can be made even with it.
  const std::pair<Value, std::string> cases[] = {
      {{{"root", "  "}}, "missing required string field \"root\""},
      {{{"root", "~/file.txt"}, {"create", true}},
       "project root exists but is not a directory: " + (home() / "file.txt").string()},
      {{{"root", "~/nothing"}, {"create", "true"}}, R"(field "create" must be a boolean, not a string)"},
      {{{"root", "~/nothing"}},
       "project root does not exist: " + missing + ". Use /project create <path> or vimo project add --create <path>."},
      {{{"root", "/proc/self/nope/x"}, {"create", true}}, "create project root /proc/self/nope/x"},
  };
  for (const auto& [payload, message] : cases) EXPECT_EQ(error_message("project.add", payload), message) << payload;
  // Two of the cases name this path, one of them with a malformed "create"; neither may leave a
  // directory behind.
  EXPECT_FALSE(fs::exists(missing));

  // The quote typed in the target comes back escaped inside the quoted message.
  EXPECT_EQ(error_message("project.use", {{"target", "nope\""}}),
            "no project matches \"nope\\\"\"; add it first with /project add <path>");
  // A payload that is not an object is answered like one without the field.
  EXPECT_EQ(error_message("project.use", Value::array()), "missing required string field \"target\"");
  const Value list = call("project.list");
  // The refused requests must leave no project row and no active project.
  EXPECT_EQ(list, (Value{{"active", nullptr}, {"projects", Value::array()}}));
}

TEST_F(Projects, AddingWithoutActivatingLeavesNoActiveProject) {
  const Value reply = call("project.add", {{"root", "~"}, {"activate", false}});
  EXPECT_EQ(reply["active"], nullptr);
  EXPECT_EQ(reply["project"]["name"], "home");
  // A flag is a JSON boolean; without one it becomes active.
  EXPECT_EQ(error_message("project.add", {{"root", "~"}, {"activate", 0}}), R"(field "activate" must be a boolean, not 0)");
  // The row from the first request is found again by its root and made active under the same id;
  // leaving out "activate" means true.
  EXPECT_EQ(call("project.add", {{"root", "~"}})["active"]["id"], reply["project"]["id"]);
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
