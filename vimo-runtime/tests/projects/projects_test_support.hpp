#pragma once
// A real vimod with a `codex` stand-in first on its PATH, and the helpers the project, board,
// bootstrap and advisor tests share.
#include <sys/stat.h>

#include <string>

#include "daemon/daemon_test_support.hpp"

namespace vimo::runtime::daemon::testing {

// Records what it was started with under $CODEX_RECORD_DIR/<VIMO_SESSION_ID>: each argument
// byte for byte (.arg1 ...), the physical working directory (.cwd), the VIMO_* variables
// (.env) and, last, the argument count (.argc). Then it prints a line and appends every line
// typed into it to .input.
inline constexpr const char* kCodexStandIn = R"(#!/bin/sh
base="$CODEX_RECORD_DIR/$VIMO_SESSION_ID"
i=0
for a in "$@"; do
  i=$((i + 1))
  printf '%s' "$a" > "$base.arg$i"
done
pwd -P > "$base.cwd"
env | grep '^VIMO_' | sort > "$base.env"
printf '%s\n' "$i" > "$base.argc.tmp" && mv "$base.argc.tmp" "$base.argc"
echo "codex stand-in ready"
while IFS= read -r line; do printf '%s\n' "$line" >> "$base.input"; done
)";

class ProjectsDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    fs::create_directories(home());
    fs::create_directories(bin_dir());
    fs::create_directories(record_dir());
    const fs::path codex = bin_dir() / "codex";
    std::ofstream(codex) << kCodexStandIn;
    fs::permissions(codex, fs::perms::owner_all);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path bin_dir() const { return root_ / "bin"; }
  fs::path record_dir() const { return root_ / "rec"; }

  // The daemon, and so every session's login shell, sees the stand-in first on PATH. Debian's
  // zshenv replaces PATH only when it is empty or exactly "/bin:/usr/bin", which this is not.
  void start_daemon() {
    start_ready({"--profile", kProfile},
                {{"PATH", bin_dir().string() + ":/usr/bin:/bin"}, {"CODEX_RECORD_DIR", record_dir().string()}});
  }

  std::string error_message(std::string_view kind, json::Value payload) {
    const Attempt refused = attempt(kind, std::move(payload));
    if (refused.error.empty()) ADD_FAILURE() << kind << " did not fail";
    else EXPECT_EQ(refused.code, "runtime_error");
    return refused.error;
  }

  // What the stand-in of a session recorded, once it has started.
  std::string recorded(const std::string& session_id, const std::string& suffix) {
    const fs::path marker = record_dir() / (session_id + ".argc");
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); })) << "codex stand-in did not start";
    return read_file(record_dir() / (session_id + suffix));
  }

  // A row stored directly, for requests that need sessions but no running program.
  db::SessionRecord insert_session(const std::string& id, const std::string& title, const std::string& status,
                                   std::optional<int64_t> row = std::nullopt, std::optional<int64_t> col = std::nullopt,
                                   const std::string& created_at = "2024-01-01T00:00:00+00:00") {
    db::SessionRecord r;
    r.id = id;
    r.title = title;
    r.kind = "pty";
    r.status = status;
    r.command = "/bin/zsh";
    r.grid_row = row;
    r.grid_col = col;
    r.created_at = created_at;
    r.updated_at = created_at;
    store().insert_session(r);
    return r;
  }

  // Spawns through the socket; the new session's id.
  std::string spawn(json::Value payload) {
    return call("session.spawn", std::move(payload))["session"]["id"].get<std::string>();
  }
};

}  // namespace vimo::runtime::daemon::testing
