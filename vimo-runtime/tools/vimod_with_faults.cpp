// vimod with failures made to happen for its tests: a chunk of output that holds
// "FAULT:reader" makes the session's reader thread fail, as memory running out in its queue
// would; the first batch of output that holds "FAULT:recorder" makes a turn of the recorder
// thread fail; a spawn whose title holds "FAULT:shutdown" begins the daemon's shutdown once
// its program has started; with VIMO_TEST_DIE_AT_HELD_RECORD=k, the start dies (SIGKILL) right
// after it applied the spooled record k (from 0) inside its transaction, or with k the count of
// records, once it committed them and before it removed the spool; with
// VIMO_TEST_DIE_AT_KEPT_RECORD=k, it dies once it stored record k (from 0) of those kept while
// the store refused them; with VIMO_TEST_DIE_AT_STOP_STEP=name, it dies at that step of a stop's
// storing ("draining", "spooling", "spooled"); a process whose name (its first argument) begins
// with "FAULT:unkillable" is spared every signal of a stop; with VIMO_TEST_DIE_AT_ACCEPT_STEP=name,
// it dies at that step of a dispatch acceptance ("started {phase id}", "stored", "announced"), or
// as "row stored {title}" once the row of the session of that title is stored, before its program
// runs; a spawn's place whose path holds
// "FAULT:silent" is a FIFO, and looking at it makes the file path.waiting and waits until
// something opens the FIFO for writing, as a file system that does not answer would; a spawn
// whose title holds "FAULT:stopped" has its held program stopped (SIGSTOP) before it is let run;
// with VIMO_TEST_HOLD_SPOOL_FLUSH=path, each flush of the spool makes path.waiting and waits
// until the file path exists; with VIMO_TEST_SPOOL_FLUSH_EIO set, every flush of the spool fails
// with EIO; with VIMO_TEST_SPOOL_REMOVAL_UNFLUSHED set, the flush of the spool's directory after
// its removal fails; with VIMO_TEST_HOLD_TRANSCRIPT_LINES=path, the lines "session.read" reads
// from a transcript wait while that path exists; with VIMO_TEST_HOLD_ACCEPT_PARTS=dir, each long
// part of a dispatch acceptance done off the event loop ("reading the run", "reading the
// phases", "reading the record", "storing phase {id}", "storing the run", "building the reply")
// makes the file dir/{part}.begun and then waits while the file dir/{part} exists; with
// VIMO_TEST_REQUEST_WRITE_PAUSE_MS=n, each write a request hands the store's writer takes n ms
// longer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "fault_points.hpp"
#include "vimo/io.hpp"
#include "vimo/runtime/daemon/server.hpp"

int main(int argc, char** argv) {
  namespace faults = vimo::runtime::daemon::fault_points;
  faults::on_output_chunk = [](std::string_view chunk) {
    if (chunk.find("FAULT:reader") != std::string_view::npos) throw std::bad_alloc();
  };
  faults::before_storing = [](const std::vector<std::string>& texts) {
    static std::atomic<bool> failed{false};
    for (const std::string& t : texts)
      if (t.find("FAULT:recorder") != std::string::npos && !failed.exchange(true))
        throw std::runtime_error("made to fail");
  };
  static long die_at = -1;
  if (const char* at = std::getenv("VIMO_TEST_DIE_AT_HELD_RECORD")) die_at = std::strtol(at, nullptr, 10);
  faults::on_held_record_applied = [](size_t index) {
    if (long(index) == die_at) ::raise(SIGKILL);
  };
  static long die_at_kept = -1;
  if (const char* at = std::getenv("VIMO_TEST_DIE_AT_KEPT_RECORD")) die_at_kept = std::strtol(at, nullptr, 10);
  faults::on_kept_record_stored = [](size_t index) {
    if (long(index) == die_at_kept) ::raise(SIGKILL);
  };
  static std::string die_at_step;
  if (const char* step = std::getenv("VIMO_TEST_DIE_AT_STOP_STEP")) die_at_step = step;
  faults::at_stop_step = [](std::string_view step) {
    if (step == die_at_step) ::raise(SIGKILL);
  };
  static std::string die_at_accept_step;
  if (const char* step = std::getenv("VIMO_TEST_DIE_AT_ACCEPT_STEP")) die_at_accept_step = step;
  faults::at_accept_step = [](std::string_view step) {
    if (step == die_at_accept_step) ::raise(SIGKILL);
  };
  if (std::getenv("VIMO_TEST_SPOOL_FLUSH_EIO"))
    faults::spool_flush_fails = [] { throw vimo::io::IoError::os(EIO); };
  if (std::getenv("VIMO_TEST_SPOOL_REMOVAL_UNFLUSHED"))
    faults::spool_removal_unflushed = [] { throw vimo::io::IoError::os(EIO); };
  faults::shutdown_once_started = [](std::string_view title) {
    return title.find("FAULT:shutdown") != std::string_view::npos;
  };
  faults::spares_signal = [](pid_t pid) {
    try {
      return vimo::io::read_file("/proc/" + std::to_string(pid) + "/cmdline", {.limit = 4096})
          .starts_with("FAULT:unkillable");
    } catch (const std::exception&) {
      return false;
    }
  };
  faults::before_spawn_path = [](const std::string& path) {
    if (path.find("FAULT:silent") == std::string::npos) return;
    std::ofstream(path + ".waiting").close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };
  faults::before_program_runs = [](std::string_view title, pid_t pid) {
    if ("row stored " + std::string(title) == die_at_accept_step) ::raise(SIGKILL);
    if (title.find("FAULT:stopped") != std::string_view::npos) ::kill(pid, SIGSTOP);
  };
  static std::string flush_held_until;
  if (const char* path = std::getenv("VIMO_TEST_HOLD_SPOOL_FLUSH")) flush_held_until = path;
  faults::before_spool_flush = [] {
    if (flush_held_until.empty()) return;
    std::ofstream(flush_held_until + ".waiting").close();
    std::error_code ec;
    while (!std::filesystem::exists(flush_held_until, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  static const char* hold_lines = std::getenv("VIMO_TEST_HOLD_TRANSCRIPT_LINES");
  faults::before_transcript_lines = [] {
    while (hold_lines && ::access(hold_lines, F_OK) == 0) ::usleep(10 * 1000);
  };
  static const char* hold_accept = std::getenv("VIMO_TEST_HOLD_ACCEPT_PARTS");
  faults::in_accept_part = [](const std::string& part) {
    if (!hold_accept) return;
    const std::filesystem::path held = std::filesystem::path(hold_accept) / part;
    std::ofstream(held.string() + ".begun").close();
    while (::access(held.c_str(), F_OK) == 0) ::usleep(10 * 1000);
  };
  static long request_write_pause_ms = 0;
  if (const char* ms = std::getenv("VIMO_TEST_REQUEST_WRITE_PAUSE_MS")) request_write_pause_ms = std::strtol(ms, nullptr, 10);
  if (request_write_pause_ms > 0)
    faults::before_request_write = [] { std::this_thread::sleep_for(std::chrono::milliseconds(request_write_pause_ms)); };
  const int status = vimo::runtime::daemon::vimod_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
