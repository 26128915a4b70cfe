#pragma once
// A real vimod whose PATH starts with a `codex` stand-in. The stand-in records what each agent
// session received (arguments, VIMO_* environment, working directory) under the session's id,
// prints a line and waits for input, so the sessions stay live until they are stopped.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "daemon/daemon_test_support.hpp"
#include "vimo/runtime/client.hpp"

namespace vimo::runtime::daemon::testing {

struct CodexCall {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // VIMO_* only
  std::string cwd;
};

inline std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t nul = bytes.find('\0'); nul != std::string::npos; nul = bytes.find('\0', start)) {
    parts.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  return parts;
}

class WorkflowTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    fs::create_directories(calls_dir());
    project_ = root_ / "proj";
    fs::create_directories(project_);
    write_codex("", "echo codex stand-in ready\nread -r line\n");
    const char* path = std::getenv("PATH");
    start_env_ = {{"PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                  {"FAKE_CODEX_OUT", calls_dir().string()}};
    start_ready({"--profile", kProfile}, start_env_);
  }

  fs::path calls_dir() const { return root_ / "calls"; }

  // The stand-in: `first`, then the record of its call (written to a temporary name and
  // renamed, so a file that exists is complete), then `then`.
  void write_codex(const std::string& first, const std::string& then) {
    const fs::path codex = root_ / "bin" / "codex";
    const fs::path next = root_ / "bin" / "codex.next";
    std::ofstream(next) << "#!/bin/bash\n" + first +
                               "out=\"$FAKE_CODEX_OUT/$VIMO_SESSION_ID\"\n"
                               "printf '%s\\0' \"$@\" > \"$out.args\"\n"
                               "env -0 | grep -z '^VIMO_' > \"$out.env\"\n"
                               "pwd -P > \"$out.cwd\"\n"
                               "mv \"$out.args\" \"$out.call\"\n" +
                               then;
    ::chmod(next.c_str(), 0755);
    fs::rename(next, codex);
  }
  // From now on the stand-in ignores the hang-up a daemon's end gives it, as an agent may, and
  // so outlives its daemon.
  void deafen_codex() { write_codex("trap '' HUP\n", "exec sleep 1000\n"); }

  // What the stand-in of this session received, once it has run.
  CodexCall codex_call(const std::string& session_id) {
    const fs::path base = calls_dir() / session_id;
    EXPECT_TRUE(eventually([&] { return fs::exists(base.string() + ".call"); }, 10000ms))
        << "codex never ran for session " << session_id;
    CodexCall out;
    out.args = split_nul(read_file(base.string() + ".call"));
    for (const std::string& pair : split_nul(read_file(base.string() + ".env"))) {
      const size_t eq = pair.find('=');
      out.env[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    out.cwd = read_file(base.string() + ".cwd");
    if (!out.cwd.empty() && out.cwd.back() == '\n') out.cwd.pop_back();
    return out;
  }

  // How many sessions the stand-in has run for so far.
  size_t codex_runs() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(calls_dir())) n += entry.path().extension() == ".call";
    return n;
  }

  // The server's message for a refused request; "(ok)" when it succeeded.
  std::string refusal(std::string_view kind, json::Value payload) {
    const Attempt refused = attempt(kind, std::move(payload));
    return refused.error.empty() ? "(ok)" : refused.error;
  }

  json::Value run_of(const json::Value& reply) { return reply.at("run"); }

  // The stored events about a subject, oldest first.
  std::vector<db::EventRecord> events_about(const std::string& subject) {
    std::vector<db::EventRecord> out;
    for (auto& event : store().list_events(1000))
      if (event.subject_id == subject) out.push_back(std::move(event));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
  }

  std::string session_status(const std::string& id) {
    const auto session = store().get_session(id);
    return session ? session->status : "(none)";
  }

  std::map<std::string, std::string> start_env_;
  fs::path project_;
};

}  // namespace vimo::runtime::daemon::testing
