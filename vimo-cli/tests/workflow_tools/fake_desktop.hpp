#pragma once
// The fake-desktop stand-in serving a control socket under a temporary IPC base, and the
// workflow tools run in a child process with that base in place of /tmp/vimo-ipc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>

#include "support/capture.hpp"
#include "workflow_tools/fake_vimod.hpp"
#include "workflow_tools/frame.hpp"

namespace vimo::cli::workflow_tools::testing {

class FakeDesktop {
 public:
  // Serves <ipc_base>-<pid>/control.sock and announces itself in <ipc_base>/active-pid.
  FakeDesktop(const fs::path& ipc_base, const fs::path& log, const json::Value& script) : log_(log) {
    const fs::path script_file = log.parent_path() / "desktop-script.json";
    std::ofstream(script_file) << json::compact(script);
    process_ = std::make_unique<vimo::testing::BackgroundProcess>(
        std::vector<std::string>{(tests_dir() / "fake-desktop").string(), "--ipc-dir", ipc_base.string(), "--log",
                                 log.string(), "--script", script_file.string()});
    EXPECT_TRUE(process_->wait_for_line("fake-desktop listening"));
  }

  // The request bodies received since the last call, with each request id written "<id>"
  // once it has been checked to be a fresh UUID v4.
  std::vector<std::string> take_requests() {
    static const std::regex id(R"(^\{"request_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, id)) << line;
      out.push_back(std::regex_replace(line, id, R"({"request_id":"<id>")"));
    }
    in.close();
    fs::remove(log_);
    return out;
  }

 private:
  fs::path log_;
  std::unique_ptr<vimo::testing::BackgroundProcess> process_;
};

// Runs a tool's frame in a forked child, with the environment changed and the given IPC base.
inline ProgramRun run_in_child(const fs::path& ipc_base, const Tool& tool, std::vector<std::string> args,
                            const EnvChanges& changes) {
  args.insert(args.begin(), std::string(tool.program));
  const vimo::cli::testing::ProgramRun captured = vimo::cli::testing::run_captured([&] {
    for (const auto& [name, value] : changes) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    const int status = run_tool_at(ipc_base, tool, static_cast<int>(argv.size()), argv.data());
    output::flush_stdout();
    ::_exit(status);
  });
  return {captured.status, captured.out, captured.err};
}

}  // namespace vimo::cli::workflow_tools::testing
