// The README's first session as its reader runs it: the example under "Using it" is taken
// from README.md itself and run line by line in one shell, with `./scripts/run` standing for
// the built `vimo` (no build step), in a temporary root. Every line must succeed, and nothing
// may be left running after the last one.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "vimo/vimo_test_support.hpp"

namespace {

using namespace vimo::cli::vimo::testing;

// The first block of indented lines after the heading "## Using it", without the indent.
std::string first_session_block(const std::string& readme) {
  std::istringstream in(readme.substr(readme.find("\n## Using it\n") + 1));
  std::string block, line;
  bool inside = false;
  while (std::getline(in, line)) {
    const bool indented = line.starts_with("    ");
    if (inside && !indented) break;
    if (indented) {
      inside = true;
      block += line.substr(4) + "\n";
    }
  }
  return block;
}

TEST(ReadmeFirstSession, RunsAsWrittenAndLeavesNothingRunning) {
  VimoRoot root;
  const std::string block = first_session_block(read_file(VIMO_README_PATH));
  ASSERT_NE(block.find("./scripts/run daemon start"), std::string::npos) << block;

  // The reader's checkout, whose ./scripts/run is the built vimo.
  const fs::path checkout = root.path() / "checkout";
  fs::create_directories(checkout / "scripts");
  write_script(checkout / "scripts" / "run", "exec '" + (bin_dir() / "vimo").string() + "' \"$@\"");

  // The first line that fails ends the run and is named.
  const std::string script = "set -e\ntrap 'echo \"README line failed: $BASH_COMMAND\" >&2' ERR\n" + block;
  ::vimo::testing::RunOptions o;
  o.cwd = checkout;
  o.null_stdin = true;
  o.limit = std::chrono::seconds(120);
  const ProgramRun run = ::vimo::testing::run_program({"/bin/bash", "-c", script}, root.env(), o);
  EXPECT_EQ(run.status, 0) << run.err << "\n--- output:\n" << run.out;

  // Nothing left running: every daemon asked to stop has ended (it answers first, then
  // exits), and none other was started: no profile's lock is held, no socket is left.
  std::error_code ec;
  for (const auto& profile : fs::directory_iterator(root.runtime_root() / "profiles", ec)) {
    const std::string name = profile.path().filename().string();
    EXPECT_TRUE(eventually([&] { return !root.daemon_holds_lock(name); })) << name << " still running";
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& socket : fs::directory_iterator(root.socket_dir(), ec))
      if (socket.path().extension() == ".sock") return false;
    return true;
  })) << "a socket is left in " << root.socket_dir();
}

}  // namespace
