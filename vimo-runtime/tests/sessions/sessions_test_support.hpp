#pragma once
// A real vimod in a temporary root, with a `codex` stand-in first on its PATH, and helpers for
// the session requests.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon/daemon_test_support.hpp"
#include "vimo/runtime/client.hpp"

namespace vimo::runtime::daemon::testing {

// `seq 1 n` as the program writes it with the terminal's output processing off.
inline std::string seq_text(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

class SessionsTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    fs::create_directories(bin_dir());
    fs::create_directories(records_dir());
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "zdot");
    write_codex_stand_in();
    // A login zsh keeps an inherited PATH (Debian resets only an empty or minimal one);
    // ZDOTDIR points at an empty directory so no user start-up file runs.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin_dir().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("ZDOTDIR", (root_ / "zdot").c_str(), 1);
  }

  fs::path bin_dir() const { return root_ / "bin"; }
  fs::path records_dir() const { return root_ / "records"; }

  // Records its arguments, its VIMO_* environment and its directory, prints a line, then waits.
  void write_codex_stand_in() {
    const fs::path script = bin_dir() / "codex";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "record='" << records_dir().string() << "'/\"$VIMO_SESSION_ID\"\n"
        << "{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
        << "  env | grep '^VIMO_' | LC_ALL=C sort | sed 's/^/env=/'\n"
        << "  printf 'cwd=%s\\n' \"$(pwd)\"; } > \"$record.tmp\" && mv \"$record.tmp\" \"$record\"\n"
        << "echo 'codex stand-in ready'\n"
        << "read line\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  }

  // The stand-in's record for a session id (empty until it is written).
  struct CodexRecord {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string cwd;
  };
  CodexRecord codex_record(const std::string& session_id) {
    const fs::path file = records_dir() / session_id;
    eventually([&] { return fs::exists(file); });
    CodexRecord record;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("arg=")) record.args.push_back(line.substr(4));
      if (line.starts_with("cwd=")) record.cwd = line.substr(4);
      if (line.starts_with("env=")) {
        const size_t eq = line.find('=', 4);
        record.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
      }
    }
    return record;
  }

  // The VIMO_* variables a session inherits from this process (and so from the daemon).
  static std::map<std::string, std::string> inherited_vimo_env() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (entry.starts_with("VIMO_") && eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
  }

  // The message of a refused request.
  std::string error_of(std::string_view kind, json::Value payload) {
    const Attempt refused = attempt(kind, std::move(payload));
    return refused.error.empty() ? "(no error)" : refused.error;
  }

  json::Value spawn(json::Value payload) { return call("session.spawn", std::move(payload))["session"]; }
  json::Value spawn_shell(const std::string& command) {
    return spawn({{"engine", "shell"}, {"command", command}, {"title", "t"}});
  }

  std::vector<db::TranscriptChunkRecord> chunks(const std::string& id) {
    return store().transcript_after(id, 0, 1000000);
  }
  // What the transcript holds of one stream ("stdout", "stdin"), in order.
  std::string stream_text(const std::string& id, std::string_view stream) {
    std::string all;
    for (const auto& c : chunks(id))
      if (c.stream == stream) all += c.chunk;
    return all;
  }
  std::string stdout_text(const std::string& id) { return stream_text(id, "stdout"); }
  bool stdout_contains(const std::string& id, const std::string& text) {
    return eventually([&] { return stdout_text(id).find(text) != std::string::npos; });
  }

  std::optional<db::SessionRecord> row(const std::string& id) { return store().get_session(id); }
  // Reconciliation runs before every request, so one request records an ended program.
  std::string status_after_request(const std::string& id) {
    call("runtime.status");
    const auto r = row(id);
    return r ? r->status : "(gone)";
  }

  // Every child of the daemon, across its threads.
  std::vector<pid_t> daemon_children(pid_t daemon) {
    std::vector<pid_t> out;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(daemon) / "task")) {
      std::istringstream in(read_file(task.path() / "children"));
      for (pid_t pid; in >> pid;) out.push_back(pid);
    }
    return out;
  }

  // A program that has ended is gone or waits only to be reaped.
  static bool has_ended(uint32_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  }
  static bool process_gone(uint32_t pid) {
    return eventually([&] { return has_ended(pid); });
  }
};

}  // namespace vimo::runtime::daemon::testing
