#include "vimo/core/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "vimo/core/pty.hpp"
#include "vimo/error.hpp"
#include "vimo/testing/eventually.hpp"
#include "vimo/text.hpp"

using namespace vimo::core;
using namespace std::chrono_literals;
using session::Session;

namespace {

using ::vimo::testing::eventually;

// Collects what the tap saw; shared so the test can tell when the reader released it.
struct Captured {
  std::mutex mutex;
  std::string bytes;
  size_t chunks = 0;
  std::string get() {
    std::lock_guard lock(mutex);
    return bytes;
  }
};

session::OutputTap tap_into(const std::shared_ptr<Captured>& captured) {
  return [captured](std::string_view chunk) {
    std::lock_guard lock(captured->mutex);
    captured->bytes.append(chunk);
    captured->chunks++;
  };
}

std::string line(const session::GridSnapshot& snap, uint16_t row) {
  std::string out;
  for (uint16_t c = 0; c < snap.cols; ++c) grid::append_cell_text(out, snap.cells[size_t(row) * snap.cols + c], snap.clusters);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::shared_ptr<Session> run_sh(const std::string& script, const std::shared_ptr<Captured>& captured = nullptr,
                                pty::EnvPairs env = {}, std::optional<std::string> cwd = std::nullopt) {
  return Session::spawn_with_output_tap("/bin/sh", {"-c", script}, cwd, env, 40, 5,
                                        captured ? tap_into(captured) : session::OutputTap{});
}

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/vimo-term-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(Session, ProgramThatPrintsAndExits) {
  auto captured = std::make_shared<Captured>();
  auto s = run_sh("printf 'hello\\n'; exit 7", captured);
  ASSERT_TRUE(s->pid().has_value());
  EXPECT_EQ(s->process_group(), std::optional<pid_t>(pid_t(*s->pid())));
  ASSERT_TRUE(eventually([&] { return !s->is_alive(); }));
  EXPECT_EQ(s->exit_code(), std::optional<int32_t>(7));  // stored before alive cleared
  EXPECT_NE(captured->get().find("hello"), std::string::npos);
  auto snap = s->snapshot_full();
  EXPECT_EQ(line(snap, 0), "hello");
  EXPECT_EQ(snap.cols, 40);
  EXPECT_EQ(snap.rows, 5);
  EXPECT_EQ(snap.cells.size(), 200u);
  EXPECT_EQ(snap.dirty_rows, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(snap.cursor_row, 1);
  EXPECT_EQ(snap.cursor_col, 0);
  EXPECT_TRUE(snap.cursor_visible);
  s->kill(9);  // after the program was reaped: nothing to signal, nothing changes
  EXPECT_EQ(s->exit_code(), std::optional<int32_t>(7));
}

TEST(Session, ProgramEndedBySignalReportsOne) {
  auto s = run_sh("kill -9 $$");
  ASSERT_TRUE(eventually([&] { return !s->is_alive(); }));
  EXPECT_EQ(s->exit_code(), std::optional<int32_t>(1));
}

TEST(Session, KillEscalatesPastIgnoredTermAndHup) {
  auto captured = std::make_shared<Captured>();
  auto s = Session::spawn_with_output_tap("/bin/zsh", {"-fc", "trap '' TERM HUP; echo ready; while :; do :; done"},
                                          std::nullopt, {}, 40, 5, tap_into(captured));
  ASSERT_TRUE(eventually([&] { return captured->get().find("ready") != std::string::npos; }));
  s->kill(0);
  EXPECT_FALSE(s->is_alive());
  // Only SIGKILL can end this program; the reader then records it as ended by a signal.
  ASSERT_TRUE(eventually([&] { return s->exit_code().has_value(); }));
  EXPECT_EQ(s->exit_code(), std::optional<int32_t>(1));
}

TEST(Session, TitlesAndBellsOfOneRead) {
  auto s = run_sh("printf '\\033]0;one\\007\\033]2;two\\007\\007\\007\\007'");
  ASSERT_TRUE(eventually([&] { return !s->is_alive(); }));
  EXPECT_EQ(s->title(), std::optional<std::string>("two"));
  EXPECT_EQ(s->bell_count(), 3u);
}

TEST(Session, Utf8CharacterSplitAcrossTwoWrites) {
  auto captured = std::make_shared<Captured>();
  auto s = run_sh("printf '\\344\\270'; sleep 0.2; printf '\\200|'", captured);
  ASSERT_TRUE(eventually([&] { return !s->is_alive(); }));
  EXPECT_GE(captured->chunks, 2u);
  EXPECT_EQ(line(s->snapshot_full(), 0), "\u4e00|");
}

// A ZWJ sequence whose second emoji comes in a later read still joins the first one's cell.
TEST(Session, ClusterSplitAcrossTwoWrites) {
  auto captured = std::make_shared<Captured>();
  auto s = run_sh("printf '\\360\\237\\221\\250\\342\\200\\215'; sleep 0.2; "
                  "printf '\\360\\237\\221\\251q\\314\\201|'",
                  captured);
  ASSERT_TRUE(eventually([&] { return !s->is_alive(); }));
  EXPECT_GE(captured->chunks, 2u);
  const session::GridSnapshot snap = s->snapshot_full();
  EXPECT_EQ(line(snap, 0), "\U0001F468\u200d\U0001F469q\u0301|");
  EXPECT_EQ(snap.cursor_col, 4);
}

// A terminal hands over about 4 KiB a read; what is already waiting joins the chunk, up to
// the reader's buffer. The tap holds the reader until all of the output (less than what a
// terminal buffers) is waiting.
// A terminal hands its output over in pieces of at most about 4 KiB, and when the next piece
// becomes readable depends on the kernel's own scheduling. A packet socket hands over one
// message a read and queues every message at once, so it shows the joining exactly.
TEST(Session, OutputAlreadyWaitingJoinsTheChunkUpToItsSize) {
  struct Case {
    const char* name;
    std::vector<size_t> messages;
    std::vector<long> reads;  // what each read_filling returns, 0 once the writer has gone
  };
  const std::vector<Case> cases = {
      {"one message", {5}, {5, 0}},
      {"messages already waiting join", {1, 4095, 1905}, {6001, 0}},
      {"a full buffer leaves the rest for the next read", {4096, 4096, 1}, {8192, 1, 0}},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    for (const size_t size : c.messages) {
      const std::string message(size, 'x');
      ASSERT_EQ(::write(fds[1], message.data(), size), ssize_t(size)) << c.name;
    }
    ::close(fds[1]);
    pty::Reader reader{pty::Fd(fds[0])};
    std::vector<unsigned char> buffer(8192);
    std::vector<long> got;
    for (long n = 1; n > 0;) got.push_back(n = reader.read_filling(buffer.data(), buffer.size()));
    EXPECT_EQ(got, c.reads) << c.name;
  }
}

TEST(Session, WorkingDirectoryFallsBackToHome) {
  TempDir home, work;
  ::setenv("HOME", home.path.c_str(), 1);
  auto missing = std::make_shared<Captured>();
  auto a = run_sh("pwd", missing, {}, home.path + "/does-not-exist");
  auto given = std::make_shared<Captured>();
  auto b = run_sh("pwd", given, {}, work.path);
  auto none = std::make_shared<Captured>();
  auto c = run_sh("pwd", none);
  ASSERT_TRUE(eventually([&] { return !a->is_alive() && !b->is_alive() && !c->is_alive(); }));
  EXPECT_EQ(missing->get(), home.path + "\r\n");
  EXPECT_EQ(given->get(), work.path + "\r\n");
  EXPECT_EQ(none->get(), home.path + "\r\n");
}

TEST(Session, EnvironmentPairsApplyInOrderOverInherited) {
  ::setenv("VIMO_TERMINAL_TEST_VAR", "inherited", 1);
  auto captured = std::make_shared<Captured>();
  auto s = run_sh("printf '%s %s %s' \"$VIMO_TERMINAL_TEST_VAR\" \"$X\" \"${SHELL:+shell}\"", captured,
                  {{"VIMO_TERMINAL_TEST_VAR", "replaced"}, {"X", "1"}, {"X", "2"}});
  ASSERT_TRUE(eventually([&] { return !s->is_alive(); }));
  EXPECT_EQ(captured->get(), "replaced 2 shell");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string status_field(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t start = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

TEST(Session, ChildGetsACleanProcessState) {
  // Things a daemon has that must not leak into the program.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);

  auto s = Session::spawn_with_output_tap("/bin/sleep", {"10"}, std::nullopt, {}, 40, 5);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::close(leaked);

  std::string proc = "/proc/" + std::to_string(*s->pid());
  // Spawning returns once exec has begun; the program's loader then briefly opens its
  // libraries. A descriptor leaked to the program stays; the loader's go again.
  std::vector<std::string> fds;
  const auto open_fds = [&] {
    fds.clear();
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) fds.push_back(entry.path().filename());
    std::sort(fds.begin(), fds.end());
    return fds == std::vector<std::string>{"0", "1", "2"};
  };
  EXPECT_TRUE(eventually(open_fds, 2000ms)) << fds.size() << " descriptors open";
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/0").string().rfind("/dev/pts/", 0), 0u);

  std::string status = read_file(proc + "/status");
  EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(status, "SigIgn"), "0000000000000000");

  // Fields after the command name: state, ppid, pgrp, session, tty_nr.
  std::string stat = read_file(proc + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid, pgrp, sid, tty;
  fields >> state >> ppid >> pgrp >> sid >> tty;
  EXPECT_EQ(pgrp, long(*s->pid()));
  EXPECT_EQ(sid, long(*s->pid()));
  EXPECT_NE(tty, 0);  // the PTY is its controlling terminal
  s->kill(0);
  ASSERT_TRUE(eventually([&] { return s->exit_code().has_value(); }));
}

// The start recorded at the spawn names the program, whatever its name holds, until it has
// been reaped; the program leads the session and group of its pid.
TEST(Session, ItsStartNamesTheProgram) {
  TempDir dir;
  const std::string odd = dir.path + "/x) S 7 7 (";  // a name that reads like fields
  std::filesystem::copy_file("/bin/sleep", odd);
  auto s = Session::spawn_with_output_tap(odd, {"30"}, std::nullopt, {}, 80, 24);
  const pid_t pid = pid_t(*s->pid());
  const auto seen = pty::process_stat(pid);
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(s->start().has_value());
  EXPECT_EQ(seen->session, pid);
  EXPECT_EQ(seen->group, pid);
  EXPECT_EQ(seen->parent, ::getpid());
  EXPECT_EQ(pty::process_start(pid), s->start());
  EXPECT_EQ(s->start()->boot_id, pty::boot_id().value_or("(none)"));
  EXPECT_LE(pty::process_stat(::getpid())->start_ticks, s->start()->ticks);
  s->kill(0);
  ASSERT_TRUE(eventually([&] { return s->exit_code().has_value(); }));
  EXPECT_NE(pty::process_start(pid), s->start());
}

// A member of the group that outlived its leader keeps the group, and so its id, alive: a stop
// after the reader reaped the leader still ends it, even when it ignores the polite signals.
TEST(Session, KillAfterTheReaderReapedEndsTheRestOfTheGroup) {
  TempDir dir;
  const std::string pid_file = dir.path + "/member.pid";
  auto s = run_sh("trap '' HUP TERM; sleep 30 </dev/null >/dev/null 2>&1 & echo $! > " + pid_file + "; exit 0");
  ASSERT_TRUE(eventually([&] { return !s->is_alive() && s->exit_code().has_value(); }));
  pid_t member = 0;
  std::ifstream(pid_file) >> member;
  ASSERT_GT(member, 0);
  ASSERT_TRUE(pty::group_has_members(pid_t(*s->pid())));

  s->kill(15);
  EXPECT_FALSE(pty::group_has_members(pid_t(*s->pid())));
  const std::string stat = read_file("/proc/" + std::to_string(member) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z") << "the member outlived the stop";
}

TEST(Session, SpawnFailuresAreErrors) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"/nonexistent/prog", {}, "failed to spawn /nonexistent/prog: No such file or directory (os error 2)"},
      {"vimo-no-such-program-here", {}, "failed to spawn vimo-no-such-program-here: No such file or directory (os error 2)"},
      {"/tmp", {}, "failed to spawn /tmp: Permission denied (os error 13)"},
      {"/bin/sh", {std::string("-c\0x", 4)}, "argument contains a NUL byte"},
  };
  for (const auto& c : cases) {
    try {
      Session::spawn_with_output_tap(c.program, c.args, std::nullopt, {}, 40, 5);
      ADD_FAILURE() << c.program << " spawned";
    } catch (const vimo::Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  try {
    Session::spawn_with_output_tap("/bin/sh", {}, std::nullopt, {{"A", std::string("b\0c", 3)}}, 40, 5);
    ADD_FAILURE() << "spawned";
  } catch (const vimo::Error& e) {
    EXPECT_EQ(e.message(), "environment variable value contains a NUL byte");
  }
}

TEST(Session, WritesReachTheProgram) {
  auto s = Session::spawn_with_output_tap("/bin/cat", {}, std::nullopt, {}, 40, 5);
  s->write_all_within("ping\n", 10s);
  ASSERT_TRUE(eventually([&] {
    auto snap = s->snapshot_full();
    return line(snap, 0) == "ping" && line(snap, 1) == "ping";
  }));
  s->kill(0);
}

TEST(Session, ReleasingTheLastHandleEndsTheShellInput) {
  auto captured = std::make_shared<Captured>();
  auto s = Session::spawn_with_output_tap("/bin/cat", {}, std::nullopt, {}, 40, 5, tap_into(captured));
  s.reset();  // "\n" and end-of-file reach cat, which exits; the reader then lets go of the tap
  EXPECT_TRUE(eventually([&] { return captured.use_count() == 1; }));
}

TEST(Session, StalledWriteTimesOut) {
  pty::SpawnedChild child = pty::spawn("/bin/sleep", {"30"}, std::nullopt, {}, 40, 5);
  try {
    // Whole lines: a canonical-mode terminal drops input beyond a full unfinished line.
    std::string lines;
    for (int i = 0; i < 1 << 16; ++i) lines += "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
    child.writer->write_all_until(lines, std::chrono::steady_clock::now() + 200ms);
    ADD_FAILURE() << "write did not stall";
  } catch (const vimo::Error& e) {
    EXPECT_EQ(e.message(), "timed out");
  }
  child.child->kill();
  EXPECT_EQ(child.child->wait(), std::optional<int>(1));
}

// A zsh script that asks its terminal each query in turn, reading each answer up to its final
// byte with a time-out, then shows the answers on the top row, ESC as "^[".
constexpr const char* kAskScript = R"(stty raw -echo
ask() { printf "$1"; local r= c; while read -s -t 5 -k 1 c; do r+=$c; [[ $c == [nRc] ]] && break; done; all+="${r//$'\e'/^[} " }
all=; ask '\e[5n'; ask '\e[3;7H\e[6n'; ask '\e[c'; ask '\e[>c'
printf '\e[H\e[2J%s|' "$all"; sleep 30)";

// The terminal answers as a terminal does: the program reads the answer as its input.
TEST(Session, QueriesAreAnsweredOnTheProgramsInput) {
  auto captured = std::make_shared<Captured>();
  auto s = Session::spawn_with_output_tap("/bin/zsh", {"-fc", kAskScript}, std::nullopt, {}, 80, 5, tap_into(captured));
  ASSERT_TRUE(eventually([&] { return line(s->snapshot_full(), 0).ends_with("|"); })) << captured->get();
  EXPECT_EQ(line(s->snapshot_full(), 0), "^[[0n ^[[3;7R ^[[?1;2c ^[[>84;0;0c |");
  s->kill(9);
}

// An answer the input cannot take at once, because a client holds it for a message, is
// written once the client lets go.
TEST(Session, AnswerWaitsForAClientsMessage) {
  auto s = Session::spawn_with_output_tap(
      "/bin/zsh", {"-fc", R"(stty raw -echo; printf 'ready\e[6n'; read -s -t 10 -d R r; printf '\r%s|' "${r//$'\e'/^[}"; sleep 30)"},
      std::nullopt, {}, 40, 5);
  {
    std::optional<Session::InputLease> lease = s->try_take_input();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(eventually([&] { return line(s->snapshot_full(), 0) == "ready"; }));
    std::this_thread::sleep_for(100ms);  // the reader's first try finds the input taken
  }
  ASSERT_TRUE(eventually([&] { return line(s->snapshot_full(), 0).ends_with("|"); }));
  EXPECT_EQ(line(s->snapshot_full(), 0), "^[[1;6|");
  s->kill(9);
}

// A program floods its terminal with queries while it reads nothing, then reads its input 7
// bytes at a time. A message typed meanwhile arrives whole, between whole answers; the
// answers the input could not take are dropped whole, and the drop is told once.
TEST(Session, AnswersAndTypedTextStayWhole) {
  TempDir dir;
  const std::string script = R"(stty raw -echo; zmodload zsh/system zsh/zselect
printf '\e[>c%.0s' {1..12000}; print -n flooded
while [[ ! -e go ]]; do zselect -t 1; done
exec 3>got; while sysread -s 7 -t 1 -o 3; do :; done; exec 3>&-
print -n '\rdone'; sleep 30)";
  auto s = Session::spawn_with_output_tap("/bin/zsh", {"-fc", script}, dir.path, {}, 40, 5);
  auto drops = std::make_shared<std::atomic<int>>(0);
  s->on_answer_dropped([drops] { ++*drops; });
  ASSERT_TRUE(eventually([&] { return line(s->snapshot_full(), 0) == "flooded"; }, 20s));
  const std::string typed = "typed whole";
  std::atomic<bool> sending{false};
  auto send = std::async(std::launch::async, [&] {
    sending = true;
    s->write_all_within(typed, 30s);
  });
  // The message holds the input, waiting for room, when the program starts reading.
  ASSERT_TRUE(eventually([&] { return sending.load() && !s->try_take_input(); }));
  std::ofstream(dir.path + "/go").put('\n');
  ASSERT_TRUE(eventually([&] { return line(s->snapshot_full(), 0).starts_with("done"); }, 30s))
      << line(s->snapshot_full(), 0);
  send.get();

  std::ifstream in(dir.path + "/got", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string answer = "\x1b[>84;0;0c";
  size_t answers = 0, typed_at = std::string::npos;
  for (size_t i = 0; i < got.size();) {
    if (got.compare(i, answer.size(), answer) == 0) {
      ++answers;
      i += answer.size();
    } else if (typed_at == std::string::npos && got.compare(i, typed.size(), typed) == 0) {
      typed_at = i;
      i += typed.size();
    } else {
      FAIL() << "cut at byte " << i << ": " << vimo::text::quoted(got.substr(i >= 20 ? i - 20 : 0, 60));
    }
  }
  EXPECT_NE(typed_at, std::string::npos) << "the typed text arrived";
  EXPECT_GT(answers, 1000u);
  EXPECT_LT(answers, 12000u) << "some answers were dropped";
  EXPECT_EQ(drops->load(), 1);
  s->kill(9);
}

// What an event loop relies on: a lease never waits, neither for another writer nor for room.
TEST(Session, InputLeaseNeverWaits) {
  auto captured = std::make_shared<Captured>();
  auto s = Session::spawn_with_output_tap("/bin/zsh", {"-fc", "stty raw -echo; echo ready; sleep 30"}, std::nullopt,
                                          {}, 40, 5, tap_into(captured));
  ASSERT_TRUE(eventually([&] { return captured->get().find("ready") != std::string::npos; }));
  const auto taken_elsewhere = [&] {
    return std::async(std::launch::async, [&] { return s->try_take_input().has_value(); }).get();
  };
  {
    std::optional<Session::InputLease> lease = s->try_take_input();
    ASSERT_TRUE(lease.has_value());
    EXPECT_FALSE(taken_elsewhere()) << "one message at a time";
    // The program reads nothing: the terminal fills, then takes nothing more.
    const std::string bytes(1 << 20, 'x');
    size_t total = 0;
    for (size_t n = 1; n > 0;) total += (n = lease->write_ready(std::string_view(bytes).substr(total)));
    EXPECT_GT(total, 0u);
    EXPECT_LT(total, bytes.size());
  }
  EXPECT_TRUE(taken_elsewhere());
  s->kill(9);
}

// The steps of a stop, as a loop takes them with its own pauses in between: the polite
// signals, the checks, then SIGKILL for a program that ignores them.
TEST(Session, StopInStepsEndsAProgramThatIgnoresHupAndTerm) {
  auto captured = std::make_shared<Captured>();
  auto s = Session::spawn_with_output_tap("/bin/zsh", {"-fc", "trap '' TERM HUP; echo ready; while :; do :; done"},
                                          std::nullopt, {}, 40, 5, tap_into(captured));
  ASSERT_TRUE(eventually([&] { return captured->get().find("ready") != std::string::npos; }));
  pty::GroupStop stop = s->group_stop();
  std::chrono::milliseconds waited{0};
  int steps = 0;
  while (const auto pause = stop.step(0)) {
    std::this_thread::sleep_for(*pause);
    waited += *pause;
    ++steps;
  }
  EXPECT_FALSE(stop.abandoned());
  EXPECT_GE(waited, 200ms) << "the checks come before SIGKILL";
  EXPECT_GT(steps, pty::GroupStop::kChecks - 1);
  EXPECT_TRUE(stop.ended());
  ASSERT_TRUE(eventually([&] { return s->exit_code().has_value(); }));
  EXPECT_EQ(s->exit_code(), std::optional<int32_t>(1));
}

// The reader tells its owner once the output has ended and the program was waited for; an
// owner that asks after that is told at once.
TEST(Session, OutputEndIsAnnouncedOnce) {
  auto s = run_sh("exit 3");
  std::atomic<int> told{0};
  std::atomic<int32_t> code{0};
  s->on_output_end([&] {
    code = s->exit_code().value_or(-1);
    ++told;
  });
  ASSERT_TRUE(eventually([&] { return told == 1; }));
  EXPECT_EQ(code, 3);
  std::atomic<int> late{0};
  s->on_output_end([&] { ++late; });
  EXPECT_EQ(late, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(told, 1);
}

}  // namespace
