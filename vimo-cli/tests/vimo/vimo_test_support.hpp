#pragma once
// Runs the built `vimo` (or a copy of it) as a child process in a temporary runtime root,
// with its standard output and error captured, and stops any daemon it started.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vimo/testing/eventually.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::cli::vimo::testing {

namespace fs = std::filesystem;

using ::vimo::testing::bin_dir;
using ::vimo::testing::tests_dir;
using ::vimo::testing::ProgramRun;

// Runs argv with exactly the given environment and /dev/null as its input; a child still
// running after 30 s is killed. `in_child` runs in the child before exec, after the change of
// directory.
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const fs::path& cwd = {}, const std::function<void()>& in_child = {}) {
  ::vimo::testing::RunOptions o;
  o.cwd = cwd;
  o.in_child = in_child;
  o.null_stdin = true;
  o.limit = std::chrono::seconds(30);
  return ::vimo::testing::run_program(argv, env, o);
}

inline bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

using ::vimo::testing::eventually;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_script(const fs::path& p, const std::string& body) {
  {
    std::ofstream out(p);
    out << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A temporary runtime root with every place the programs use inside it. `vimo` runs with
// exactly this environment (plus what a test adds) and stops any daemon left in `stop_all`.
class VimoRoot {
 public:
  VimoRoot() : dir_("vt") {
    for (const char* sub : {"home", "tmp"}) fs::create_directories(dir_.path() / sub);
    env_ = {
        {"VIMO_RUNTIME_ROOT", (dir_.path() / "rt").string()},
        {"VIMO_RUNTIME_SOCKET_DIR", (dir_.path() / "s").string()},
        {"VIMO_STORAGE_DEFAULT_ROOT", (dir_.path() / "storage").string()},
        {"HOME", (dir_.path() / "home").string()},
        {"TMPDIR", (dir_.path() / "tmp").string()},
        {"PATH", "/usr/bin:/bin"},
    };
  }
  ~VimoRoot() { stop_daemons(); }
  VimoRoot(const VimoRoot&) = delete;
  VimoRoot& operator=(const VimoRoot&) = delete;

  const fs::path& path() const { return dir_.path(); }
  fs::path runtime_root() const { return dir_.path() / "rt"; }
  fs::path socket_dir() const { return dir_.path() / "s"; }
  fs::path socket(const std::string& profile = "cli") const { return socket_dir() / (profile + ".sock"); }
  fs::path profile_dir(const std::string& profile = "cli") const { return runtime_root() / "profiles" / profile; }
  std::map<std::string, std::string>& env() { return env_; }

  ProgramRun vimo(const std::vector<std::string>& args, const fs::path& cwd = {},
           const std::function<void()>& in_child = {}) {
    return run(bin_dir() / "vimo", args, cwd, in_child);
  }
  ProgramRun run(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd = {},
          const std::function<void()>& in_child = {}) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env_, cwd, in_child);
  }

  // Asks every daemon whose socket is in the socket directory to stop, and waits for it.
  void stop_daemons() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(socket_dir(), ec)) {
      const std::string name = entry.path().stem().string();
      if (entry.path().extension() != ".sock") continue;
      vimo({"daemon", "stop", "--profile", name});
      eventually([&] { return !path_exists(entry.path()); });
      eventually([&] { return !daemon_holds_lock(name); });
    }
  }

  // vimod holds an exclusive lock on its profile's vimod.lock until it has exited.
  bool daemon_holds_lock(const std::string& profile = "cli") const {
    const int fd = ::open((profile_dir(profile) / "vimod.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

 private:
  ::vimo::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
};

}  // namespace vimo::cli::vimo::testing
