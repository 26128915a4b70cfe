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

#include "vimo/io.hpp"

namespace vimo::runtime::daemon {

namespace {

// One wait for all survivors, as long as a kill gives one program to go after SIGHUP.
constexpr auto kGrace = std::chrono::milliseconds(250);

struct Survivor {
  pid_t pid;
  io::UniqueFd pidfd;  // names this very process, whatever later takes its pid
};

bool signal_process(const Survivor& s, int signal) {
  return ::syscall(SYS_pidfd_send_signal, s.pidfd.get(), signal, nullptr, 0) == 0;
}

bool has_ended(const Survivor& s) {
  pollfd p{s.pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The group the program leads; a program that leads none gets the signal alone, and so does
// one whose group this daemon shares (started by hand inside that session). While the program
// has not ended its pid, and so the group's id, cannot be anyone else's.
void signal_group(const Survivor& s, int signal) {
  if (!has_ended(s) && ::getpgid(s.pid) == s.pid && s.pid != ::getpgrp()) ::killpg(s.pid, signal);
  signal_process(s, signal);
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

// Waits until every survivor has ended or the deadline has passed.
void wait_for_all(const std::vector<Survivor>& survivors, std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> fds;
  for (const Survivor& s : survivors) fds.push_back({s.pidfd.get(), POLLIN, 0});
  for (;;) {
    std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
    if (fds.empty()) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (::poll(fds.data(), fds.size(), int(left.count())) < 0 && errno != EINTR) return;
  }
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
  if (survivors.empty()) return;
  for (const Survivor& s : survivors) {
    signal_group(s, SIGTERM);
    signal_process(s, SIGHUP);
  }
  wait_for_all(survivors, std::chrono::steady_clock::now() + kGrace);
  for (const Survivor& s : survivors) {
    if (!has_ended(s)) signal_group(s, SIGKILL);
  }
}

}  // namespace vimo::runtime::daemon
