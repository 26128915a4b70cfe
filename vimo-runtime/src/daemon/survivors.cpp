#include "survivors.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "fault_points.hpp"
#include "group_steps.hpp"
#include "vimo/timefmt.hpp"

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

// A file by its device and inode, which no renaming or copying gives to another program.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// The daemon's own program as it runs, and the file now at its path (the program replaced by a
// newer build since this daemon started).
std::vector<FileIdentity> daemon_programs() {
  std::vector<FileIdentity> found;
  if (const auto running = identity_of("/proc/self/exe")) found.push_back(*running);
  char target[4096];
  const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
  if (n <= 0 || size_t(n) >= sizeof target) return found;
  std::string path(target, size_t(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (const auto at_path = identity_of(path)) found.push_back(*at_path);
  return found;
}

// A daemon started inside a session (by hand, for another profile) serves sessions of its
// own, which ending it without its shutdown would leave behind. It is told by the program it
// runs, not by its name: any program may be called "vimod".
bool runs_a_daemon(const std::string& dir, const std::vector<FileIdentity>& daemons) {
  const auto program = identity_of(dir + "/exe");
  return program && std::find(daemons.begin(), daemons.end(), *program) != daemons.end();
}

// When a process that started `ticks` after boot started, in nanoseconds since the epoch, by
// this moment's boot time.
std::optional<int64_t> started_at(uint64_t ticks) {
  timespec real{}, boot{};
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return std::nullopt;
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t booted = (int64_t(real.tv_sec) - boot.tv_sec) * kSecond + (real.tv_nsec - boot.tv_nsec);
  return booted + int64_t(ticks / uint64_t(hz)) * kSecond + int64_t(ticks % uint64_t(hz)) * kSecond / hz;
}

// The row is stamped just before its program is started: its leader started within this of the
// row's creation, and a process that took the pid later cannot have started so soon (its pid was
// the leader's until the leader ended).
constexpr int64_t kBeforeCreation = 1'000'000'000;
constexpr int64_t kAfterCreation = 3'000'000'000;

enum class Tie { Ours, NotOurs, Undecided };
struct Decision {
  Tie tie = Tie::NotOurs;
  uint64_t since = 0;  // the earliest start a member may have
};

// Whether the terminal session that bears the row's pid is this row's.
Decision decide(const LeftSession& s, const std::optional<std::string>& boot) {
  if (s.leader <= 1) return {};
  const auto holder = core::pty::process_stat(s.leader);
  if (s.start) {
    if (!boot) return {Tie::Undecided};
    if (s.start->boot_id != *boot) return {};  // of an earlier boot: nothing of it runs
    // A pid taken by a process that started at another time means the session has no member
    // left: the kernel gives a pid out again only once no process holds it as its session or group.
    if (holder && holder->start_ticks != s.start->ticks) return {};
    return {Tie::Ours, s.start->ticks};
  }
  if (!holder) return {Tie::Undecided};  // its members, if any, may be anyone's
  // The leader never leaves the session it made: a holder in another one took the pid over.
  if (holder->session != s.leader) return {};
  const auto started = started_at(holder->start_ticks);
  const auto created = timefmt::parse_rfc3339_nanos(s.created_at);
  if (started && created && *started >= *created - kBeforeCreation && *started <= *created + kAfterCreation)
    return {Tie::Ours, holder->start_ticks};
  return {Tie::Undecided};
}

std::vector<pid_t> pids_of(const std::vector<Member>& members) {
  std::vector<pid_t> pids;
  for (const Member& m : members) pids.push_back(m.pid);
  return pids;
}

}  // namespace

std::map<pid_t, std::vector<Member>> find_members(const std::map<pid_t, uint64_t>& sessions,
                                                  std::map<pid_t, std::vector<pid_t>>* spared) {
  std::map<pid_t, std::vector<Member>> found;
  if (sessions.empty()) return found;
  if (fault_points::on_proc_pass) fault_points::on_proc_pass(sessions.size());
  const std::set<pid_t> own = own_ancestry();
  const std::vector<FileIdentity> daemons = daemon_programs();
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const pid_t pid = pid_t(std::atol(entry->d_name));
    const auto seen = core::pty::process_stat(pid);
    if (!seen || !seen->lives()) continue;
    if (seen->session <= 1) continue;  // the kernel's own threads, and init's session
    const auto session = sessions.find(seen->session);
    if (session == sessions.end() || seen->start_ticks < session->second) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    if (own.count(pid) || !of_this_user(dir)) continue;
    if (runs_a_daemon(dir, daemons)) {
      if (spared) (*spared)[seen->session].push_back(pid);
      continue;
    }
    // The descriptor names the process seen only if that one still holds the pid once it is
    // open: then no later process of that pid is mistaken for it.
    auto pidfd = open_pidfd(pid);
    const auto again = core::pty::process_stat(pid);
    if (!pidfd || !again || again->start_ticks != seen->start_ticks || has_ended(*pidfd)) continue;
    found[seen->session].push_back({pid, seen->start_ticks, std::move(pidfd)});
  }
  ::closedir(proc);
  return found;
}

bool signal_member(const Member& member, int signal) {
  if (fault_points::spares_signal && fault_points::spares_signal(member.pid)) return true;
  return member.pidfd && ::syscall(SYS_pidfd_send_signal, member.pidfd->get(), signal, nullptr, 0) == 0;
}

std::vector<LeftOutcome> end_survivors(const std::vector<LeftSession>& left) {
  std::vector<LeftOutcome> outcomes(left.size());
  const auto boot = core::pty::boot_id();
  GroupSteps steps;
  std::map<pid_t, uint64_t> looked_at;  // the sessions whose spared daemons are told
  std::vector<Decision> decisions;
  for (size_t i = 0; i < left.size(); ++i) {
    decisions.push_back(decide(left[i], boot));
    const Decision& d = decisions.back();
    if (d.tie != Tie::NotOurs) {
      const auto [it, added] = looked_at.emplace(left[i].leader, d.since);
      if (!added) it->second = std::min(it->second, d.since);
    }
    if (d.tie != Tie::Ours) continue;
    steps.add({left[i].leader, d.since, {}}, SIGTERM, [&outcome = outcomes[i]](const std::vector<pid_t>& outlived) {
      if (!outlived.empty()) outcome = {LeftOutcome::Kind::Outlived, outlived, {}};
    });
  }
  // Seen before anything is signalled, so that what the stops end is not mistaken for it.
  std::map<pid_t, std::vector<pid_t>> spared;
  const GroupSteps::Found seen = find_members(looked_at, &spared);
  // The pass also serves the stops' first step: it covers every session they end.
  steps.run_all(&seen);
  for (size_t i = 0; i < left.size(); ++i) {
    if (decisions[i].tie != Tie::Ours) continue;
    if (const auto it = spared.find(left[i].leader); it != spared.end()) outcomes[i].spared = it->second;
    const auto members = seen.find(left[i].leader);
    outcomes[i].found = members != seen.end() && !members->second.empty();
  }
  for (size_t i = 0; i < left.size(); ++i) {
    if (decisions[i].tie != Tie::Undecided) continue;
    if (const auto it = seen.find(left[i].leader); it != seen.end() && !it->second.empty())
      outcomes[i] = {LeftOutcome::Kind::LeftAlone, pids_of(it->second), {}};
  }
  return outcomes;
}

}  // namespace vimo::runtime::daemon
