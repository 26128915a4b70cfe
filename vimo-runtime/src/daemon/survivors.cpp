#include "survivors.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "group_steps.hpp"
#include "vimo/io.hpp"

namespace vimo::runtime::daemon {

namespace {

// A descriptor that names this very process, whatever later takes its pid.
std::shared_ptr<io::UniqueFd> open_pidfd(pid_t pid) {
  auto fd = std::make_shared<io::UniqueFd>(int(::syscall(SYS_pidfd_open, pid, 0)));
  return *fd ? fd : nullptr;
}

bool has_ended(const io::UniqueFd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// This daemon and every process it runs under.
std::set<pid_t> own_ancestry() {
  std::set<pid_t> own;
  for (pid_t pid = ::getpid(); pid > 1 && own.insert(pid).second;) {
    const auto process = core::pty::process_stat(pid);
    if (!process) break;
    pid = process->parent;
  }
  return own;
}

// The left sessions whose leader's pid names nobody else, by that pid (their terminal session's
// id), with the earliest recorded start: a member of the session started no earlier. A pid
// taken by a process that started at another time means the session has no member left: the
// kernel gives a pid out again only once no process holds it as its session or group.
std::map<pid_t, uint64_t> sessions_to_end(const std::vector<LeftSession>& left) {
  std::map<pid_t, uint64_t> sessions;
  const auto boot = core::pty::boot_id();
  if (!boot) return sessions;
  for (const LeftSession& s : left) {
    if (s.leader <= 1 || s.start.boot_id != *boot) continue;  // of an earlier boot: nothing of it runs
    const auto holder = core::pty::process_stat(s.leader);
    if (holder && holder->start_ticks != s.start.ticks) continue;
    const auto [it, added] = sessions.emplace(s.leader, s.start.ticks);
    if (!added && s.start.ticks < it->second) it->second = s.start.ticks;
  }
  return sessions;
}

// Its real, effective and saved user ids are all this process's: anything else, a program
// run through sudo or as another user included, is not ours to end.
bool of_this_user(const std::string& dir) {
  std::string status;
  try {
    status = io::read_file(dir + "/status", {.limit = 64 << 10});
  } catch (const io::IoError&) {
    return false;
  }
  const size_t at = status.find("\nUid:");
  unsigned long real = 0, effective = 0, saved = 0;
  if (at == std::string::npos || std::sscanf(status.c_str() + at + 5, "%lu %lu %lu", &real, &effective, &saved) != 3)
    return false;
  const unsigned long own = ::getuid();
  return real == own && effective == own && saved == own;
}

// A daemon started inside a session (by hand, for another profile) serves sessions of its
// own, which ending it without its shutdown would leave behind.
bool runs_a_daemon(const std::string& dir) {
  char target[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
  if (n <= 0 || size_t(n) >= sizeof target) return false;
  std::string_view path(target, size_t(n));
  constexpr std::string_view kDeleted = " (deleted)";  // the program was replaced meanwhile
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == "vimod";
}

struct Member {
  pid_t pid;
  pid_t group;
  std::shared_ptr<io::UniqueFd> pidfd;
};

struct Found {
  std::vector<Member> members;
  // Groups of the sessions that hold a process left alone: never signalled as a whole.
  std::set<pid_t> kept_groups;
};

Found find_members(const std::map<pid_t, uint64_t>& sessions) {
  Found found;
  const std::set<pid_t> own = own_ancestry();
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = pid_t(std::atol(entry->d_name));
    const auto seen = core::pty::process_stat(pid);
    if (!seen || !seen->lives()) continue;
    const auto session = sessions.find(seen->session);
    if (session == sessions.end() || seen->start_ticks < session->second) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    if (own.count(pid) || !of_this_user(dir) || runs_a_daemon(dir)) {
      found.kept_groups.insert(seen->group);
      continue;
    }
    // The descriptor names the process seen only if that one still holds the pid once it is
    // open: then no later process of that pid is mistaken for it.
    auto pidfd = open_pidfd(pid);
    const auto again = core::pty::process_stat(pid);
    if (!pidfd || !again || again->start_ticks != seen->start_ticks || has_ended(*pidfd)) continue;
    found.members.push_back({pid, again->group, std::move(pidfd)});
  }
  ::closedir(proc);
  return found;
}

core::pty::GroupStop process_stop(const Member& m) {
  return core::pty::GroupStop(m.pid, [fd = m.pidfd] { return has_ended(*fd); }, false);
}

// The whole group of `group`, whose leader may have ended already.
core::pty::GroupStop group_stop(pid_t group) {
  std::shared_ptr<io::UniqueFd> leader = open_pidfd(group);
  return core::pty::GroupStop(group, [leader] { return !leader || has_ended(*leader); });
}

}  // namespace

void end_survivors(const std::vector<LeftSession>& left) {
  const std::map<pid_t, uint64_t> sessions = sessions_to_end(left);
  if (sessions.empty()) return;
  const Found found = find_members(sessions);
  GroupSteps steps;
  std::set<pid_t> groups;
  for (const Member& m : found.members) {
    if (found.kept_groups.count(m.group)) steps.add(process_stop(m), SIGTERM);
    else if (groups.insert(m.group).second) steps.add(group_stop(m.group), SIGTERM);
  }
  steps.run_all();
}

}  // namespace vimo::runtime::daemon
