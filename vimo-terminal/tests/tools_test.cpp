// The test tools, run as programs.
#include <gtest/gtest.h>

#include <string>

#include "vimo/testing/process.hpp"

namespace {

// The tools are built beside this test binary.
std::string tool(const char* name) { return (vimo::testing::tests_dir() / name).string(); }

// The standard output of a shell command line.
std::string run(const std::string& command) {
  vimo::testing::RunOptions o;
  // Only standard output is held against the expected text.
  o.collect_stderr = false;
  return vimo::testing::run_program({"/bin/sh", "-c", command}, vimo::testing::current_env(), o).out;
}

TEST(VtScreen, PrintsLinesCursorAndCells) {
  // A chunk of one byte splits both the colour sequence and the three bytes of U+4E00, so the
  // parser has to carry its state from call to call. Cell 1,1 is the right half of that wide
  // character, hence its zero ch.
  std::string out = run("printf 'ab\\033[31mc   \\r\\n\\344\\270\\200' | " + tool("vt_screen") +
                        " --cols 10 --rows 3 --chunk 1 --cell 0,2 --cell 1,1");
  EXPECT_EQ(out,
            "abc\n\u4e00\n\ncursor=1,2\n"
            "ch=U+0063 fg=0xCC241DFF bg=0x000000FF attrs=0x00\n"
            "ch=U+0000 fg=0xCC241DFF bg=0x000000FF attrs=0x80\n");
}

TEST(PtyRun, ReportsExitTitleAndBells) {
  // Two BEL bytes are printed but one bell is counted, as the first ends the title. The pty turns
  // the final \n into \r\n.
  std::string out = run(tool("pty_run") +
                        " --cols 30 --rows 4 --env VIMO_PTY_RUN_TEST=from-env -- /bin/sh -c "
                        "'printf \"\\033]2;T\\007%s\\007\\n\" \"$VIMO_PTY_RUN_TEST\"; exit 3'");
  EXPECT_EQ(out, "\x1b]2;T\afrom-env\a\r\nexit_code=3\ntitle=T\nbells=1\n");
}

TEST(PtyRun, KillAfterEndsAStubbornProgram) {
  // The shell ignores TERM and HUP and never stops by itself, so the run ends only if the kill
  // goes further than those signals.
  std::string out = run(tool("pty_run") + " --kill-after 100 -- /bin/zsh -fc \"trap '' TERM HUP; while :; do :; done\"");
  EXPECT_EQ(out, "exit_code=1\ntitle=\nbells=0\n");
}

}  // namespace
