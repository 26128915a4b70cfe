#include "survivors.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "group_steps.hpp"
#include "vimo/core/pty.hpp"
#include "vimo/io.hpp"

namespace vimo::runtime::daemon {

namespace {

constexpr std::string_view kSessionVariable = "VIMO_SESSION_ID=";

// The session id the environment names, when it names one.
std::optional<std::string_view> session_named(std::string_view environ) {
  size_t start = 0;
  while (start < environ.size()) {
    size_t end = environ.find('\0', start);
    if (end == std::string_view::npos) end = environ.size();
    const std::string_view entry = environ.substr(start, end - start);
    if (entry.starts_with(kSessionVariable)) return entry.substr(kSessionVariable.size());
    start = end + 1;
  }
  return std::nullopt;
}

// A descriptor that names this very process, whatever later takes its pid.
std::shared_ptr<io::UniqueFd> open_pidfd(pid_t pid) {
  auto fd = std::make_shared<io::UniqueFd>(int(::syscall(SYS_pidfd_open, pid, 0)));
  return *fd ? fd : nullptr;
}

bool has_ended(const io::UniqueFd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// This daemon and every process it runs under, with their groups.
struct Ancestry {
  std::set<pid_t> pids;
  std::set<pid_t> groups;
};

Ancestry own_ancestry() {
  Ancestry own;
  for (pid_t pid = ::getpid(); pid > 1 && own.pids.insert(pid).second;) {
    const auto process = core::pty::process_stat(pid);
    if (!process) break;
    own.groups.insert(process->group);
    pid = process->parent;
  }
  return own;
}

struct Survivor {
  pid_t pid;
  pid_t group;
  std::shared_ptr<io::UniqueFd> pidfd;
};

// The user's living processes whose environment names one of `ids`, the daemon's own line aside.
std::vector<Survivor> find_survivors(const std::set<std::string, std::less<>>& ids, const Ancestry& own) {
  std::vector<Survivor> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = pid_t(std::atol(entry->d_name));
    const std::string dir = std::string("/proc/") + entry->d_name;
    struct stat owner {};
    if (own.pids.count(pid) || ::stat(dir.c_str(), &owner) != 0 || owner.st_uid != ::getuid()) continue;
    // Opened before the environment is read: should the process end meanwhile, the check
    // below sees it, and no later process of that pid is mistaken for it.
    auto pidfd = open_pidfd(pid);
    if (!pidfd) continue;
    std::string environ;
    try {
      environ = io::read_file(dir + "/environ");
    } catch (const io::IoError&) {
      continue;
    }
    const auto session = session_named(environ);
    const auto process = core::pty::process_stat(pid);
    if (!session || !ids.count(*session) || !process || has_ended(*pidfd)) continue;
    found.push_back({pid, process->group, std::move(pidfd)});
  }
  ::closedir(proc);
  return found;
}

core::pty::GroupStop process_stop(const Survivor& s) {
  return core::pty::GroupStop(s.pid, [fd = s.pidfd] { return has_ended(*fd); }, false);
}

// The whole group of `group`, whose leader may have ended already.
core::pty::GroupStop group_stop(pid_t group) {
  std::shared_ptr<io::UniqueFd> leader = open_pidfd(group);
  return core::pty::GroupStop(group, [leader] { return !leader || has_ended(*leader); });
}

}  // namespace

void end_survivors(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const Ancestry own = own_ancestry();
  const std::vector<Survivor> survivors = find_survivors({ids.begin(), ids.end()}, own);
  GroupSteps steps;
  std::set<pid_t> groups;
  for (const Survivor& s : survivors) {
    if (own.groups.count(s.group)) steps.add(process_stop(s), SIGTERM);
    else if (groups.insert(s.group).second) steps.add(group_stop(s.group), SIGTERM);
  }
  steps.run_all();
}

}  // namespace vimo::runtime::daemon
