#include "survivors.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "vimo/core/pty.hpp"
#include "vimo/io.hpp"

namespace vimo::runtime::daemon {

namespace {

using Clock = std::chrono::steady_clock;

struct Survivor {
  pid_t pid;
  io::UniqueFd pidfd;  // names this very process, whatever later takes its pid
};

bool signal_process(const Survivor& s, int signal) {
  return ::syscall(SYS_pidfd_send_signal, s.pidfd.get(), signal, nullptr, 0) == 0;
}

bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool environment_names(std::string_view environ, std::string_view entry) {
  size_t start = 0;
  while (start < environ.size()) {
    size_t end = environ.find('\0', start);
    if (end == std::string_view::npos) end = environ.size();
    if (environ.substr(start, end - start) == entry) return true;
    start = end + 1;
  }
  return false;
}

// The process of `pid` when it is the program of the session `id`.
std::optional<Survivor> survivor_of(const SessionLeftLive& row) {
  // This daemon itself may hold the session's variables, when that session started it.
  if (row.pid <= 1 || row.pid == ::getpid()) return std::nullopt;
  Survivor s{row.pid, io::UniqueFd(int(::syscall(SYS_pidfd_open, row.pid, 0)))};
  if (!s.pidfd) return std::nullopt;
  std::string environ;
  try {
    environ = io::read_file("/proc/" + std::to_string(row.pid) + "/environ");
  } catch (const io::IoError&) {
    return std::nullopt;
  }
  if (!environment_names(environ, "VIMO_SESSION_ID=" + row.id)) return std::nullopt;
  // Still alive, so the environment read was this process's and not a later one's of that pid.
  if (!signal_process(s, 0)) return std::nullopt;
  return s;
}

}  // namespace

std::vector<SessionLeftLive> sessions_left_live(db::RuntimeDb& db) {
  std::vector<SessionLeftLive> rows;
  for (const std::string& id : db.live_session_ids()) {
    const auto record = db.get_session(id);
    rows.push_back({id, record && record->pid ? pid_t(*record->pid) : 0});
  }
  return rows;
}

void end_survivors(const std::vector<SessionLeftLive>& rows) {
  std::vector<Survivor> survivors;
  for (const SessionLeftLive& row : rows) {
    if (auto s = survivor_of(row)) survivors.push_back(std::move(*s));
  }
  struct Ending {
    core::pty::GroupStop stop;
    Clock::time_point next;
  };
  std::vector<Ending> ending;
  for (const Survivor& s : survivors) {
    // A program that leads no group of its own, or whose group this daemon shares (started by
    // hand inside that session), gets the signals alone. While the program has not ended, its
    // pid, and so the group's id, cannot be anyone else's.
    const bool own_group = ::getpgid(s.pid) == s.pid && s.pid != ::getpgrp();
    ending.push_back({core::pty::GroupStop(s.pid, [fd = s.pidfd.get()] { return has_ended(fd); }, own_group),
                      Clock::now()});
  }
  // All of them at once: each takes its next step when its pause is over.
  while (!ending.empty()) {
    const Clock::time_point now = Clock::now();
    for (auto it = ending.begin(); it != ending.end();) {
      if (now < it->next) {
        ++it;
        continue;
      }
      const auto pause = it->stop.step(SIGTERM);
      if (!pause) {
        it = ending.erase(it);
        continue;
      }
      it->next = now + *pause;
      ++it;
    }
    if (ending.empty()) break;
    Clock::time_point first = ending.front().next;
    for (const Ending& e : ending) first = std::min(first, e.next);
    std::this_thread::sleep_until(first);
  }
}

}  // namespace vimo::runtime::daemon
