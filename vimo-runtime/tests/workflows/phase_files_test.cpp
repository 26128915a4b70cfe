// Phase files and agent definitions, on real files in a temporary directory.
#include "workflows/phase_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "workflows/agent_definition.hpp"

namespace vimo::runtime::daemon::workflows {
namespace {

namespace fs = std::filesystem;

// Checks how phase JSON is decoded and read from a directory, and how the front matter of an agent
// definition becomes codex config flags. The decoding and front matter tests work on strings
// alone. The tests on the fixture put real files under a fresh directory that is removed after
// each test, and failure() turns the error of a directory read into text, so one test can walk a
// single path through several broken states.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vwf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates the parents first, and replaces what an earlier write left under the same name.
  void write(const fs::path& rel, std::string_view content) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }
  std::string failure() {
    try {
      read_dispatch_phases(dir_);
    } catch (const Error& e) {
      return e.message();
    }
    return "(read)";
  }
  fs::path dir_;
};

TEST(DispatchPhaseDecoding, ReadsEveryFieldAndIgnoresUnknownKeys) {
  // The blank after the closing brace is allowed, while other trailing text is refused in the next
  // test.
  const auto phase = decode_dispatch_phase(
      R"({"id":"a","order":3,"title":"T","skill":null,"agent":"rev","engine":"codex","prompt":"p",)"
      R"("status":"todo","nextPhaseFile":null} )");
  EXPECT_EQ(phase.id, "a");
  EXPECT_EQ(phase.order, 3);
  EXPECT_EQ(phase.title, "T");
  EXPECT_FALSE(phase.skill);
  EXPECT_EQ(phase.agent, "rev");
  EXPECT_EQ(phase.engine, "codex");
  EXPECT_EQ(phase.prompt, "p");
  EXPECT_EQ(phase.status, "todo");
  // A missing order decodes as 0; the position by file name is filled in only when a directory is
  // read.
  EXPECT_EQ(decode_dispatch_phase("{}").order, 0);
}

TEST(DispatchPhaseDecoding, RefusesWhatAStrictRecordRefuses) {
  // 2.0 and 1e2 are whole numbers but not written as integers, and 9223372036854775808 is one more
  // than int64_t can hold.
  for (const char* bad : {R"({"order":2.0})", R"({"order":1e2})", R"({"order":"1"})",
                          R"({"order":9223372036854775808})", R"({"id":null})", R"({"prompt":"a","prompt":"b"})",
                          R"(["a",1])", R"({"prompt":"a"} x)", "\xEF\xBB\xBF{}", ""}) {
    EXPECT_THROW(decode_dispatch_phase(bad), json::ParseError) << bad;
  }
}

TEST_F(TempDir, PhasesTakeFallbacksInFileNameOrderAndSortByOrderThenId) {
  // Written out of name order, so the fallback order cannot come from the order of creation.
  write("02-api.json", R"({"prompt":"api"})");
  write("01-setup.json", R"({"prompt":"setup"})");
  write("b.json", R"({"order":9,"prompt":"b"})");
  write("a.json", R"({"order":9,"prompt":"a"})");
  // 10 must sort after 9 as a number; as text it would come first.
  write("z.json", R"({"order":10,"id":"first-by-name","prompt":"z"})");
  write("notes.txt", "x");
  // "x" is not JSON, so picking up this file or either neighbour would make the read throw.
  write("phase.JSON", "x");
  write(".json", "x");
  const auto phases = read_dispatch_phases(dir_);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& p : phases) got.emplace_back(p.id, p.order);
  // 01-setup and 02-api are the first and second phase files by name, a and b tie on order 9.
  const std::vector<std::pair<std::string, int64_t>> want{
      {"01-setup", 1}, {"02-api", 2}, {"a", 9}, {"b", 9}, {"first-by-name", 10}};
  EXPECT_EQ(got, want);
}

TEST_F(TempDir, BadPhaseFilesFailWithTheirMessage) {
  const fs::path path = dir_ / "p.json";
  const std::string read = "read dispatch phase " + path.string();
  const std::string parse = "parse dispatch phase " + path.string();
  // The byte 0xff cannot occur in UTF-8, and this fails as a read error, before any parsing.
  write("p.json", "{\"prompt\":\"\xff\"}");
  EXPECT_EQ(failure(), read);
  write("p.json", R"({"prompt":"  "})");
  EXPECT_EQ(failure(), "dispatch phase " + path.string() + " has an empty prompt");
  write("p.json", R"({"prompt":"x","order":2.0})");
  EXPECT_EQ(failure(), parse);
  fs::remove(path);
  // A directory with a matching name is an error, not an entry to skip.
  fs::create_directory(path);
  EXPECT_EQ(failure(), read);
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(failure(), read);  // and returns at once: nothing ever writes the FIFO
}

TEST_F(TempDir, AFileWhereThePhaseDirectoryShouldBeCannotBeListed) {
  write("phases", "x");
  try {
    read_dispatch_phases(dir_ / "phases");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read dispatch phase dir " + (dir_ / "phases").string());
  }
}

TEST(FrontMatter, ModelAndEffortFlags) {
  const std::vector<std::string> both{"-c", "model=\"gpt-5.4\"", "-c", "model_reasoning_effort=\"xhigh\""};
  // Covers a CRLF line, quotes, a trailing comment and capitals at once; effort max is passed on
  // as xhigh.
  EXPECT_EQ(front_matter_flags("---\r\nname: x\nmodel: \"GPT-5.4\" # the default\neffort: max\n---\nbody\n"), both);
  EXPECT_EQ(front_matter_flags("---\nmodel: mini\nmodel: codex\n"),
            (std::vector<std::string>{"-c", "model=\"gpt-5.3-codex\""}));  // later wins, no closing line
  EXPECT_EQ(front_matter_flags("---\neffort: auto\nmodel: gpt-9\n---\n"), std::vector<std::string>{});
  EXPECT_EQ(front_matter_flags("title\n---\nmodel: 5.4\n---\n"), std::vector<std::string>{});
  EXPECT_EQ(front_matter_flags("---\n---\nmodel: 5.4\n"), std::vector<std::string>{});
  // Keys are matched exactly, so Model is ignored, but the value Low is lowercased.
  EXPECT_EQ(front_matter_flags("---\nModel: 5.4\neffort: Low\n"),
            (std::vector<std::string>{"-c", "model_reasoning_effort=\"low\""}));
}

TEST_F(TempDir, AgentDefinitionsAreLookedUpOnlyInsideTheAgentsDirectory) {
  write(".codex/agents/rev.md", "---\nmodel: 5.5\n---\n");
  write("outside.md", "---\nmodel: 5.5\n---\n");
  EXPECT_EQ(agent_flags(dir_, "rev"), (std::vector<std::string>{"-c", "model=\"gpt-5.5\""}));
  // outside.md exists with a valid model, so empty flags show that the path was refused, not that
  // the file was missing.
  for (const std::string& name : std::vector<std::string>{"../../outside", dir_.string() + "/outside", "missing", ".", ".."})
    EXPECT_EQ(agent_flags(dir_, name), std::vector<std::string>{}) << name;
}

}  // namespace
}  // namespace vimo::runtime::daemon::workflows
