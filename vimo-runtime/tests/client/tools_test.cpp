// The test tools' own command lines, as the integration tests and reviewers use them.
#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"

namespace vimo::runtime::testing {
namespace {

TEST(PathsProbe, PrintsTheEightPathsOrTheError) {
  const std::string euid = std::to_string(geteuid());
  const std::string base = "/Users/u1/Library/Application Support/Vimo/runtime";
  auto r = run_program({(tests_dir() / "paths-probe").string(), " Team Alpha! "},
                       {{"HOME", "/Users/u1"}, {"TMPDIR", "/var/t/"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"db":")" + base + R"(/profiles/Team-Alpha/runtime.sqlite","logs":")" + base +
                       R"(/profiles/Team-Alpha/logs","profile":"Team-Alpha","profile_root":")" + base +
                       R"(/profiles/Team-Alpha","root":")" + base + R"(","runtime_root":")" + base +
                       R"(","socket":"/var/t/vimo-runtime-)" + euid + R"(/Team-Alpha.sock","socket_dir":"/var/t/vimo-runtime-)" +
                       euid + "\"}\n");
  r = run_program({(tests_dir() / "paths-probe").string()}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: could not resolve Vimo storage root\n");
  EXPECT_EQ(r.out, "");
}

TEST(AtomicJsonTool, WritesReadsAndReportsErrors) {
  TempDir dir;
  const std::string tool = (tests_dir() / "atomic-json").string();
  const std::string file = (dir.path() / "cfg" / "config.json").string();
  EXPECT_EQ(run_program({tool, "read", file}, {}).out, "no value\n");
  EXPECT_EQ(run_program({tool, "write", file, R"({"b":[1,2],"a":{}})"}, {}).status, 0);
  EXPECT_EQ(run_program({tool, "read", file}, {}).out, "{\"a\":{},\"b\":[1,2]}\n");
  std::ofstream(file, std::ios::trunc) << "";
  const auto r = run_program({tool, "read", file}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: file is empty: " + file + "\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vimo::runtime::testing
