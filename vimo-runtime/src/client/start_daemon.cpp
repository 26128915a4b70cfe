// Finding and launching the profile's daemon.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "unique_fd.hpp"
#include "vimo/runtime/client.hpp"

extern char** environ;

namespace vimo::runtime::client {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDaemonName = "vimod";

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> running_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

std::optional<fs::path> find_on_path() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    // An empty entry stands for the current directory.
    const fs::path candidate = piece.empty() ? fs::path(kDaemonName) : fs::path(piece) / kDaemonName;
    if (path_exists(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The running executable when it is vimod, else vimod beside it, else the first on PATH.
fs::path find_daemon() {
  if (const auto exe = running_executable()) {
    if (exe->filename() == kDaemonName) return *exe;
    const fs::path sibling = exe->parent_path() / kDaemonName;
    if (exe->has_parent_path() && path_exists(sibling)) return sibling;
  }
  if (auto found = find_on_path()) return *found;
  throw RuntimeClientError::not_running("could not find vimod next to the CLI or on PATH");
}

[[noreturn]] void fail_io(int errnum) { throw RuntimeClientError::io(protocol::IoError::os(errnum)); }

void refuse_paths_with_nul(const profile::ProfilePaths& paths) {
  // The system calls would create the directory at the path cut at the NUL.
  for (const fs::path* dir : {&paths.profile_root, &paths.logs, &paths.socket_dir}) {
    if (profile::has_nul(*dir))
      throw RuntimeClientError::io(
          protocol::IoError(protocol::IoKind::InvalidInput, "paths must not contain interior null bytes"));
  }
}

// Keeps the log handles clear of 0, 1 and 2 so that the child's redirections cannot clobber them.
detail::UniqueFd above_stdio(int fd) {
  if (fd < 0 || fd > 2) return detail::UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) fail_io(err);
  return detail::UniqueFd(moved);
}

struct LogHandles {
  detail::UniqueFd out;
  detail::UniqueFd err;
};

LogHandles open_log(const profile::ProfilePaths& paths) {
  const fs::path log = paths.logs / "vimod.log";
  LogHandles h{above_stdio(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)), detail::UniqueFd()};
  if (h.out.get() < 0) fail_io(errno);
  h.err = detail::UniqueFd(::fcntl(h.out.get(), F_DUPFD_CLOEXEC, 3));
  if (h.err.get() < 0) fail_io(errno);
  return h;
}

// The caller's environment with VIMO_PROFILE replaced, so the daemon never sees an old form.
std::vector<std::string> daemon_environment(const std::string& profile) {
  static constexpr std::string_view kKey = "VIMO_PROFILE=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).substr(0, kKey.size()) != kKey) env.emplace_back(*e);
  }
  env.push_back(std::string(kKey) + profile);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup(const LogHandles& log) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // A daemon in its own session, with default signal handling whatever the caller changed.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, log.out.get(), 1);
    posix_spawn_file_actions_adddup2(&actions_, log.err.get(), 2);
    // Nothing of the caller's but the three standard descriptors reaches the daemon.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

void start_daemon(const RuntimeClient& client) {
  const profile::ProfilePaths& paths = client.paths();
  refuse_paths_with_nul(paths);
  if (const int err = paths.create_dirs(); err != 0) fail_io(err);
  const fs::path program = find_daemon();
  const LogHandles log = open_log(paths);
  std::vector<std::string> args = {program.native(), "--profile", client.profile()};
  std::vector<std::string> env = daemon_environment(client.profile());
  auto argv = pointers(args);
  auto envp = pointers(env);
  const SpawnSetup setup(log);
  pid_t pid = 0;
  // Reports set-up failures (setsid, redirections) and exec failures alike.
  const int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) fail_io(rc);
}

}  // namespace vimo::runtime::client
