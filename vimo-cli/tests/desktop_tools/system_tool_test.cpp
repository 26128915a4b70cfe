// vimo-system against the fake-desktop stand-in, in a temporary IPC base directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "desktop_tools/tools.hpp"
#include "support/capture.hpp"
#include "support/tool_run.hpp"
#include "vimo/json.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::cli::desktop_tools::testing {

using namespace vimo::cli::testing;

namespace {

using namespace std::chrono_literals;

// Pairs a separate fake-desktop process with calls of system_main_at in a captured child of the
// test. Both sides are given ipc() as their base directory, which is how they meet. A test that
// has not called serve sees no desktop running.
class SystemToolTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  void stop() { desktop_.reset(); }

  fs::path ipc() const { return dir_.path() / "ipc"; }
  fs::path log() const { return dir_.path() / "requests.log"; }

  // Starts fake-desktop with a reply for "system.status" and waits until it listens.
  void serve(const json::Value& reply) {
    // The script maps a request kind to its reply, and must be on disk before the process that is
    // given its path starts.
    write_file(dir_.path() / "script.json", json::Value{{"system.status", reply}}.dump());
    desktop_ = std::make_unique<vimo::testing::BackgroundProcess>(std::vector<std::string>{
        (tests_dir() / "fake-desktop").string(), "--ipc-dir", ipc().string(), "--log", log().string(), "--script",
        (dir_.path() / "script.json").string()});
    ASSERT_TRUE(desktop_->wait_for_line("fake-desktop listening"));
  }

  vimo::cli::testing::ProgramRun system(std::vector<std::string> args) {
    args.insert(args.begin(), "vimo-system");
    // Calls the entry point in the child instead of executing the built program, so the base
    // directory can be passed as an argument.
    return vimo::cli::testing::run_captured([&] {
      std::vector<const char*> argv;
      for (const auto& a : args) argv.push_back(a.c_str());
      const int status = system_main_at(ipc(), static_cast<int>(argv.size()), argv.data());
      // _exit runs no exit handlers, so output still buffered has to be flushed here or the
      // captured stdout would lack it.
      output::flush_stdout();
      ::_exit(status);
    });
  }

  vimo::testing::TempDir dir_{"vst"};
  // Declared after dir_, so it is destroyed first and the process does not outlive the directory
  // object it works in.
  std::unique_ptr<vimo::testing::BackgroundProcess> desktop_;
};

struct Case {
  std::vector<std::string> args;
  std::string out;
};

TEST_F(SystemToolTest, StatusAndVaultData) {
  // "coordinator" is there to tell the commands apart: status prints all of the data, vault just
  // its two keys. Keys come out sorted, and --toon writes a nested object as compact JSON on its
  // line.
  serve({{"data", {{"vault_path", "/Users/u/Vault"}, {"vault_exists", true}, {"coordinator", {{"live", 2}}}}}});
  const std::vector<Case> cases = {
      {{"status"}, R"({"coordinator":{"live":2},"vault_exists":true,"vault_path":"/Users/u/Vault"})"
                   "\n"},
      {{"vault"}, R"({"vault_exists":true,"vault_path":"/Users/u/Vault"})"
                  "\n"},
      {{"vault", "--human"}, "{\n  \"vault_exists\": true,\n  \"vault_path\": \"/Users/u/Vault\"\n}\n"},
      {{"--human", "vault", "--toon"}, "vault_exists\ttrue\nvault_path\t/Users/u/Vault\n"},
      {{"status", "--toon"}, "coordinator\t{\"live\":2}\nvault_exists\ttrue\nvault_path\t/Users/u/Vault\n"},
  };
  for (const Case& c : cases) {
    const auto r = system(c.args);
    EXPECT_EQ(r.status, 0) << c.args.front() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.front();
    EXPECT_EQ(r.err, "");
  }
  // One request per run: kind "system.status", an empty payload.
  std::istringstream lines(read_file(log()));
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const json::Value request = json::parse(line);
    EXPECT_EQ(request["kind"], "system.status");
    EXPECT_EQ(request["payload"], json::Value::object());
  }
  // The equal count shows that vault, too, sends one "system.status" request and picks its keys
  // out of the reply.
  EXPECT_EQ(count, cases.size());
}

// Vault output keeps its two keys for odd data: a value of another type passes through, as 7 does,
// and a key that cannot be found prints null. Null or absent data is a different case, where both
// commands print {"ok":true}.
TEST_F(SystemToolTest, VaultFromDataOfOtherShapes) {
  struct Shape {
    json::Value reply;
    std::string vault;
    std::string status;
  };
  const std::vector<Shape> shapes = {
      {{{"data", {{"vault_path", 7}}}}, R"({"vault_exists":null,"vault_path":7})", R"({"vault_path":7})"},
      {{{"data", "ready"}}, R"({"vault_exists":null,"vault_path":null})", R"("ready")"},
      {{{"data", json::Value::array({1})}}, R"({"vault_exists":null,"vault_path":null})", "[1]"},
      {{{"data", nullptr}}, R"({"ok":true})", R"({"ok":true})"},
      {json::Value::object(), R"({"ok":true})", R"({"ok":true})"},
  };
  for (const Shape& s : shapes) {
    serve(s.reply);
    EXPECT_EQ(system({"vault"}).out, s.vault + "\n") << s.reply;
    EXPECT_EQ(system({"status"}).out, s.status + "\n") << s.reply;
    // Needed before the next serve, which constructs the new process before the assignment drops
    // the old one; two desktops would then share one IPC directory.
    stop();
  }
}

TEST_F(SystemToolTest, FailuresPrintTheClientsMessageAlone) {
  // Nothing has been served yet, so the active-pid file does not exist and its read error is the
  // expected text.
  const std::string missing = "Vimo is not running: could not read " + (ipc() / "active-pid").string() +
                              ": No such file or directory (os error 2)\n";
  for (const char* sub : {"status", "vault"}) {
    const auto r = system({sub});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, missing);
  }
  // The refusal is built from the "error" code and data.message, and "hint" is not printed. Status
  // is 1, as when no desktop runs.
  serve({{"ok", false}, {"error", "denied"}, {"data", {{"message", "vault locked"}, {"hint", "unlock"}}}});
  const auto refused = system({"vault"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "server error [denied]: vault locked\n");
}

TEST_F(SystemToolTest, SocketServedByAnotherUserIsRefusedBeforeSending) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another uid";
  // The client reads a pid from active-pid in the base directory and looks for control.sock in the
  // sibling directory named with that pid: 4242 leads to "ipc-4242".
  const fs::path sock_dir = ipc().string() + "-4242";
  fs::create_directories(sock_dir);
  fs::create_directories(ipc());
  ::chmod(ipc().c_str(), 0700);
  ::chmod(sock_dir.c_str(), 0700);
  write_file(ipc() / "active-pid", "4242\n");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (sock_dir / "control.sock").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The child writes one byte after listen() succeeds. Reading it before the client starts rules
  // out a connection attempt on a socket that is not listening yet.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The listener's credentials are those of the process that calls listen().
  const pid_t other = ::fork();
  if (other == 0) {
    // The socket was bound before the fork, so the child needs no access to the 0700 directories
    // after giving up root; it uses the inherited descriptor.
    if (::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    ::alarm(10);
    // The client has to connect to learn who serves the socket, so accept returns normally. If it
    // then closes without sending, recv gives 0 and the child exits with 0. If no client connects,
    // the alarm kills the child and the WIFEXITED check below fails.
    const int conn = ::accept(fd, nullptr, nullptr);
    char byte;
    ::_exit(conn >= 0 && ::recv(conn, &byte, 1, 0) > 0 ? 3 : 0);  // 3: the client sent something
  }
  ::close(fd);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto r = system({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Vimo is not running: connect failed: control socket is served by uid 65534, not by this user\n");
  int status = 0;
  ::waitpid(other, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nothing was sent";
}

}  // namespace
}  // namespace vimo::cli::desktop_tools::testing
