// vimo-projects over projects-index fixtures in a temporary storage root.
#include <gtest/gtest.h>

#include "support/tool_run.hpp"
#include "vimo/json.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::cli::desktop_tools::testing {

using namespace vimo::cli::testing;

namespace {

// Runs the built program with its home and storage root inside one temporary directory, which is
// new for each test. projects is public because the free function run_cases calls it.
class ProjectsToolTest : public ::testing::Test {
 public:
  ProgramRun projects(std::vector<std::string> args) {
    // The full path becomes argv[0], which run_tool hands to execve; there is no PATH search.
    args.insert(args.begin(), (bin_dir() / "vimo-projects").string());
    return run_tool(args, {{"HOME", (dir_.path() / "home").string()},
                           {"VIMO_STORAGE_DEFAULT_ROOT", (dir_.path() / "st").string()},
                           {"VIMO_PROFILE", "ignored"}});
  }
  // Writes below the same "st" directory that projects passes as the storage root. write_file
  // creates that directory, so a test that skips this call runs with no storage root at all.
  void write_index(const json::Value& index) { write_file(dir_.path() / "st" / "projects.json", index.dump()); }

 private:
  vimo::testing::TempDir dir_{"vpt"};
};

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  // A case that leaves this out still demands an empty stderr, since run_cases compares it
  // exactly.
  std::string err = "";
};

void run_cases(ProjectsToolTest& test, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const ProgramRun r = test.projects(c.args);
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

// A missing index is an empty list and not an error: list succeeds, and only resolve fails. With
// --toon an empty list prints no bytes, not even a newline.
TEST_F(ProjectsToolTest, WithoutAnIndex) {
  run_cases(*this, {
                       {{"list"}, 0, "[]\n"},
                       {{"--human", "list"}, 0, "[]\n"},
                       {{"list", "--toon"}, 0, ""},
                       {{"resolve", ""}, 1, "", "error [no_match]: no project named ''\n"},
                   });
}

TEST_F(ProjectsToolTest, ListAndResolveOverAnIndex) {
  // The "extra" key and the shuffled key order of the second entry are deliberate input: the
  // expected output has four known keys, sorted by name.
  write_index(json::parse(R"([{"id":"a1","name":"Alphabet","rootPath":"/src/ab","createdAt":"t1","extra":1},)"
                          R"({"name":"alpha","id":"a2","rootPath":"rel/a","createdAt":"t2"}])"));
  const std::string alphabet = R"({"createdAt":"t1","id":"a1","name":"Alphabet","rootPath":"/src/ab"})";
  const std::string alpha = R"({"createdAt":"t2","id":"a2","name":"alpha","rootPath":"rel/a"})";
  // An exact name wins over a partial one, ignoring case: "ALPHA" gives the second entry although
  // "Alphabet" comes first and contains it. Otherwise the first entry containing the text wins, so
  // "pha" and the empty string both give Alphabet. With both format flags --toon prevails. Its
  // "---" line closes each record of a list but is not printed for a single resolved project.
  run_cases(*this, {
                       {{"list"}, 0, "[" + alphabet + "," + alpha + "]\n"},
                       {{"list", "--toon"}, 0,
                        "createdAt\tt1\nid\ta1\nname\tAlphabet\nrootPath\t/src/ab\n---\n"
                        "createdAt\tt2\nid\ta2\nname\talpha\nrootPath\trel/a\n---\n"},
                       {{"resolve", "ALPHA"}, 0, alpha + "\n"},
                       {{"resolve", "pha"}, 0, alphabet + "\n"},
                       {{"resolve", ""}, 0, alphabet + "\n"},
                       {{"resolve", "Alpha", "--human"}, 0,
                        "{\n  \"createdAt\": \"t2\",\n  \"id\": \"a2\",\n  \"name\": \"alpha\",\n  \"rootPath\": \"rel/a\"\n}\n"},
                       {{"--toon", "--human", "resolve", "bet"}, 0,
                        "createdAt\tt1\nid\ta1\nname\tAlphabet\nrootPath\t/src/ab\n"},
                       {{"resolve", "Omega"}, 1, "", "error [no_match]: no project named 'Omega'\n"},
                   });
}

TEST_F(ProjectsToolTest, MalformedIndexReadsAsEmpty) {
  // The second entry lacks three keys, and that discards the whole index. The valid first entry
  // goes too: "alpha" would otherwise match Alphabet as a partial name.
  write_index(json::parse(R"([{"id":"a1","name":"Alphabet","rootPath":"/src/ab","createdAt":"t1"},{"id":"a2"}])"));
  run_cases(*this, {
                       {{"list"}, 0, "[]\n"},
                       {{"resolve", "alpha"}, 1, "", "error [no_match]: no project named 'alpha'\n"},
                   });
}

TEST_F(ProjectsToolTest, UsageErrors) {
  // No subcommand, a missing name, a surplus argument and an unknown flag all exit with 2, apart
  // from the 1 used for no_match. The error text itself is left open.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"resolve"}, {"list", "extra"}, {"--bogus"}}) {
    const ProgramRun r = projects(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args.front());
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  const ProgramRun help = projects({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("QXV-style compact output (one tab-separated key/value per line), best for LLM consumption"),
            std::string::npos)
      << help.out;
}

}  // namespace
}  // namespace vimo::cli::desktop_tools::testing
