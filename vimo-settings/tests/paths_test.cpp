/*
 * Checks where the settings root comes from: first the environment gives a default root, then a
 * storage-location.json in that root may move it elsewhere. The record counts only when all of it
 * is valid; otherwise the default stays in force and no error surfaces. The tests set the
 * variables through ScopedEnv and mostly look at the root that macos_default returns, while the
 * last one calls the decoder directly to see its fields and error text.
 */
#include "vimo/settings/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_env.hpp"

namespace vimo::settings::paths {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(DefaultRoot, FollowsTheEnvironment) {
  ScopedEnv env;
  env.unset("VIMO_STORAGE_DEFAULT_ROOT");
  env.set("HOME", "/Users/u1");
  EXPECT_EQ(SettingsPaths::macos_default_root(), fs::path("/Users/u1/Library/Application Support/Vimo"));

  env.set("VIMO_STORAGE_DEFAULT_ROOT", "/elsewhere");
  // The override is taken whole and wins over HOME; no "Library/Application Support/Vimo" is added
  // to it.
  EXPECT_EQ(SettingsPaths::macos_default_root(), fs::path("/elsewhere"));

  // Set but empty still counts.
  env.set("VIMO_STORAGE_DEFAULT_ROOT", "");
  EXPECT_EQ(SettingsPaths::macos_default_root(), fs::path(""));

  env.unset("VIMO_STORAGE_DEFAULT_ROOT");
  env.unset("HOME");
  EXPECT_EQ(SettingsPaths::macos_default_root(), std::nullopt);
  // With neither variable there is no root to start from, so there are no default paths either.
  EXPECT_FALSE(SettingsPaths::macos_default().has_value());
}

struct RecordCase {
  const char* name;
  std::string content;
  bool moves;  // to "/x"
};

// The version has to fit 32 unsigned bits: 4294967295 passes and 4294967296 does not. A wrong type
// in a field unrelated to the root still rejects the record, and so does a repeated key, even with
// the same value. The array form needs exactly five elements, with the root as the second.
TEST(StorageLocationRecord, OnlyAFullyValidRecordMovesTheRoot) {
  const std::vector<RecordCase> cases = {
      {"only activeRoot", R"({"activeRoot":"/x"})", true},
      {"unknown key with array", R"({"schemaVersion":2,"activeRoot":"/x","other":[1,{"a":null}]})", true},
      {"max schemaVersion", R"({"schemaVersion":4294967295,"activeRoot":"/x"})", true},
      {"any updatedAt", R"({"activeRoot":"/x","updatedAt":{"a":[1]},"pendingRoot":null,"lastMoveError":"e"})", true},
      {"white space around", " \t\r\n{\"activeRoot\":\"/x\"}\n ", true},
      {"array of five", R"([1,"/x",null,null,"2024"])", true},
      {"empty activeRoot", R"({"activeRoot":""})", false},
      {"null activeRoot", R"({"activeRoot":null})", false},
      {"string schemaVersion", R"({"schemaVersion":"2","activeRoot":"/x"})", false},
      {"null schemaVersion", R"({"schemaVersion":null,"activeRoot":"/x"})", false},
      {"negative schemaVersion", R"({"schemaVersion":-1,"activeRoot":"/x"})", false},
      {"fractional schemaVersion", R"({"schemaVersion":1.5,"activeRoot":"/x"})", false},
      {"too big schemaVersion", R"({"schemaVersion":4294967296,"activeRoot":"/x"})", false},
      {"numeric pendingRoot", R"({"pendingRoot":3,"activeRoot":"/x"})", false},
      {"numeric lastMoveError", R"({"lastMoveError":3,"activeRoot":"/x"})", false},
      {"duplicate activeRoot", R"({"activeRoot":"/x","activeRoot":"/x"})", false},
      {"short array", R"([1,"/x"])", false},
      {"long array", R"([1,"/x",null,null,null,null])", false},
      {"empty file", "", false},
      {"only white space", "  \n", false},
      {"trailing text", R"({"activeRoot":"/x"} x)", false},
      {"invalid UTF-8", "{\"activeRoot\":\"/x\",\"z\":\"\xff\"}", false},
  };
  TempDir dir;
  ScopedEnv env;
  env.set("VIMO_STORAGE_DEFAULT_ROOT", dir.path().string());
  for (const auto& c : cases) {
    // Opening the stream truncates the file, so no case sees the record of the one before.
    write_file(dir.path() / "storage-location.json", c.content);
    const auto got = SettingsPaths::macos_default();
    // Even a broken record must leave usable paths, so a result is required in each case before
    // its root is compared.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->root, c.moves ? fs::path("/x") : dir.path()) << c.name;
  }
}

TEST(StorageLocationRecord, UnreadableRecordLeavesTheDefault) {
  TempDir dir;
  ScopedEnv env;
  env.set("VIMO_STORAGE_DEFAULT_ROOT", dir.path().string());
  EXPECT_EQ(SettingsPaths::macos_default()->root, dir.path());  // missing
  // Here the name exists but cannot be read as a file, which must end the same way as a missing
  // record.
  fs::create_directory(dir.path() / "storage-location.json");
  EXPECT_EQ(SettingsPaths::macos_default()->root, dir.path());  // a directory
}

TEST(StorageLocationRecord, EmptyDefaultRootReadsTheRecordInTheCurrentDirectory) {
  TempDir dir;
  write_file(dir.path() / "storage-location.json", R"({"activeRoot":"relative/root"})");
  // Declared after the temporary directory, so it is destroyed first and the process has left the
  // directory by the time that one's destructor runs.
  ScopedCwd cwd(dir.path());
  ScopedEnv env;
  env.set("VIMO_STORAGE_DEFAULT_ROOT", "");
  // Used verbatim: not resolved and not required to exist.
  EXPECT_EQ(SettingsPaths::macos_default()->root, fs::path("relative/root"));
}

TEST(StorageLocationRecord, DecodeKeepsTheFieldsAndReportsPositions) {
  const auto rec = StorageLocationRecord::decode(
      R"({"schemaVersion":7,"activeRoot":"/a","pendingRoot":"/p","lastMoveError":"boom","updatedAt":5})");
  EXPECT_EQ(rec.schema_version, 7u);
  EXPECT_EQ(rec.active_root, "/a");
  EXPECT_EQ(rec.pending_root, "/p");
  EXPECT_EQ(rec.last_move_error, "boom");
  EXPECT_EQ(rec.updated_at, json::Value(5));
  // An absent schemaVersion becomes 1, whereas an explicit null is refused in the table above. A
  // missing activeRoot is no decoding error.
  EXPECT_EQ(StorageLocationRecord::decode("{}").schema_version, 1u);
  try {
    // Called directly, the decoder throws what macos_default hides. Column 2 is the closing
    // bracket, where the array turns out to be too short.
    StorageLocationRecord::decode("[]");
    FAIL();
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.text(), "invalid length 0, expected struct StorageLocationRecord with 5 elements at line 1 column 2");
  }
}

}  // namespace
}  // namespace vimo::settings::paths
