// Auto-start, run through the runtime-call tool against a daemon binary: the stand-in
// fake-vimod by default, or the program named by VIMO_TEST_DAEMON (the real vimod). Checks
// that read the stand-in's start record are skipped for another daemon.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/support.hpp"
#include "vimo/json.hpp"
#include "vimo/testing/file_kinds.hpp"

namespace vimo::runtime::testing {
namespace {

// VIMO_TEST_DAEMON is used as given, without checking that it exists; a wrong path shows up when
// SetUp copies it.
fs::path daemon_binary() {
  if (const char* d = ::getenv("VIMO_TEST_DAEMON")) return d;
  return tests_dir() / "fake-vimod";
}

// Goes by the file name alone, because SetUp copies either daemon to the same name, "vimod".
bool daemon_is_fake() { return daemon_binary().filename() == "fake-vimod"; }

// A file that cannot be opened reads as empty, so listening_lines() gives 0 before the log exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own tree with client and daemon side by side in bin. The other members
// derive their paths from dir_ and profile_, so a test that uses another profile must change
// profile_ for the log, the socket and the cleanup to follow.
class AutoStart : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "rec", "empty", "root", "s"}) fs::create_directory(dir_.path() / d);
    // Copies, not links: the running executable's path has its links resolved.
    fs::copy_file(tests_dir() / "runtime-call", bin() / "runtime-call");
    fs::copy_file(daemon_binary(), bin() / "vimod");
    // PATH points to an empty directory, so by default the daemon can be found only beside the
    // client.
    env_ = {{"VIMO_RUNTIME_ROOT", (dir_.path() / "root").string()},
            {"VIMO_RUNTIME_SOCKET_DIR", (dir_.path() / "s").string()},
            {"HOME", (dir_.path() / "home").string()},
            {"PATH", (dir_.path() / "empty").string()},
            {"FAKE_VIMOD_RECORD_DIR", records_dir().string()}};
  }
  void TearDown() override {
    run_program({(bin() / "runtime-call").string(), profile_, "daemon.shutdown", "{}"}, env_);
    for (const auto& rec : records()) ::kill(rec["pid"].get<int>(), SIGKILL);
    // Only daemons spawned by start_directly are children of this process and need reaping. This
    // comes after the kill, since waiting for one that is still running would block.
    for (const pid_t pid : direct_children_) ::waitpid(pid, nullptr, 0);
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path records_dir() const { return dir_.path() / "rec"; }
  fs::path socket() const { return dir_.path() / "s" / (profile_ + ".sock"); }
  fs::path log() const { return dir_.path() / "root" / "profiles" / profile_ / "logs" / "vimod.log"; }

  // Runs the copy in bin unless a program is given, with the current env_ and cwd_, so tests
  // change those members before calling.
  ProgramRun call(const std::vector<std::string>& args, const fs::path& program = {}) {
    std::vector<std::string> argv = {(program.empty() ? bin() / "runtime-call" : program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env_, cwd_);
  }
  ProgramRun ensure() { return call({"--ensure", profile_, "runtime.status", "{}"}); }

  std::vector<json::Value> records() const {
    std::vector<json::Value> out;
    for (const auto& e : fs::directory_iterator(records_dir())) {
      if (e.path().extension() == ".json") out.push_back(json::parse(read_file(e.path())));
    }
    return out;
  }
  size_t listening_lines() const {
    std::istringstream in(read_file(log()));
    size_t n = 0;
    // Adds 1 for a line containing the text and 0 otherwise. The log is appended to, so a second
    // daemon would raise the count.
    for (std::string line; std::getline(in, line);) n += line.find("vimod listening") != std::string::npos;
    return n;
  }
  // Starts a daemon directly, as if another program had started it, and waits for its socket.
  void start_directly(const std::string& mode) {
    // A copy, so the mode reaches this daemon but not one that a later ensure() starts.
    auto env = env_;
    env["FAKE_VIMOD_MODE"] = mode;
    vimo::testing::RunOptions o;
    o.sink = vimo::testing::StdoutSink::Inherit;
    o.collect_stderr = false;
    o.in_child = [] { ::setsid(); };
    const pid_t pid = vimo::testing::spawn({(bin() / "vimod").string(), "--profile", profile_}, env, o).pid;
    // Recorded before the assertion below, which returns early on failure and would otherwise
    // leave the child unreaped.
    direct_children_.push_back(pid);
    // Polls up to 200 times, 10 ms apart, so it gives up after about two seconds.
    for (int i = 0; i < 200 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(socket()));
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  fs::path cwd_;
  std::string profile_ = "p1";
  std::vector<pid_t> direct_children_;
};

TEST_F(AutoStart, StartsExactlyOneDaemon) {
  // Without --ensure a missing daemon is an error and is not started.
  auto r = call({profile_, "runtime.status", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Vimo runtime is not running: connect " + socket().string() +
                       " failed: No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out, "");
  r = ensure();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listening_lines(), 1u);
  r = ensure();
  EXPECT_EQ(r.status, 0) << r.err;
  // Still one line: the second call found the running daemon and used it.
  EXPECT_EQ(listening_lines(), 1u);
  if (daemon_is_fake()) {
    EXPECT_EQ(records().size(), 1u);
  }
}

TEST_F(AutoStart, DaemonStartsDetachedWithACleanSlate) {
  if (!daemon_is_fake()) GTEST_SKIP() << "reads the stand-in's start record";
  // A value the client has to replace with the cleaned name of the profile it was asked for.
  env_["VIMO_PROFILE"] = "Old Form";
  // The profile is passed uncleaned, and the last argument prepares the client's process before it
  // runs.
  const ProgramRun r = run_program({(bin() / "runtime-call").string(), "--ensure", " Team Alpha! ", "runtime.status", "{}"},
                                  env_, {}, [] {
                                    // State a careless spawn would pass on: a leaked descriptor,
                                    // ignored and blocked signals.
                                    const int fd = ::open("/dev/null", O_RDONLY);
                                    ::dup2(fd, 9);
                                    ::signal(SIGPIPE, SIG_IGN);
                                    ::signal(SIGINT, SIG_IGN);
                                    // Blocked and ignored signals both survive exec, so the daemon
                                    // would inherit them unless the client resets them.
                                    sigset_t set;
                                    sigemptyset(&set);
                                    sigaddset(&set, SIGUSR1);
                                    ::sigprocmask(SIG_BLOCK, &set, nullptr);
                                  });
  ASSERT_EQ(r.status, 0) << r.err;
  // From here on log() and TearDown refer to the daemon that was actually started.
  profile_ = "Team-Alpha";
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const json::Value& rec = recs[0];
  EXPECT_EQ(rec["argv"], (json::Value{(bin() / "vimod").string(), "--profile", "Team-Alpha"}));
  EXPECT_EQ(rec["env"]["VIMO_PROFILE"], "Team-Alpha");
  EXPECT_EQ(rec["env"]["VIMO_RUNTIME_ROOT"], env_["VIMO_RUNTIME_ROOT"]);
  EXPECT_EQ(rec["env"]["VIMO_RUNTIME_SOCKET_DIR"], env_["VIMO_RUNTIME_SOCKET_DIR"]);
  // Nothing of the caller's but the standard three and the readiness channel.
  EXPECT_EQ(rec["fds"], (json::Value{0, 1, 2, 3}));
  EXPECT_EQ(rec["env"]["VIMOD_READY_FD"], "3");
  // rfind at position 0 tests for a prefix; the rest of the text differs from run to run.
  EXPECT_EQ(rec["channel"].get<std::string>().rfind("pipe:", 0), 0u) << rec["channel"];
  // A process whose session id equals its own pid leads that session, so it is detached from the
  // caller's.
  EXPECT_EQ(rec["sid"], rec["pid"]);
  EXPECT_EQ(rec["stdin"], "/dev/null");
  EXPECT_EQ(rec["stdout"], log().string());
  EXPECT_EQ(rec["stderr"], log().string());
  // Signals 1 to 31; glibc keeps its internal real-time signals (32, 33) to itself.
  const auto standard = [](const json::Value& mask) {
    // The mask is hexadecimal with signal n at bit n - 1, so 0x7fffffff keeps signals 1 to 31. A
    // blocked signal 10 would show up as 0x200.
    return std::stoull(mask.get<std::string>(), nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(standard(rec["signals"]["SigBlk"]), 0u);
  EXPECT_EQ(standard(rec["signals"]["SigIgn"]), 0u);
  // The profile directory and the logs directory inside it; both were created by the start.
  for (const fs::path& d : {log().parent_path().parent_path(), log().parent_path()}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(AutoStart, DaemonBesideTheClientWinsOverPath) {
  if (!daemon_is_fake()) GTEST_SKIP() << "reads the stand-in's start record";
  fs::create_directory(dir_.path() / "other");
  fs::copy_file(daemon_binary(), dir_.path() / "other" / "vimod");
  // The daemon on PATH works too, so the recorded program path shows which of the two was
  // preferred.
  env_["PATH"] = (dir_.path() / "other").string();
  ASSERT_EQ(ensure().status, 0);
  EXPECT_EQ(records().at(0)["argv"][0], (bin() / "vimod").string());
}

TEST_F(AutoStart, PathEntriesInOrderWithEmptyMeaningTheCurrentDirectory) {
  if (!daemon_is_fake()) GTEST_SKIP() << "reads the stand-in's start record";
  // A client with no vimod beside it.
  const fs::path client = tests_dir() / "runtime-call";
  // A daemon beside the client would be chosen first, and PATH would not be tested at all.
  ASSERT_FALSE(fs::exists(tests_dir() / "vimod"));
  for (const char* d : {"x", "y", "cwd"}) fs::create_directory(dir_.path() / d);
  fs::copy_file(daemon_binary(), dir_.path() / "y" / "vimod");
  // The double colon makes an empty middle entry: x, then the current directory, then y. For now
  // only y holds a vimod.
  env_["PATH"] = (dir_.path() / "x").string() + "::" + (dir_.path() / "y").string();
  cwd_ = dir_.path() / "cwd";
  ASSERT_EQ(call({"--ensure", profile_, "runtime.status", "{}"}, client).status, 0);
  EXPECT_EQ(records().at(0)["argv"][0], (dir_.path() / "y" / "vimod").string());

  // The running daemon must be gone or the next call would just use it, and the old records must
  // go so that at(0) is the new start.
  call({profile_, "daemon.shutdown", "{}"}, client);
  for (const auto& e : fs::directory_iterator(records_dir())) fs::remove(e.path());
  // The empty entry stands before y, so this copy now wins.
  fs::copy_file(daemon_binary(), cwd_ / "vimod");
  ASSERT_EQ(call({"--ensure", profile_, "runtime.status", "{}"}, client).status, 0);
  // The empty entry adds no directory, so the program is started under its bare name.
  EXPECT_EQ(records().at(0)["argv"][0], "vimod");
}

// The storage-location record names a root with a NUL (written as an escape): nothing may be
// created at the path cut there.
TEST_F(AutoStart, RootWithANulIsRefusedBeforeAnythingIsCreated) {
  const fs::path storage = dir_.path() / "storage";
  fs::create_directories(storage);
  std::ofstream(storage / "storage-location.json")
      << R"({"activeRoot": ")" << (dir_.path() / "moved").string() << R"(\u0000cut"})";
  // An explicit runtime root would take precedence, and the record would not be read.
  env_.erase("VIMO_RUNTIME_ROOT");
  env_["VIMO_STORAGE_DEFAULT_ROOT"] = storage.string();
  const auto r = ensure();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: i/o error: paths must not contain interior null bytes\n");
  // This is the path the cut-off name would have created.
  EXPECT_FALSE(fs::exists(dir_.path() / "moved"));
  EXPECT_TRUE(records().empty()) << "no daemon was started";
}

// The log the daemon's output is appended to must be a regular file; nothing else is waited
// on or written, and no daemon is started.
TEST_F(AutoStart, LogThatIsNoRegularFileFailsTheStart) {
  // The logs directory has to exist first, so that something other than a regular file can be put
  // in the log's place.
  fs::create_directories(log().parent_path());
  for (const auto& c : vimo::testing::non_regular_kinds()) {
    SCOPED_TRACE(c.name);
    vimo::testing::make_file_kind(log(), c.kind);
    const auto r = ensure();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: i/o error: " + c.error + "\n");
  }
  // Records add up over the loop, so one check covers the kinds tried in it.
  EXPECT_TRUE(records().empty()) << "no daemon was started";
}

TEST_F(AutoStart, NoDaemonProgramAnywhere) {
  fs::remove(bin() / "vimod");
  const std::string expected = "Error: Vimo runtime is not running: could not find vimod next to the CLI or on PATH\n";
  EXPECT_EQ(ensure().err, expected);
  // A missing PATH gives the same message as one that holds no vimod.
  env_.erase("PATH");
  EXPECT_EQ(ensure().err, expected);
}

TEST_F(AutoStart, ServerErrorFromTheProbeStartsAnotherDaemon) {
  if (!daemon_is_fake()) GTEST_SKIP() << "needs the stand-in's modes";
  start_directly("server-error");
  const auto r = ensure();
  EXPECT_EQ(r.status, 0) << r.err;
  // One record from the direct start and one from ensure(): an error reply to the probe does not
  // count as ready.
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(AutoStart, OkFalseWithoutErrorCountsAsReady) {
  if (!daemon_is_fake()) GTEST_SKIP() << "needs the stand-in's modes";
  start_directly("ok-false-no-error");
  const auto r = ensure();
  EXPECT_EQ(r.status, 0);
  // The reply carries no data, which the tool prints as null.
  EXPECT_EQ(r.out, "null\n");
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(AutoStart, DaemonThatNeverBindsTimesOutAfterFiveSeconds) {
  if (!daemon_is_fake()) GTEST_SKIP() << "needs the stand-in's modes";
  env_["FAKE_VIMOD_MODE"] = "never-bind";
  const auto started = std::chrono::steady_clock::now();
  const auto r = ensure();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Vimo runtime is not running: daemon did not become ready at " + socket().string() + "\n");
  // Only a lower bound, since a loaded machine may take longer.
  EXPECT_GE(elapsed, std::chrono::seconds(5));
  // The client waits for the one daemon it started and does not launch another in the meantime.
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace vimo::runtime::testing
