// The event stream client against a socket served by the test: the request it sends, the
// batches it hands on, and every way a stream ends.
#include "session_tools/event_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace {

using namespace vimo::cli::session_tools;
namespace json = vimo::json;
namespace fs = std::filesystem;

// The profile paths of a socket; with `private_dir`, a socket in the default place, whose
// directory must be private to this user.
vimo::runtime::profile::ProfilePaths paths_of(const fs::path& socket, const std::optional<fs::path>& private_dir = {}) {
  // default_socket_location is what turns the directory check on. Without private_dir it stays
  // false, so a test may use a directory of any mode and still reach the later checks.
  vimo::runtime::profile::ProfilePaths paths;
  paths.socket = socket;
  paths.socket_dir = private_dir.value_or(socket.parent_path());
  paths.default_socket_location = private_dir.has_value();
  return paths;
}

// A frame is a four-byte length, highest byte first, and then the body. Each cast to char keeps
// only the low eight bits of the shifted value, so a 40-byte body starts with 0, 0, 0, 40.
std::string frame(std::string_view body) {
  const auto len = static_cast<uint32_t>(body.size());
  return std::string{char(len >> 24), char(len >> 16), char(len >> 8), char(len)} + std::string(body);
}

// A length with no body behind it, for frames that must be refused on the header alone or that
// break off early.
std::string header_only(uint32_t len) { return {char(len >> 24), char(len >> 16), char(len >> 8), char(len)}; }

// Once this returns, a client can connect even before accept is called, because the connection
// waits in the backlog. That lets the tests start the client without waiting for the server. A
// failed bind or listen gives -1.
int listen_on(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field leaves the last byte of the zeroed address as the
  // terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return -1;
  return fd;
}

// MSG_WAITALL makes each recv wait for the full count, so a request that arrives in pieces is
// still read whole. If the client closes early the result is an empty string.
std::string read_frame_body(int fd) {
  unsigned char h[4];
  if (::recv(fd, h, 4, MSG_WAITALL) != 4) return "";
  // The bytes are widened before the shift because an unsigned char would be promoted to int,
  // where a high byte of 0x80 or more shifted by 24 does not fit.
  const size_t len = (size_t(h[0]) << 24) | (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3];
  std::string body(len, '\0');
  if (::recv(fd, body.data(), len, MSG_WAITALL) != ssize_t(len)) return "";
  return body;
}

// One stream: the server reads the request, sends `script` and closes; the client follows.
struct StreamRun {
  // Written by the server thread, so it may be read only after the join.
  std::string request;
  std::vector<json::Value> batches;
  // Stays empty if the client returns without throwing; the tests that look at it expect a text,
  // because even an orderly close by the daemon is reported as an error.
  std::string error;
};

// The socket listens before the thread starts, so the client cannot arrive too early. The server
// takes the whole request before it sends and closes; closing with unread bytes could show up at
// the client as a reset connection and not as an end of file.
StreamRun run_stream(const std::string& script, int64_t after_id = 0) {
  vimo::testing::TempDir dir("vst");
  const fs::path socket = dir.path() / "s.sock";
  const int listener = listen_on(socket);
  StreamRun run;
  std::thread server([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    run.request = read_frame_body(conn);
    ::send(conn, script.data(), script.size(), MSG_NOSIGNAL);
    ::close(conn);
  });
  try {
    read_event_stream(connect_event_stream(paths_of(socket)), after_id,
                      [&](const json::Value& events) { run.batches.push_back(events); });
  } catch (const vimo::Error& e) {
    run.error = e.report();
  }
  // The join comes before run is returned, since the thread still refers to run, script and
  // listener.
  server.join();
  ::close(listener);
  return run;
}

TEST(EventStream, SendsOneCompactRequestWithTheCursor) {
  // With an empty script the server closes straight after the request, so the client meets the end
  // where it expects a header. The cursor -4 shows that a negative id is sent as it is.
  const StreamRun run = run_stream("", -4);
  // The whole request has to match, which fixes the order of the members and the absence of
  // blanks. The id has the form of a random UUID: a 4 at the start of the third group and 8, 9, a
  // or b at the start of the fourth.
  const std::regex expected(
      R"(\{"request_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","version":1,)"
      R"("kind":"events.stream","payload":\{"after_id":-4,"limit":100,"poll_ms":250\}\})");
  EXPECT_TRUE(std::regex_match(run.request, expected)) << run.request;
  EXPECT_EQ(run.error, "failed to fill whole buffer");
}

TEST(EventStream, HandsOnEveryBatchThenReportsHowTheStreamEnded) {
  const std::string ok1 = frame(R"({"request_id":"r","version":1,"ok":true,"data":{"cursor":5,"events":[{"id":5}]},"error":null})");
  // The same reply written as an array, its values taken by position: request id, version, ok,
  // data, error.
  const std::string ok2 = frame(R"(["r",1,true,{"events":[{"id":6},{"id":7}]},null])");
  // Four accepted replies that hold no list of events: no events member, events as an object, data
  // as an array, and no data. With ok1 sent after them the count must be 1, which shows that they
  // are passed over and do not end the stream.
  const std::string no_events = frame(R"({"request_id":"r","ok":true,"data":{"cursor":9}})") +
                                frame(R"({"request_id":"r","ok":true,"data":{"events":{}}})") +
                                frame(R"({"request_id":"r","ok":true,"data":[1]})") + frame(R"({"request_id":"r","ok":true})");
  struct Case {
    const char* name;
    std::string script;
    size_t batches;
    std::string error;
  };
  // 0x1000001 is 16777217, one more than 16 MiB, and is refused without a body being sent. The
  // column in a JSON error is the length of the text read so far: {"request_id": has 14 characters
  // and {"request_id":"r"} has 18. Batches delivered before a failure still count, so ok1 followed
  // by a bad frame gives 1.
  const Case cases[] = {
      {"daemon closes", ok1 + ok2, 2, "failed to fill whole buffer"},
      {"frames without events print nothing", no_events + ok1, 1, "failed to fill whole buffer"},
      {"length 0", ok1 + header_only(0), 1, "frame length out of bounds: 0"},
      {"length 16 MiB + 1", header_only(0x1000001), 0, "frame length out of bounds: 16777217"},
      {"bad JSON", frame("{\"request_id\":"), 0, "EOF while parsing a value at line 1 column 14"},
      {"missing ok", frame(R"({"request_id":"r"})"), 0, "missing field `ok` at line 1 column 18"},
      {"refusal with an error", ok1 + frame(R"({"request_id":"r","version":1,"ok":false,"data":null,"error":{"code":"bad_version","message":"unsupported protocol version 2"}})"),
       1, "event stream error [bad_version]: unsupported protocol version 2"},
      {"refusal without an error", frame(R"({"request_id":"r","ok":false,"data":{"events":[{"id":1}]}})"), 0,
       "event stream error"},
      {"early end in a header", ok1 + header_only(40).substr(0, 2), 1, "failed to fill whole buffer"},
      {"early end in a body", frame(R"({"request_id":"r","ok":true})").substr(0, 10), 0, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    const StreamRun run = run_stream(c.script);
    EXPECT_EQ(run.batches.size(), c.batches) << c.name;
    EXPECT_EQ(run.error, c.error) << c.name;
  }
  // The table compares only the number of batches; this run checks the content, taking the batch
  // that came in array form.
  const StreamRun run = run_stream(ok1 + ok2);
  ASSERT_EQ(run.batches.size(), 2u);
  EXPECT_EQ(run.batches[1].dump(), R"([{"id":6},{"id":7}])");
}

TEST(EventStream, ConnectFailureIsTheSystemError) {
  vimo::testing::TempDir dir("vst");
  try {
    connect_event_stream(paths_of(dir.path() / "none.sock"));
    FAIL() << "connected to nothing";
  } catch (const vimo::Error& e) {
    EXPECT_EQ(e.report(), vimo::Error::os_text(ENOENT));
  }
}

// The default socket directory is used only when it is private, as the other clients do.
TEST(EventStream, RefusesASocketDirectoryThatIsNotPrivate) {
  vimo::testing::TempDir dir("vst");
  const fs::path socket = dir.path() / "s.sock";
  // The socket is really served, so the refusal below can come only from the directory's mode. The
  // same socket is accepted once the mode is 0700; the backlog completes that connection although
  // nobody calls accept.
  const int listener = listen_on(socket);
  ::chmod(dir.path().c_str(), 0777);
  std::string error;
  try {
    ::close(connect_event_stream(paths_of(socket, dir.path())));
  } catch (const vimo::Error& e) {
    error = e.report();
  }
  EXPECT_EQ(error, "socket directory " + dir.path().string() + " is not private to this user");
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_NO_THROW(::close(connect_event_stream(paths_of(socket, dir.path()))));
  ::close(listener);
}

// A socket served by another uid gets no request (the test runs as root to serve it).
TEST(EventStream, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another uid";
  // The directory is opened to everyone so that uid 65534 can create its socket in it. The
  // directory check is off here, which leaves the check of the peer's uid to refuse the
  // connection.
  vimo::testing::TempDir dir("vst");
  ::chmod(dir.path().c_str(), 0777);
  const fs::path socket = dir.path() / "s.sock";
  // Both pipes lead from child to parent: ready says that the socket is listening, report says
  // whether any byte of a request arrived.
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  // The child leaves through _exit on each path, so it does not run the destructor of dir or the
  // rest of the test program a second time.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int listener = listen_on(socket);
    (void)!::write(ready[1], "l", 1);
    const int conn = ::accept(listener, nullptr, nullptr);
    char buf[256];
    const ssize_t got = ::recv(conn, buf, sizeof buf, 0);  // 0 once the client closed unheard
    const char byte = got == 0 ? 'n' : 'y';
    (void)!::write(report[1], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char listening = 0;
  // The parent has closed its own write end, so a child that dies early makes this read return 0
  // and not block.
  ASSERT_EQ(::read(ready[0], &listening, 1), 1) << "the other user's server did not start";
  ::close(ready[0]);
  std::string error;
  try {
    connect_event_stream(paths_of(socket));
  } catch (const vimo::Error& e) {
    error = e.report();
  }
  EXPECT_EQ(error, "event stream socket is served by uid 65534, not by this user");
  char byte = '?';
  // This waits until the child's recv has returned: 0 bytes, reported as 'n', when the client
  // closed without sending.
  EXPECT_EQ(::read(report[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'n') << "the request reached the other user's socket";
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
