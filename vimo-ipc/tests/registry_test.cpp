// Reading registry.json: the record rules of an entry and what a bad file reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "ipc_test_support.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/ipc/registry.hpp"

namespace vimo::ipc {
namespace {

// Lower case with hyphens, because the tests compare it with what uuid::hyphenated returns. Its 36
// characters also count in the columns expected by ABadFileFailsTheWholeRead.
constexpr const char* kId = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";

// Builds one object with the five required fields. The extra text lands just before the closing
// brace, so it must bring its own leading comma. With the default arguments the object is 124
// characters long, and the error columns below depend on that length.
std::string entry(const std::string& extra = "", const std::string& id = kId) {
  return R"({"sessionID":")" + id + R"(","name":"build","engine":"codex","gridLabel":"[1, 2]","status":"running")" +
         extra + "}";
}

TEST(RegistryTest, EmptyRegistriesHaveNoEntries) {
  testing::IpcTree tree;
  EXPECT_TRUE(read_entries(tree.paths()).empty()) << "missing file";
  // Blank content counts as an empty registry although it is not valid JSON. The no-break space
  // (U+00A0) shows that blank here is wider than JSON's own whitespace.
  for (const std::string text : {"", "\n\n\n", " \t\u00a0\n", "[]", " [ ] \n"}) {
    tree.registry(text);
    EXPECT_TRUE(read_entries(tree.paths()).empty()) << text;
  }
}

TEST(RegistryTest, EntriesInFileOrderWithTheirOptionalFields) {
  testing::IpcTree tree;
  // The second entry carries an unknown member "x", which must be ignored. The third reuses the
  // first one's session id, and both must come back, so reading does not merge duplicates.
  tree.registry("[" + entry() + "," +
                entry(R"(,"projectName":"alpha","agentName":"ag","teamID":"not-a-uuid","teamName":"red","x":[{}])",
                      "00000000-0000-4000-8000-00000000000b") +
                "," + entry(R"(,"projectName":null,"agentName":null,"teamID":null,"teamName":null)") + "]\n");
  const auto entries = read_entries(tree.paths());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(uuid::hyphenated(entries[0].session_id), kId);
  EXPECT_EQ(entries[0].name, "build");
  EXPECT_EQ(entries[0].engine, "codex");
  EXPECT_EQ(entries[0].grid_label, "[1, 2]");
  EXPECT_EQ(entries[0].status, "running");
  // True if even one of the four optionals is set, so this line checks that absent members stay
  // unset. The same check on the third entry shows that an explicit null reads like an absent
  // member.
  EXPECT_FALSE(entries[0].project_name || entries[0].agent_name || entries[0].team_id || entries[0].team_name);
  EXPECT_EQ(uuid::hyphenated(entries[1].session_id), "00000000-0000-4000-8000-00000000000b");
  EXPECT_EQ(entries[1].project_name, "alpha");
  EXPECT_EQ(entries[1].agent_name, "ag");
  // A team id is kept as plain text, unlike the session id, which has to parse as a UUID.
  EXPECT_EQ(entries[1].team_id, "not-a-uuid");
  EXPECT_EQ(entries[1].team_name, "red");
  EXPECT_FALSE(entries[2].project_name || entries[2].agent_name || entries[2].team_id || entries[2].team_name);
}

TEST(RegistryTest, EveryUuidFormAndTheArrayForm) {
  const std::vector<std::string> ids = {
      "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB", "6f1c2d3e4a5b4c6d8e7f0123456789ab",
      "{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab}", "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0123456789AB"};
  testing::IpcTree tree;
  // Upper case, no hyphens, braces and the urn:uuid: prefix must all parse to the same id, so each
  // is compared in its one hyphenated form.
  for (const auto& id : ids) {
    tree.registry("[" + entry("", id) + "]");
    const auto entries = read_entries(tree.paths());
    ASSERT_EQ(entries.size(), 1u) << id;
    EXPECT_EQ(uuid::hyphenated(entries[0].session_id), kId) << id;
  }
  // An entry may also be an array, its values taken by position: session id, name, engine, grid
  // label, status, then project name, agent name, team id and team name. The first array stops
  // after status, which leaves the optional ones unset; the second uses nulls to skip to the team
  // name.
  tree.registry(std::string(R"([[")") + kId + R"(","n","shell","[2, 1]","done"],[")" + kId +
                R"(","m","shell","[2, 2]","done","p",null,null,"t"]])");
  const auto entries = read_entries(tree.paths());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].grid_label, "[2, 1]");
  EXPECT_FALSE(entries[0].project_name);
  EXPECT_EQ(entries[1].project_name, "p");
  EXPECT_EQ(entries[1].team_name, "t");
}

TEST(RegistryTest, ABadFileFailsTheWholeRead) {
  struct Case {
    std::string content;
    std::string error;
  };
  // Columns count from 1 and name the last character read when the fault shows. After "[" and a
  // 124-character entry, "]" is column 126, the space 127 and the stray "x" 128. A repeated "name"
  // key starts at 126, after the comma at 125, and is reported at its closing quote, 131. A bad id
  // is reported at its closing quote too: 15 characters come before it, so four digits give 15 + 4
  // + 1 = 20. Bytes that are not UTF-8 count as an IO error, not a parse error.
  const std::vector<Case> cases = {
      {"[" + entry() + R"(,{"sessionID":")" + kId + R"(","name":"a","engine":"e","gridLabel":"g"}])",
       "JSON parse error: missing field `status` at line 1 column 218"},
      {"[" + entry(R"(,"name":"again")") + "]", "JSON parse error: duplicate field `name` at line 1 column 131"},
      {"{" + std::string(R"("sessions":[]})"), "JSON parse error: invalid type: map, expected a sequence at line 1 column 0"},
      {"[" + entry("", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ag") + "]",
       "JSON parse error: UUID parsing failed: invalid character `g` at 36 at line 1 column 52"},
      {"[" + entry("", "1234") + "]",
       "JSON parse error: UUID parsing failed: invalid length 4, expected 32 or 36 characters (or a braced or "
       "urn:uuid: form) at line 1 column 20"},
      {"[" + entry() + "] x", "JSON parse error: trailing characters at line 1 column 128"},
      {"[" + entry(R"(,"status":1)") + "]", "JSON parse error: duplicate field `status` at line 1 column 133"},
      {R"([{"sessionID":")" + std::string(kId) + R"(","name":7}])",
       "JSON parse error: invalid type: integer `7`, expected a string at line 1 column 61"},
      {"[\"a\xff\"]", "IO error: stream did not contain valid UTF-8"},
  };
  testing::IpcTree tree;
  for (const auto& c : cases) {
    tree.registry(c.content);
    try {
      read_entries(tree.paths());
      // Reached only when the read did not throw. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "no failure for " << c.content;
    } catch (const RegistryError& e) {
      EXPECT_EQ(e.message(), c.error) << c.content;
    }
  }
}

TEST(RegistryTest, ADirectoryInTheFilesPlaceIsAnIoError) {
  testing::IpcTree tree;
  // Creates a directory at the registry file's own path. Unlike a missing file, which reads as no
  // entries, this must be an error.
  std::filesystem::create_directories(tree.paths().registry_file());
  try {
    read_entries(tree.paths());
    ADD_FAILURE() << "no failure";
  } catch (const RegistryError& e) {
    EXPECT_EQ(e.kind(), RegistryError::Kind::Io);
    EXPECT_EQ(e.message(), "IO error: Is a directory (os error 21)");
  }
}

// Each read ends: a FIFO is not waited on, an endless or huge file is not read whole.
TEST(RegistryTest, FileKindsThatCannotBeReadAreIoErrorsOrAbsent) {
  using ::vimo::testing::FileKind;
  testing::IpcTree tree;
  struct stat dev {};
  ::stat("/dev/zero", &dev);
  // The expected outcome for the device follows the mode found on this machine: 0666 & 0022 is not
  // zero, so "no entries" is expected, while 0644 & 0022 is zero and the error is expected.
  const bool dev_shared = (dev.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const std::map<FileKind, std::string> outcomes = {
      {FileKind::Directory, "IO error: Is a directory (os error 21)"},
      {FileKind::Fifo, "IO error: not a regular file"},
      // A device others may write to is no trusted place; one they may not is no regular file.
      {FileKind::LinkToDevZero, dev_shared ? "no entries" : "IO error: not a regular file"},
      {FileKind::OverTheBound, "IO error: file is larger than 64 MiB"},
  };
  // A kind added to kUnreadableKinds needs a row in outcomes as well, since at() throws for a
  // missing key.
  for (const auto& c : ::vimo::testing::kUnreadableKinds) {
    ::vimo::testing::make_file_kind(tree.paths().registry_file(), c.kind, "[" + entry() + "]");
    std::string outcome;
    const auto took = ::vimo::testing::time_of([&] {
      try {
        // No expected outcome is "entries", so a read that does return some fails the comparison
        // below.
        outcome = read_entries(tree.paths()).empty() ? "no entries" : "entries";
      } catch (const RegistryError& e) {
        outcome = e.message();
      }
    });
    EXPECT_EQ(outcome, outcomes.at(c.kind)) << c.name;
    // Catches a read that ends with the right outcome but only after too long.
    EXPECT_LT(took, ::vimo::testing::kRefusalBound) << c.name;
  }
}

}  // namespace
}  // namespace vimo::ipc
