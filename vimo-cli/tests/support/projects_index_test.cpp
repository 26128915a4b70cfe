// The projects index: strict decoding where any fault empties the index, the match order,
// Unicode case folding, and where the index is read from.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "vimo/cli/projects_index.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace disk = vimo::cli::disk;
using disk::ProjectIndexEntry;

// The names of a decoded index, or "empty" when it does not decode.
std::string names_of(const std::string& bytes) {
  const auto entries = disk::decode_projects_index(bytes);
  // A failed decode stays distinct from a valid index without entries, which gives "[]".
  if (!entries) return "empty";
  std::string out = "[";
  // The comma goes in once out holds more than the bracket, so a single entry with an empty name
  // also reads "[]".
  for (const auto& e : *entries) out += (out.size() > 1 ? "," : "") + e.name;
  return out + "]";
}

// A valid entry that the rows splice next to a faulty one, to show that one bad entry discards the
// good one as well.
const std::string kAlpha = R"({"id":"1","name":"Alpha","rootPath":"/a","createdAt":"t1"})";

TEST(ProjectsIndex, DecodingIsStrictAndAllOrNothing) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // An entry is an object with its four string members in any order, or an array of exactly four
  // strings. A missing, repeated, null or numeric member empties the whole index, as do text after
  // the array, a byte order mark and invalid UTF-8. The fourth row is used again below as
  // cases[3], so a row inserted before it would shift that index.
  const std::vector<Case> cases = {
      {"[" + kAlpha + "]", "[Alpha]"},
      {" \n[" + kAlpha + "]\n ", "[Alpha]"},
      {"[]", "[]"},
      {R"([{"createdAt":"","rootPath":"rel/p","name":"","id":"","extra":{"deep":[1,{"x":null}]},"extra":2}])", "[]"},
      {R"([{"createdAt":"","rootPath":"rel/p","name":"","id":"x","extra":{"deep":[1]}}])", "[]"},
      {"[" + kAlpha + R"(,["2","Beta","/b","t2"]])", "[Alpha,Beta]"},
      {"[" + kAlpha + R"(,{"id":"2","name":"Beta","rootPath":"/b"}])", "empty"},
      {"[" + kAlpha + R"(,["2","Beta","/b"]])", "empty"},
      {"[" + kAlpha + R"(,["2","Beta","/b","t2","x"]])", "empty"},
      {R"([{"id":"1","name":"A","name":"B","rootPath":"/a","createdAt":"t"}])", "empty"},
      {R"([{"id":"1","name":5,"rootPath":"/a","createdAt":"t"}])", "empty"},
      {R"([{"id":"1","name":null,"rootPath":"/a","createdAt":"t"}])", "empty"},
      {"[" + kAlpha + ",5]", "empty"},
      {kAlpha, "empty"},
      {"[" + kAlpha + "] x", "empty"},
      {"[" + kAlpha + "", "empty"},
      {"\xef\xbb\xbf[" + kAlpha + "]", "empty"},
      {"[{\"id\":\"1\",\"name\":\"\xff\",\"rootPath\":\"/a\",\"createdAt\":\"t\"}]", "empty"},
      {"", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(c.bytes), c.expected) << c.bytes;
  // Unknown keys are skipped even when repeated; only listed keys may not repeat.
  const auto decoded = disk::decode_projects_index(cases[3].bytes);
  // Guards the front() call below, which needs a decoded index.
  ASSERT_TRUE(decoded);
  // The names alone cannot tell this entry from an empty index, so it is compared in full. Empty
  // strings and a relative root are accepted unchanged.
  EXPECT_EQ(decoded->front(), (ProjectIndexEntry{"", "", "rel/p", ""}));
}

std::vector<ProjectIndexEntry> entries_named(const std::vector<std::string>& names) {
  std::vector<ProjectIndexEntry> out;
  // The id is the position in the list, so an expected "1" means the second name. Each root
  // contains the word "root", which lets a query for "/root" show that roots are not searched.
  for (size_t i = 0; i < names.size(); ++i) out.push_back({std::to_string(i), names[i], "/root/" + names[i], "t"});
  return out;
}

TEST(ProjectsIndex, MatchOrderAndCaseFolding) {
  struct Case {
    std::vector<std::string> names;
    std::string query;
    std::string expected;  // the matching entry's id, or "none"
  };
  // An equal name beats an earlier one that merely contains the query: "alpha" picks the second of
  // "alphabet" and "Alpha". Otherwise the first name containing it wins, as with "alp". An empty
  // query follows the same rule: it equals an empty name, and failing that is contained in the
  // first. Lower-casing İ gives two code points, i and U+0307, and ß stays ß, so "STRASSE" finds
  // nothing.
  const std::vector<Case> cases = {
      {{"Alpha", "alphabet"}, "ALPHA", "0"},
      {{"Alpha", "alphabet"}, "bet", "1"},
      {{"Alpha", "alphabet"}, "alp", "0"},
      {{"alphabet", "Alpha"}, "alpha", "1"},
      {{"x", ""}, "", "1"},
      {{"x", "y"}, "", "0"},
      {{}, "", "none"},
      {{"Alpha"}, "gamma", "none"},
      {{"Alpha"}, "/root", "none"},  // only names match, never ids or roots
      {{"Alpha"}, "0", "none"},
      {{"école"}, "ÉCOLE", "0"},
      {{"ÉCOLE Normale"}, "école n", "0"},
      {{"ΟΔΟΣ"}, "οδος", "0"},  // the final sigma of the name folds to ς
      {{"İstanbul"}, "i\u0307stanbul", "0"},
      {{"Straße"}, "STRASSE", "none"},  // lower-casing, not case folding
  };
  for (const auto& c : cases) {
    const auto found = disk::match_project(entries_named(c.names), c.query);
    EXPECT_EQ(found ? found->id : "none", c.expected) << c.query;
  }
}

class ProjectsIndexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without HOME, no real home directory can supply a storage root, and the variable set next
    // decides alone.
    env_.unset("HOME");
    env_.set("VIMO_STORAGE_DEFAULT_ROOT", dir_.path().string());
  }
  void write_index(const fs::path& root, const std::string& bytes) {
    fs::create_directories(root);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any test reads it. Truncation lets a second call replace the index.
    std::ofstream(root / "projects.json", std::ios::binary | std::ios::trunc) << bytes;
  }
  vimo::testing::ScopedEnv env_;
  vimo::testing::TempDir dir_{"vpi"};
};

TEST_F(ProjectsIndexFile, FileKindsThatCannotBeReadAreAnEmptyIndex) {
  for (const auto& c : vimo::testing::kUnreadableKinds) {
    // The bytes passed are a valid index of one entry, so an empty result is down to the kind of
    // file and not its content.
    vimo::testing::make_file_kind(dir_.path() / "projects.json", c.kind, "[" + kAlpha + "]");
    bool empty = false;
    const auto took = vimo::testing::time_of([&] { empty = disk::read_projects_index().empty(); });
    EXPECT_TRUE(empty) << c.name;
    // An empty result is not enough: a read that waited on the file before giving up would exceed
    // this bound.
    EXPECT_LT(took, vimo::testing::kRefusalBound) << c.name;
  }
  // The same path and bytes as a regular file give one entry, which shows that the refusals above
  // did not come from the setup.
  vimo::testing::make_file_kind(dir_.path() / "projects.json", vimo::testing::FileKind::Regular, "[" + kAlpha + "]");
  EXPECT_EQ(disk::read_projects_index().size(), 1u);
}

TEST_F(ProjectsIndexFile, ReadsTheStorageRootAfreshOnEachCall) {
  // The path is worked out from the root alone; no index file exists yet.
  EXPECT_EQ(disk::projects_index_path(), dir_.path() / "projects.json");
  EXPECT_TRUE(disk::read_projects_index().empty());
  // Even the empty query, which matches any name, finds nothing in an empty index.
  EXPECT_FALSE(disk::resolve_project(""));

  write_index(dir_.path(), "[" + kAlpha + R"(,{"id":"2","name":"alphabet","rootPath":"/b","createdAt":"t2"}])");
  ASSERT_EQ(disk::read_projects_index().size(), 2u);
  // "BET" is contained only in "alphabet", so the second entry's root is returned.
  EXPECT_EQ(disk::resolve_project("BET")->root_path, "/b");

  // Valid JSON, but not an array. The two entries read just before must not survive from the
  // earlier calls.
  write_index(dir_.path(), "{}");
  EXPECT_TRUE(disk::read_projects_index().empty());
  EXPECT_FALSE(disk::resolve_project("alpha"));

  fs::remove(dir_.path() / "projects.json");
  // A directory now stands where the file was, and reading it gives an empty index rather than an
  // error. It stays there, so the match at the end can only come from the moved root.
  fs::create_directory(dir_.path() / "projects.json");
  EXPECT_TRUE(disk::read_projects_index().empty());

  // A storage-location record moves the storage root, and the index with it.
  const fs::path moved = dir_.path() / "moved";
  write_index(moved, "[" + kAlpha + "]");
  // The record lies in the default root, which the environment still names, and points to the new
  // one. Its stream closes with the statement, so the next call reads it whole.
  std::ofstream(dir_.path() / "storage-location.json") << R"({"schemaVersion":1,"activeRoot":")" + moved.string() + "\"}";
  EXPECT_EQ(disk::projects_index_path(), moved / "projects.json");
  EXPECT_EQ(disk::resolve_project("alpha")->id, "1");
}

TEST_F(ProjectsIndexFile, WithoutAStorageRootTheFallbackInTmpIsUsed) {
  // SetUp has already unset HOME, so with this variable gone as well neither is left to name a
  // root.
  env_.unset("VIMO_STORAGE_DEFAULT_ROOT");
  EXPECT_EQ(disk::projects_index_path(), fs::path("/tmp/vimo-cli-fallback/projects.json"));
}

}  // namespace
