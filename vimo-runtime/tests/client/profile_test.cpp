/*
 * Checks how a profile name and the environment become the runtime's file locations. The tests
 * follow that path: choosing the name, cleaning it for use in file names, deriving the root,
 * database, log and socket paths from it, and judging whether a socket directory is private. Most
 * path tests only set variables and compare results, so roots such as /r need not exist; the
 * storage record and the directory checks use real files. Variables are cleared or unset before a
 * test sets its own, because an inherited one could change the outcome.
 */
#include "vimo/runtime/profile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <vector>

#include "client/support.hpp"
#include "vimo/error.hpp"

namespace vimo::runtime::profile {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(ProfileFromEnv, ExplicitNameOrEnvironmentTrimmedAndNotSanitised) {
  ScopedEnv env;
  env.unset("VIMO_PROFILE");
  EXPECT_EQ(profile_from_env(std::nullopt), "cli");
  // Only the outer blanks go; sanitize_profile would also turn the inner one into a dash, giving
  // "a-b".
  EXPECT_EQ(profile_from_env(" a b "), "a b");
  // A name of nothing but whitespace counts as no name. The ideographic space U+3000 shows that
  // trimming is not limited to ASCII.
  EXPECT_EQ(profile_from_env(" \t\u3000"), "cli");
  env.set("VIMO_PROFILE", "\u00a0team\u2029");
  EXPECT_EQ(profile_from_env(std::nullopt), "team");
  // An explicit name wins over the variable, which still holds "team" here.
  EXPECT_EQ(profile_from_env("other"), "other");
  env.set("VIMO_PROFILE", "");
  EXPECT_EQ(profile_from_env(std::nullopt), "cli");
  // The byte 0xff cannot occur in UTF-8; such a value is treated as if the variable were unset.
  env.set("VIMO_PROFILE", "te\xffm");
  EXPECT_EQ(profile_from_env(std::nullopt), "cli");
}

// The tools that ask the daemon only under a runtime profile; vimo-deploy counts an empty
// variable too.
TEST(RuntimeProfileSelected, AnyOfTheThreeVariablesEmptyOnlyWhereAsked) {
  // A single space is not empty, so it selects a profile in both modes. So does a value that is
  // not UTF-8, although profile_from_env ignores one.
  const struct {
    std::vector<std::pair<const char*, const char*>> vars;
    bool selected, selected_when_empty_counts;
  } cases[] = {
      {{}, false, false},
      {{{"VIMO_PROFILE", ""}}, false, true},
      {{{"VIMO_RUNTIME_SOCKET", ""}, {"VIMO_RUNTIME_ID", ""}}, false, true},
      {{{"VIMO_RUNTIME_ID", " "}}, true, true},
      {{{"VIMO_RUNTIME_SOCKET", "\xFF"}}, true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // A variable left over from the caller would select a profile in the rows that expect none.
    for (const char* name : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_ID"}) env.unset(name);
    for (const auto& [name, value] : c.vars) env.set(name, value);
    EXPECT_EQ(runtime_profile_selected(), c.selected) << ::testing::PrintToString(c.vars);
    EXPECT_EQ(runtime_profile_selected(EmptyVariable::Set), c.selected_when_empty_counts)
        << ::testing::PrintToString(c.vars);
  }
}

TEST(SanitizeProfile, ReplacesEachCharacterAndStripsDashesAndDots) {
  // " Team Alpha! " is trimmed, becomes "Team-Alpha-" and loses the last dash. Replacement goes by
  // character, not byte: the four-byte emoji gives one dash. Stripping touches only the ends, so
  // "a/../b" keeps its inner dots. U+200B is not trimmed as whitespace but turns into a dash,
  // which is then stripped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Team Alpha! ", "Team-Alpha"}, {"r\u00e9sum\u00e9", "r-sum"},  {"a/../b", "a-..-b"},
      {"_x_", "_x_"},                  {"", "cli"},                    {" \t ", "cli"},
      {"my.profile", "my.profile"},    {"my.profile.", "my.profile"},  {"a b", "a-b"},
      {"a!b", "a-b"},                  {"-a-b.", "a-b"},               {"x\U0001F600y", "x-y"},
      {"\u200bx", "x"},                {"A-z_0.9", "A-z_0.9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_profile(in), out) << in;
  // Blank input falls back to "cli", but a name that has characters and loses them all is an
  // error.
  for (const char* bad : {"...", "--", ".-.", "\u00e9\u00e9"}) {
    try {
      sanitize_profile(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "profile name has no usable characters");
    }
  }
}

TEST(ResolvePaths, DerivesEveryPathFromTheVariables) {
  ScopedEnv env;
  env.clear_runtime_vars();
  env.set("VIMO_RUNTIME_ROOT", "/r");
  env.set("VIMO_RUNTIME_SOCKET_DIR", "/s");
  const auto p = ProfilePaths::resolve(" Team Alpha! ");
  EXPECT_EQ(p.profile, "Team-Alpha");
  EXPECT_EQ(p.root, fs::path("/r"));
  // VIMO_RUNTIME_ROOT is used as it stands; a storage root, by contrast, gets "runtime" appended.
  EXPECT_EQ(p.runtime_root, fs::path("/r"));
  EXPECT_EQ(p.profile_root, fs::path("/r/profiles/Team-Alpha"));
  EXPECT_EQ(p.logs, fs::path("/r/profiles/Team-Alpha/logs"));
  EXPECT_EQ(p.db, fs::path("/r/profiles/Team-Alpha/runtime.sqlite"));
  EXPECT_EQ(p.socket_dir, fs::path("/s"));
  EXPECT_EQ(p.socket, fs::path("/s/Team-Alpha.sock"));
  // A directory given by variable is not the default location, even though the file name in it is
  // derived.
  EXPECT_FALSE(p.default_socket_location);
}

TEST(ResolvePaths, EmptyVariablesCountAsSet) {
  ScopedEnv env;
  env.clear_runtime_vars();
  env.set("HOME", "/home/u");
  // An empty root gives relative paths. HOME is set to show that it is not used as a fallback.
  env.set("VIMO_RUNTIME_ROOT", "");
  env.set("VIMO_RUNTIME_SOCKET", "");
  env.set("TMPDIR", "");
  auto p = ProfilePaths::resolve("cli");
  EXPECT_EQ(p.profile_root, fs::path("profiles/cli"));
  EXPECT_EQ(p.db, fs::path("profiles/cli/runtime.sqlite"));
  // The empty value is taken as the socket path itself instead of one being derived.
  EXPECT_EQ(p.socket, fs::path(""));
  // An empty TMPDIR yields a relative directory, not one under /tmp.
  EXPECT_EQ(p.socket_dir, fs::path("vimo-runtime-" + std::to_string(geteuid())));
  env.unset("VIMO_RUNTIME_ROOT");
  env.set("VIMO_STORAGE_ROOT", "");
  // An empty storage root joined with "runtime" leaves just "runtime".
  EXPECT_EQ(ProfilePaths::resolve("cli").runtime_root, fs::path("runtime"));
}

TEST(ResolvePaths, SocketDirectoryFromTmpdirOrTmp) {
  ScopedEnv env;
  env.clear_runtime_vars();
  env.set("VIMO_RUNTIME_ROOT", "/r");
  const std::string euid = std::to_string(geteuid());
  // The trailing slash makes no difference to the joined path.
  env.set("TMPDIR", "/var/t/");
  auto p = ProfilePaths::resolve("cli");
  EXPECT_EQ(p.socket, fs::path("/var/t/vimo-runtime-" + euid + "/cli.sock"));
  EXPECT_TRUE(p.default_socket_location);
  env.unset("TMPDIR");
  // Only an unset TMPDIR leads to /tmp.
  EXPECT_EQ(ProfilePaths::resolve("cli").socket_dir, fs::path("/tmp/vimo-runtime-" + euid));
}

// VIMO_RUNTIME_SOCKET set by hand is the socket of the profile the environment names; one a
// daemon hands its sessions is the socket of that daemon's profile alone, whatever profile a
// session's program names. Another profile has its own.
TEST(ResolvePaths, TheSocketVariableServesTheProfileItWasSetFor) {
  // With no owner, the variable belongs to the profile VIMO_PROFILE names, or "cli" if that is
  // unset; Always skips this test. With an owner, only the owner's name counts, and Always does
  // not override it: owner p, name q gives /s/q.sock. Owners are sanitised before comparing, so
  // "Team Alpha" matches "Team-Alpha". A name with no usable characters, such as "...", matches no
  // profile.
  const struct {
    std::optional<const char*> owner;
    std::optional<const char*> env_profile;
    const char* name;
    SocketVariable use;
    const char* socket;
  } cases[] = {
      {std::nullopt, "p", "p", SocketVariable::OfItsProfile, "/inherited.sock"},
      {std::nullopt, " p ", "p", SocketVariable::OfItsProfile, "/inherited.sock"},
      {std::nullopt, "p", "q", SocketVariable::OfItsProfile, "/s/q.sock"},
      {std::nullopt, "p", "q", SocketVariable::Always, "/inherited.sock"},
      {std::nullopt, std::nullopt, "cli", SocketVariable::OfItsProfile, "/inherited.sock"},
      {std::nullopt, std::nullopt, "q", SocketVariable::OfItsProfile, "/s/q.sock"},
      {std::nullopt, "...", "cli", SocketVariable::OfItsProfile, "/s/cli.sock"},
      // A session of p.
      {"p", "p", "p", SocketVariable::OfItsProfile, "/inherited.sock"},
      {"p", "q", "q", SocketVariable::OfItsProfile, "/s/q.sock"},
      {"p", "q", "p", SocketVariable::OfItsProfile, "/inherited.sock"},
      {"p", "p", "q", SocketVariable::Always, "/s/q.sock"},
      {"p", std::nullopt, "cli", SocketVariable::OfItsProfile, "/s/cli.sock"},
      {"Team Alpha", "q", "Team-Alpha", SocketVariable::OfItsProfile, "/inherited.sock"},
      {"...", "cli", "cli", SocketVariable::Always, "/s/cli.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.owner.value_or("(unset)")) + " / " + c.env_profile.value_or("(unset)") + " / " +
                 c.name);
    ScopedEnv env;
    env.clear_runtime_vars();
    env.set("VIMO_RUNTIME_ROOT", "/r");
    env.set("VIMO_RUNTIME_SOCKET_DIR", "/s");
    env.set("VIMO_RUNTIME_SOCKET", "/inherited.sock");
    // An absent owner leaves the variable unset, which is a different case from an empty one.
    if (c.owner) env.set("VIMO_RUNTIME_SOCKET_PROFILE", *c.owner);
    if (c.env_profile) env.set("VIMO_PROFILE", *c.env_profile);
    const ProfilePaths p = ProfilePaths::resolve(c.name, c.use);
    EXPECT_EQ(p.socket, fs::path(c.socket));
    // The directory stays /s even when the socket itself is the inherited one elsewhere.
    EXPECT_EQ(p.socket_dir, fs::path("/s"));
  }
}

TEST(ResolvePaths, StorageRootPrecedence) {
  TempDir dir;
  // The record lies in the default root but names another one, and its activeRoot wins:
  // /moved/runtime.
  std::ofstream(dir.path() / "storage-location.json") << R"({"activeRoot":"/moved"})";
  ScopedEnv env;
  env.clear_runtime_vars();
  env.set("VIMO_STORAGE_DEFAULT_ROOT", dir.path().string());
  EXPECT_EQ(ProfilePaths::resolve("p").runtime_root, fs::path("/moved/runtime"));
  // Set on top of the record, which is still in place, so this shows that the variable outranks
  // it.
  env.set("VIMO_STORAGE_ROOT", "/st");
  EXPECT_EQ(ProfilePaths::resolve("p").runtime_root, fs::path("/st/runtime"));
  env.unset("VIMO_STORAGE_ROOT");
  env.unset("VIMO_STORAGE_DEFAULT_ROOT");
  env.set("HOME", "/Users/u1");
  // With neither variable set, the root comes from HOME, using the macOS layout whatever the
  // platform.
  EXPECT_EQ(ProfilePaths::resolve("p").runtime_root, fs::path("/Users/u1/Library/Application Support/Vimo/runtime"));
}

TEST(ResolvePaths, Errors) {
  ScopedEnv env;
  env.clear_runtime_vars();
  // Returns a text in the success case too, so a missing error shows up as a mismatch in the
  // caller.
  auto message = [](std::string_view name) {
    try {
      ProfilePaths::resolve(name);
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(message("cli"), "could not resolve Vimo storage root");
  // The name is checked before any root is looked for.
  EXPECT_EQ(message("..."), "profile name has no usable characters");
}

TEST(PrivateSocketDir, AcceptsOnlyAPrivateRealDirectory) {
  TempDir dir;
  const fs::path d = dir.path();
  // An empty string means accepted, and a directory that does not exist yet is accepted as well.
  EXPECT_EQ(check_private_socket_dir(d / "missing"), "");
  // Creates the missing parent "a" too; 0 means success.
  ASSERT_EQ(create_private_dirs(d / "a" / "private"), 0);
  struct stat st;
  ASSERT_EQ(::stat((d / "a" / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(check_private_socket_dir(d / "a" / "private"), "");

  fs::create_directory(d / "open");
  ::chmod((d / "open").c_str(), 0777);
  // The target is private, yet the link is refused: the check judges the path itself, not what it
  // leads to.
  fs::create_directory_symlink(d / "a" / "private", d / "link");
  std::ofstream(d / "file") << "x";
  for (const char* name : {"open", "link", "file"}) {
    EXPECT_EQ(check_private_socket_dir(d / name), "socket directory " + (d / name).string() + " is not private to this user")
        << name;
  }
}

}  // namespace
}  // namespace vimo::runtime::profile
