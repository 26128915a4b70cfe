// Every program under a file-size limit: its output past the limit is a failed write, which it
// reports, never the signal that would end it there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/testing/small_disk.hpp"

namespace vimo::testing {
namespace {

namespace fs = std::filesystem;

// Runs the listed programs one at a time with stdout going to a size-limited file, and checks both
// the exit status and the message on stderr. HOME, TMPDIR and the storage and runtime roots lie in
// the scratch directory.
TEST(WriteSignals, NoProgramIsEndedByTheFileSizeLimit) {
  TempDir dir("vws");
  const Env env = {{"HOME", (dir.path() / "home").string()},
                   {"VIMO_STORAGE_DEFAULT_ROOT", (dir.path() / "st").string()},
                   {"VIMO_RUNTIME_ROOT", (dir.path() / "rt").string()},
                   {"TMPDIR", dir.path().string()},
                   {"PATH", "/usr/bin:/bin"}};
  struct Case {
    std::vector<std::string> argv;
    std::string input;
  };
  // vimo-mcp is the one case without --help: it gets an initialize request on stdin, so that its
  // reply is the output that meets the limit.
  const std::vector<Case> cases = {
      {{"vimo", "--help"}, ""},           {{"vimo-tui", "--help"}, ""},       {{"vimod", "--help"}, ""},
      {{"vimo-send", "--help"}, ""},      {{"vimo-list", "--help"}, ""},      {{"vimo-read", "--help"}, ""},
      {{"vimo-events", "--help"}, ""},    {{"vimo-deploy", "--help"}, ""},    {{"vimo-dispatch", "--help"}, ""},
      {{"vimo-eternal", "--help"}, ""},   {{"vimo-bootstrap", "--help"}, ""}, {{"vimo-kanban", "--help"}, ""},
      {{"vimo-projects", "--help"}, ""},  {{"vimo-system", "--help"}, ""},
      {{"vimo-mcp"}, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"},
  };
  const fs::path out = dir.path() / "out";
  for (Case c : cases) {
    SCOPED_TRACE(c.argv[0]);
    // The file exists and is empty before each program starts, so what the previous case wrote
    // takes up none of this one's limit.
    std::ofstream(out, std::ios::trunc).flush();
    // The loop copies the case so that the bare name, already used for the trace, can become a
    // full path here.
    c.argv[0] = (bin_dir() / c.argv[0]).string();
    RunOptions o;
    o.input = c.input;
    o.stdout_path = out;
    o.in_child = [] { limit_program_file_size(1); };
    const ProgramRun r = run_program(c.argv, env, o);
    EXPECT_GT(r.status, 0) << "-1: ended by a signal; stderr: " << r.err;
    // Error 27 is EFBIG on Linux, which a write past the limit returns only when SIGXFSZ does not
    // end the process first.
    EXPECT_NE(r.err.find("File too large (os error 27)"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vimo::testing
