#pragma once
// Runs a piece of printing code in a forked child whose stdout and stderr are pipes (or a
// file the test chooses), and returns the exact bytes and the exit status, with the program
// output set up as a tool's main does.
#include <functional>

#include "vimo/cli/output.hpp"
#include "vimo/testing/process.hpp"

namespace vimo::cli::testing {

using vimo::testing::ProgramRun;
using vimo::testing::StdoutSink;

inline ProgramRun run_captured(const std::function<void()>& body, StdoutSink sink = StdoutSink::Pipe) {
  vimo::testing::RunOptions o;
  o.sink = sink;
  return vimo::testing::run_in_child([&] {
    output::start_program();
    body();
    output::flush_stdout();
  }, o);
}

}  // namespace vimo::cli::testing
