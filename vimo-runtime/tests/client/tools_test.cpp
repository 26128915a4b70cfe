// The test tools' own command lines, as the integration tests and reviewers use them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "client/support.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/testing/process.hpp"

namespace vimo::runtime::testing {
namespace {

// The probe gets exactly the environment passed here, so the expected paths follow from HOME,
// TMPDIR and the profile argument alone. The argument is normalized: " Team Alpha! " loses its
// outer blanks and its "!", and the inner blank becomes a dash, giving "Team-Alpha".
TEST(PathsProbe, PrintsTheEightPathsOrTheError) {
  // The socket directory's name ends in the effective user id, so the expected text has to be
  // built at run time.
  const std::string euid = std::to_string(geteuid());
  const std::string base = "/Users/u1/Library/Application Support/Vimo/runtime";
  auto r = run_program({(tests_dir() / "paths-probe").string(), " Team Alpha! "},
                       {{"HOME", "/Users/u1"}, {"TMPDIR", "/var/t/"}});
  EXPECT_EQ(r.status, 0);
  // TMPDIR is given as "/var/t/"; its trailing slash must not be doubled in the two socket paths.
  EXPECT_EQ(r.out, R"({"db":")" + base + R"(/profiles/Team-Alpha/runtime.sqlite","logs":")" + base +
                       R"(/profiles/Team-Alpha/logs","profile":"Team-Alpha","profile_root":")" + base +
                       R"(/profiles/Team-Alpha","root":")" + base + R"(","runtime_root":")" + base +
                       R"(","socket":"/var/t/vimo-runtime-)" + euid + R"(/Team-Alpha.sock","socket_dir":"/var/t/vimo-runtime-)" +
                       euid + "\"}\n");
  // With neither HOME nor a root variable set there is nothing to derive a storage root from. The
  // error goes to stderr and stdout stays empty.
  r = run_program({(tests_dir() / "paths-probe").string()}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: could not resolve Vimo storage root\n");
  EXPECT_EQ(r.out, "");
}

TEST(AtomicJsonTool, WritesReadsAndReportsErrors) {
  TempDir dir;
  const std::string tool = (tests_dir() / "atomic-json").string();
  // The test never creates "cfg", so the first read meets a missing file and the write has to make
  // the directory itself.
  const std::string file = (dir.path() / "cfg" / "config.json").string();
  EXPECT_EQ(run_program({tool, "read", file}, {}).out, "no value\n");
  EXPECT_EQ(run_program({tool, "write", file, R"({"b":[1,2],"a":{}})"}, {}).status, 0);
  // Keys come back sorted and without blanks: the document was written with "b" before "a".
  EXPECT_EQ(run_program({tool, "read", file}, {}).out, "{\"a\":{},\"b\":[1,2]}\n");
  // Truncates the file to zero bytes. Unlike a missing file, which reads as "no value", an empty
  // one is an error with status 1.
  std::ofstream(file, std::ios::trunc) << "";
  const auto r = run_program({tool, "read", file}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: file is empty: " + file + "\n");
  EXPECT_EQ(r.out, "");
}

// Yields an empty string when the file cannot be opened, so a missing log shows up as a failed
// comparison.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A raw connection, for replies the client would not hand back as they are (several frames).
int connect_raw(const fs::path& socket) {
  // The caller owns the returned descriptor and closes it. A failed connect is recorded as a test
  // failure, but the descriptor is still returned.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed field, which keeps the path terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect failed";
  return fd;
}

class FakeVimodRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears inherited settings first, so the two variables set below decide which socket the
    // client in call() connects to.
    env_.clear_runtime_vars();
    env_.set("VIMO_RUNTIME_ROOT", (dir_.path() / "root").string());
    env_.set("VIMO_RUNTIME_SOCKET", socket().string());
  }
  fs::path socket() const { return dir_.path() / "s" / "fake.sock"; }
  fs::path log() const { return dir_.path() / "requests.log"; }

  std::unique_ptr<vimo::testing::BackgroundProcess> start(const std::string& script) {
    std::vector<std::string> argv = {(tests_dir() / "fake-vimod").string(), "--socket", socket().string(), "--log",
                                     log().string()};
    if (!script.empty()) {
      // The stream is a temporary, so the script is flushed and closed before the process that
      // reads it starts.
      std::ofstream(dir_.path() / "script.json") << script;
      argv.insert(argv.end(), {"--script", (dir_.path() / "script.json").string()});
    }
    auto fake = std::make_unique<vimo::testing::BackgroundProcess>(argv);
    // Waits for the listening line, so that a test's first request does not race the socket's
    // creation.
    EXPECT_TRUE(fake->wait_for_line("vimod listening"));
    return fake;
  }

  // The reply's data, or "server error ..." text.
  std::string call(const std::string& kind, json::Value payload = json::Value::object()) {
    try {
      // "ok" and "not ok" follow the reply's own flag; "none" stands for a reply without data.
      const auto resp = client::RuntimeClient::create("cli").call(kind, std::move(payload));
      return std::string(resp.ok ? "ok " : "not ok ") + (resp.data ? json::compact(*resp.data) : "none");
    } catch (const client::RuntimeClientError& e) {
      // Transport failures also end up here, such as the "i/o error" text expected after an early
      // close.
      return e.message();
    }
  }

  TempDir dir_;
  ScopedEnv env_;
};

// A list in the script is used up one reply per request and its last entry then repeats: three
// session.list calls get [], [1] and [1]. Kinds without an entry get a built-in answer, as
// runtime.status does, or an "unknown request kind" error.
TEST_F(FakeVimodRecording, AnswersFromTheScriptAndLogsEveryRequest) {
  auto fake = start(R"({
    "session.list": [{"data": {"sessions": []}}, {"data": {"sessions": [1]}}],
    "session.send": {"error": {"code": "runtime_error", "message": "no session matches x"}},
    "project.list": {"ok": false},
    "events.stream": {"frames": [{"data": {"cursor": 1}}, {"data": {"cursor": 2}}]}
  })");
  const std::string status = call("runtime.status");
  EXPECT_EQ(status.rfind("ok {\"active_project\":null,", 0), 0u) << status;
  EXPECT_EQ(call("session.list", {{"b", 1}, {"a", 2}}), "ok {\"sessions\":[]}");
  EXPECT_EQ(call("session.list"), "ok {\"sessions\":[1]}");
  EXPECT_EQ(call("session.list"), "ok {\"sessions\":[1]}");
  EXPECT_EQ(call("session.send", {{"target", "x"}}), "server error [runtime_error]: no session matches x");
  // A reply with "ok" false but no error is handed back by the client as a response, not thrown.
  EXPECT_EQ(call("project.list"), "not ok none");
  EXPECT_EQ(call("kanban.snapshot"), "server error [runtime_error]: unknown request kind kanban.snapshot");

  const int fd = connect_raw(socket());
  protocol::write_frame(fd, protocol::encode_request({"r1", 1, "events.stream", {{"after_id", 0}}}));
  EXPECT_EQ(protocol::decode_response(protocol::read_frame(fd)).data, json::Value({{"cursor", 1}}));
  EXPECT_EQ(protocol::decode_response(protocol::read_frame(fd)).data, json::Value({{"cursor", 2}}));
  EXPECT_THROW(protocol::read_frame(fd), protocol::IoError);  // closed after the frames
  ::close(fd);

  EXPECT_EQ(call("daemon.shutdown"), "ok {\"ok\":true}");
  // Waits for the process to exit before looking at the socket and the log, which are both final
  // by then.
  EXPECT_EQ(fake->wait(), 0);
  EXPECT_FALSE(fs::exists(socket()));
  // Requests are logged in order of arrival, including those answered with an error. Payload keys
  // are sorted, so {"b":1,"a":2} is logged with "a" first, and the request id is left out.
  EXPECT_EQ(file_text(log()),
            "{\"kind\":\"runtime.status\",\"payload\":{}}\n"
            "{\"kind\":\"session.list\",\"payload\":{\"a\":2,\"b\":1}}\n"
            "{\"kind\":\"session.list\",\"payload\":{}}\n"
            "{\"kind\":\"session.list\",\"payload\":{}}\n"
            "{\"kind\":\"session.send\",\"payload\":{\"target\":\"x\"}}\n"
            "{\"kind\":\"project.list\",\"payload\":{}}\n"
            "{\"kind\":\"kanban.snapshot\",\"payload\":{}}\n"
            "{\"kind\":\"events.stream\",\"payload\":{\"after_id\":0}}\n"
            "{\"kind\":\"daemon.shutdown\",\"payload\":{}}\n");
}

TEST_F(FakeVimodRecording, WildcardHeldStreamsAndEarlyClose) {
  auto fake = start(R"({
    "*": {"data": {"any": true}},
    "session.read": {"close": true},
    "events.stream": {"frames": [{"data": {"cursor": 7}}], "hold": true}
  })");
  // The wildcard takes precedence over the built-in runtime.status answer, while a kind with its
  // own entry, like session.read below, keeps it.
  EXPECT_EQ(call("runtime.status"), "ok {\"any\":true}");
  EXPECT_EQ(call("session.read"), "i/o error: failed to fill whole buffer");
  // A held stream stays open while other requests are answered.
  const int fd = connect_raw(socket());
  protocol::write_frame(fd, protocol::encode_request({"r1", 1, "events.stream", json::Value::object()}));
  EXPECT_EQ(protocol::decode_response(protocol::read_frame(fd)).data, json::Value({{"cursor", 7}}));
  // Sent while fd is still open: a fake that served one connection at a time would leave this call
  // waiting on the held stream.
  EXPECT_EQ(call("session.list"), "ok {\"any\":true}");
  ::close(fd);
  // Stopping from outside must end as cleanly as a daemon.shutdown request does: status 0 and the
  // socket file removed.
  EXPECT_EQ(fake->stop(), 0);
  EXPECT_FALSE(fs::exists(socket()));
}

}  // namespace
}  // namespace vimo::runtime::testing
