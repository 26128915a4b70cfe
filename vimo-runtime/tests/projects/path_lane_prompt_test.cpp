// Typed paths, status lanes and bootstrap prompts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bootstrap_prompt.hpp"
#include "kanban_lane.hpp"
#include "project_ref.hpp"
#include "vimo/error.hpp"

namespace vimo::runtime::daemon {
namespace {

namespace fs = std::filesystem;

// Returns the message of the Error that expand_path() throws, or "" when it throws none. An
// exception of another type is not caught and fails the test.
std::string error_of(std::string_view text) {
  try {
    expand_path(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// Sets HOME for the whole process, so the expected paths do not depend on who runs the test. None
// of them has to exist: the expansion works on text.
TEST(ExpandPath, FollowsHomeTheCurrentDirectoryAndHomeFolders) {
  ::setenv("HOME", "/Users/a", 1);
  const fs::path cwd = fs::current_path();
  struct Case {
    std::string input;
    fs::path expected;
  };
  // "~//etc" gives "/etc" because the rest after "~/" is itself absolute. A known home folder is
  // matched without regard to case and gets its proper spelling and single slashes, while
  // "src//x/" keeps its slashes. ".." is never resolved, and "~other" is an ordinary folder name
  // under home, not another user's home.
  const Case cases[] = {
      {"~", "/Users/a"},
      {"  ~/src/x ", "/Users/a/src/x"},
      {"~//etc", "/etc"},
      {"/opt/y", "/opt/y"},
      {"Documents/work", "/Users/a/Documents/work"},
      {"documents//./work/", "/Users/a/Documents/work"},
      {"MUSIC/../x", "/Users/a/Music/../x"},
      {"src/x", "/Users/a/src/x"},
      {"src//x/", "/Users/a/src//x/"},
      {"~other/x", "/Users/a/~other/x"},
      {".", cwd},
      {"./sub/y", cwd / "sub/y"},
      {"..", cwd / ".."},
      {"../z", cwd / "../z"},
  };
  // Compares the native strings, because fs::path equality goes by components and would accept
  // "/a//b" for "/a/b".
  for (const auto& c : cases) EXPECT_EQ(expand_path(c.input).native(), c.expected.native()) << c.input;
}

TEST(ExpandPath, ReportsBlankTextAndMissingHome) {
  ::setenv("HOME", "/Users/a", 1);
  // Blank means more than ASCII blanks: the last three bytes are the UTF-8 form of the ideographic
  // space U+3000.
  EXPECT_EQ(error_of(" \t\xe3\x80\x80"), "empty path");
  EXPECT_EQ(error_of("/abs"), "");
  ::unsetenv("HOME");
  // Plain relative paths need HOME too, since they start from home and not from the current
  // directory. "./x" and absolute paths work without it.
  for (const char* needs_home : {"~", "~/x", "src", "Documents/x"}) EXPECT_EQ(error_of(needs_home), "HOME is not set");
  EXPECT_EQ(error_of("./x"), "");
}

// Case is ignored and a blank counts like an underscore, but a hyphen does not: the status "Needs
// Input" gives the lane "needs-input", while the status "needs-input" is unknown. Unknown and
// empty statuses fall back to "waiting".
TEST(LaneForStatus, MapsNormalisedStatusesToTheSeededLanes) {
  const std::pair<const char*, const char*> cases[] = {
      {"running", "running"},     {"Dispatching", "running"},    {"exited", "done"},
      {"KILLED", "done"},         {"stopped", "done"},           {"done", "done"},
      {"ready", "queued"},        {"drafted", "queued"},         {"Planning", "queued"},
      {"awaiting_review", "needs-input"}, {"Needs Input", "needs-input"}, {"awaiting response", "needs-input"},
      {"needs-input", "waiting"}, {"waiting", "waiting"},        {"", "waiting"},
      {"weird", "waiting"},
  };
  for (const auto& [status, lane] : cases) EXPECT_EQ(lane_for_status(status), lane) << status;
}

TEST(BootstrapPrompt, AnActionsPromptHasThreeParagraphs) {
  EXPECT_EQ(bootstrap_prompt(*find_bootstrap_action("team"), std::string("/w/p")),
            "You are a Vimo bootstrap agent for project `/w/p`.\n\n"
            "Task: Add or refresh team-awareness instructions for coordinated Vimo agents.\n\n"
            "Keep edits scoped to project instruction/config files. Preserve existing project guidance. "
            "When done, print a concise summary of changed files and any follow-up needed.");
  // A missing root and an empty one differ: the first is named "(current project)", the second
  // leaves nothing between the backticks.
  EXPECT_TRUE(bootstrap_prompt(*find_bootstrap_action("a2a"), std::nullopt)
                  .starts_with("You are a Vimo bootstrap agent for project `(current project)`."));
  EXPECT_TRUE(bootstrap_prompt(*find_bootstrap_action("a2a"), std::string(""))
                  .starts_with("You are a Vimo bootstrap agent for project ``."));
  // The lookup is exact and gives a null pointer for an unknown name, so callers must check before
  // they dereference it.
  EXPECT_EQ(find_bootstrap_action("A2A"), nullptr);
}

}  // namespace
}  // namespace vimo::runtime::daemon
