// Connection handling of a real vimod: broken frames, extra frames, foreign peers, event streams.
#include <grp.h>

#include "daemon/daemon_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;

class Connections : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    start_ready();
  }
  static constexpr const char* kFailed = "ERROR runtime client failed err=";

  int open_stream(const std::string& payload, std::string_view id = "s1", int version = 1) {
    const int fd = connect_unix(socket_path());
    EXPECT_GE(fd, 0);
    send_all(fd, frame(R"({"request_id":")" + std::string(id) + R"(","version":)" + std::to_string(version) +
                       R"(,"kind":"events.stream","payload":)" + payload + "}"));
    return fd;
  }

  json::Value notify(const std::string& title) { return call("events.notify", {{"title", title}}); }

  // The event ids of one stream frame, after checking its envelope.
  std::vector<int64_t> frame_ids(const std::string& body, int64_t expected_cursor) {
    const auto resp = protocol::decode_response(body);
    EXPECT_EQ(resp.request_id, "s1");
    EXPECT_TRUE(resp.ok);
    EXPECT_FALSE(resp.error.has_value());
    std::vector<int64_t> ids;
    if (!resp.data) return ids;
    EXPECT_EQ((*resp.data)["cursor"], expected_cursor);
    for (const auto& e : (*resp.data)["events"]) ids.push_back(e["id"].get<int64_t>());
    return ids;
  }
};

TEST_F(Connections, BrokenFramesGetNoReplyAndOneLogLine) {
  const std::string valid = R"({"request_id":"a","kind":"runtime.status"})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"empty connection", "", "early eof\n"},
      {"partial length", std::string("\0\0", 2), "early eof\n"},
      {"zero length", std::string(4, '\0'), "frame length out of bounds: 0\n"},
      {"oversized length", std::string("\x01\x00\x00\x01", 4), "frame length out of bounds: 16777217\n"},
      {"truncated body", frame(valid).substr(0, 12), "early eof\n"},
      {"trailing value", frame(valid + " {}"), "trailing characters at line 1 column 44\n"},
      {"not json", frame("hello"), "expected value at line 1 column 1\n"},
      {"short array", frame(R"(["a", 1])"), "invalid length 2, expected struct RuntimeRequest with 4 elements at line 1 column 8\n"},
  };
  size_t failures = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(c.bytes), "") << c.name;
    ++failures;
    EXPECT_EQ(log_count(kFailed, failures), failures) << c.name;
    const std::string text = log();
    const size_t last_line = text.rfind(kFailed);
    ASSERT_NE(last_line, std::string::npos) << c.name;
    EXPECT_EQ(text.substr(last_line + std::string(kFailed).size()), c.logged) << c.name;
  }
  // The daemon goes on serving.
  EXPECT_EQ(call("runtime.status")["profile"], "p");
}

TEST_F(Connections, OnlyTheFirstOfTwoFramesIsAnswered) {
  const std::string one = frame(R"({"request_id":"first","kind":"runtime.status"})");
  const std::string two = frame(R"({"request_id":"second","kind":"runtime.status"})");
  const std::string reply = exchange(one + two);
  ASSERT_GE(reply.size(), 4u);
  const auto resp = protocol::decode_response(std::string_view(reply).substr(4));
  EXPECT_EQ(resp.request_id, "first");
  EXPECT_EQ(frame(std::string_view(reply).substr(4)), reply) << "exactly one frame";
}

TEST_F(Connections, PeersOfAnotherUserAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Let the other user reach the socket, so that only the daemon's own check can refuse it.
  fs::permissions(root_, fs::perms::all);
  fs::permissions(root_ / "s", fs::perms::all);
  fs::permissions(socket_path(), fs::perms::all);
  const std::string request = frame(R"({"request_id":"x","kind":"runtime.status"})");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const gid_t nogroup = 65534;
    if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = connect_unix(socket_path());
    if (fd < 0) ::_exit(3);
    send_all(fd, request);
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    const char got = n <= 0 ? 'E' : 'R';  // E: closed (or reset) without a reply
    (void)!::write(pipe_fds[1], &got, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char got = 0;
  ASSERT_EQ(::read(pipe_fds[0], &got, 1), 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(got, 'E');
  EXPECT_EQ(log_count(std::string(kFailed) + "peer uid 65534 is not allowed\n", 1), 1u) << log();
  EXPECT_EQ(call("runtime.status")["live_sessions"], 0);
}

TEST_F(Connections, StreamSendsNewEventsFromItsCursor) {
  for (int i = 1; i <= 9; ++i) notify("e" + std::to_string(i));
  const int fd = open_stream(R"({"after_id":5,"limit":2,"poll_ms":100})");
  EXPECT_EQ(frame_ids(read_one_frame(fd).value_or(""), 7), (std::vector<int64_t>{6, 7}));
  EXPECT_EQ(frame_ids(read_one_frame(fd).value_or(""), 9), (std::vector<int64_t>{8, 9}));
  EXPECT_FALSE(read_one_frame(fd, 400ms).has_value()) << "no frame without new events";
  const int64_t id = notify("late")["id"].get<int64_t>();
  EXPECT_EQ(frame_ids(read_one_frame(fd).value_or(""), id), (std::vector<int64_t>{id}));
  ::close(fd);
}

TEST_F(Connections, StreamFrameCarriesEventRecords) {
  notify("only");
  const int fd = open_stream("null");
  const auto body = read_one_frame(fd);
  ASSERT_TRUE(body.has_value());
  const Value v = json::parse(*body);
  EXPECT_EQ(body->substr(0, 40), R"({"request_id":"s1","version":1,"ok":true)");
  EXPECT_EQ(v["data"]["events"][0]["message"], "only");
  EXPECT_EQ(v["error"], nullptr);
  ::close(fd);
}

TEST_F(Connections, StreamFromANegativeCursorStartsAtTheFirstEvent) {
  notify("a");
  notify("b");
  const int fd = open_stream(R"({"after_id":-10})");
  EXPECT_EQ(frame_ids(read_one_frame(fd).value_or(""), 2), (std::vector<int64_t>{1, 2}));
  ::close(fd);
}

TEST_F(Connections, StreamWithOtherVersionGetsOneRefusal) {
  const int fd = open_stream("{}", "s1", 2);
  const auto reply = read_until_eof(fd);
  ::close(fd);
  ASSERT_TRUE(reply.has_value());
  ASSERT_GE(reply->size(), 4u);
  const auto resp = protocol::decode_response(reply->substr(4));
  ASSERT_TRUE(resp.error.has_value());
  EXPECT_EQ(resp.error->code, "bad_version");
  EXPECT_EQ(frame(reply->substr(4)), *reply) << "exactly one frame";
}

TEST_F(Connections, StreamsEndQuietly) {
  notify("a");
  // limit 0 never sends a frame.
  const int quiet = open_stream(R"({"limit":0,"poll_ms":100})");
  EXPECT_FALSE(read_one_frame(quiet, 400ms).has_value());
  ::close(quiet);
  // A stream whose peer has gone ends at its next write, without a log line.
  const int gone = open_stream(R"({"poll_ms":100})");
  ASSERT_TRUE(read_one_frame(gone).has_value());
  ::close(gone);
  notify("b");
  notify("c");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(count_of(log(), "runtime client failed"), 0u) << log();
  EXPECT_EQ(call("events.list")["events"].size(), 3u);
}

// A stream learns that its peer has gone from its socket, not from its next write: with no
// event to send, five streams whose clients close are ended all the same.
TEST_F(Connections, StreamsWhosePeersCloseAreEnded) {
  // Sockets only: the daemon opens store files and the like on its own time.
  const auto daemon_fds = [pid = pids_.front()] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      if (fs::read_symlink(fd.path(), ec).string().starts_with("socket:")) ++n;
    return n;
  };
  // The listener alone, once the fixture's own first request has let its connection go.
  constexpr size_t before = 1;
  ASSERT_TRUE(eventually([&] { return daemon_fds() == before; })) << daemon_fds() << " sockets";
  std::vector<int> streams;
  for (int i = 0; i < 5; ++i) streams.push_back(open_stream(R"({"after_id":1000000000,"poll_ms":5000})"));
  ASSERT_TRUE(eventually([&] { return daemon_fds() == before + 5; })) << daemon_fds() << " sockets";
  ::shutdown(streams[0], SHUT_WR);  // an end of file with the connection still open
  for (const int fd : streams) ::close(fd);
  EXPECT_TRUE(eventually([&] { return daemon_fds() == before; }, 5000ms)) << daemon_fds() << " sockets";
  EXPECT_EQ(count_of(log(), "runtime client failed"), 0u) << log();
}

// A large reply (a 500-chunk tail, about 8 MB of JSON) to clients that do not take it: one
// that leaves is a normal event, one that stays and does not read is ended at the deadline.
class ReplyBounds : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // Colour allowed: the log is a file, so it must get none.
    start_ready({"--profile", kProfile}, {{"NO_COLOR", ""}});
    db::SessionRecord row;
    row.id = "s-large";
    row.title = "large";
    row.kind = "pty";
    row.status = "exited";
    row.command = "/bin/sh";
    row.created_at = row.updated_at = "2024-01-01T00:00:00+00:00";
    auto db = store();
    db.insert_session(row);
    const std::string unit = "\x1b[1m\x1b[32m\xe2\x9c\x93\x1b[0m\r\n";
    std::string chunk;
    while (chunk.size() + unit.size() <= 8192) chunk += unit;
    db.append_transcripts(row.id, "stdout", std::vector<std::string_view>(500, chunk));
  }

  // The tail request on a connection whose receive buffer is small, so the reply waits on it.
  int ask_for_tail() {
    const int fd = connect_unix(socket_path());
    EXPECT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(fd, frame(R"({"request_id":"t","kind":"transcript.tail","payload":{"target":"s-large","limit":500}})"));
    return fd;
  }

  void expect_plain_log_without_errors() {
    const std::string text = log();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "ERROR"), 0u) << text;
  }
};

TEST_F(ReplyBounds, AClientThatLeavesIsOneInfoLine) {
  ::close(ask_for_tail());
  EXPECT_EQ(log_count(" INFO client left before its reply kind=transcript.tail\n", 1), 1u) << log();
  EXPECT_EQ(call("runtime.status")["live_sessions"], 0);
  expect_plain_log_without_errors();
}

TEST_F(ReplyBounds, AReplyNotTakenWithinItsDeadlineEndsItsConnection) {
  const int fd = ask_for_tail();
  const auto asked = std::chrono::steady_clock::now();
  // Other clients are served meanwhile.
  EXPECT_EQ(call("runtime.status")["live_sessions"], 0);
  // The reply is built and under way (a loaded machine may take a while to build 8 MB).
  std::string header;
  ASSERT_EQ(read_until(fd, header, 4, deadline_in(60000ms)), ReadEnd::Complete) << log();
  const auto* b = reinterpret_cast<const unsigned char*>(header.data());
  const size_t announced = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | size_t(b[3]);
  EXPECT_GT(announced, size_t(4) << 20);
  EXPECT_EQ(log_count(" WARN client did not read its reply within 10 s kind=transcript.tail\n", 1, 30000ms), 1u) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 9s) << "ended before its deadline";
  // What the socket held is still there to read, then the end: never the whole reply.
  const std::optional<std::string> rest = read_until_eof(fd);
  ::close(fd);
  ASSERT_TRUE(rest.has_value()) << "the daemon kept the connection";
  EXPECT_LT(rest->size(), announced);
  expect_plain_log_without_errors();
}

// The bound is on the client's progress: one that keeps taking its reply, a piece at a time
// with pauses far inside the bound, gets all of it however long that takes in all, even one
// that reads too slowly for the socket to take more for longer than the bound; one that takes
// a part and then stops is ended as one that never read.
TEST_F(ReplyBounds, AClientThatKeepsReadingGetsItsWholeReplyHoweverLong) {
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kAll = std::string::npos;
  struct Case {
    const char* name;
    size_t piece;                   // read at each pause
    std::chrono::milliseconds pause;
    size_t slowly;                  // bytes of the body read so, the rest at once
    size_t stop_after;              // bytes of the body it reads before it stops
  };
  const std::vector<Case> cases = {
      {"all, a MiB at a time", kMiB, 1500ms, kAll, kAll},
      {"a trickle for longer than the bound, then the rest", 8 << 10, 1000ms, 14 * (8 << 10), kAll},
      {"a part", kMiB, 1500ms, kAll, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ask_for_tail();
    std::string header;
    ASSERT_EQ(read_until(fd, header, 4, deadline_in(60000ms)), ReadEnd::Complete) << log();
    const auto* b = reinterpret_cast<const unsigned char*>(header.data());
    const size_t announced = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | size_t(b[3]);
    const auto began = std::chrono::steady_clock::now();
    std::string body;
    while (body.size() < std::min(announced, c.stop_after)) {
      const bool slowly = body.size() < c.slowly;
      if (slowly) std::this_thread::sleep_for(c.pause);
      const size_t want = std::min({slowly ? body.size() + c.piece : kAll, announced, c.stop_after});
      ASSERT_EQ(read_until(fd, body, want, deadline_in(60000ms)), ReadEnd::Complete)
          << body.size() << " of " << announced << " bytes read\n" << log();
    }
    if (c.stop_after == kAll) {
      EXPECT_GT(std::chrono::steady_clock::now() - began, 10s) << "read faster than the bound: it shows nothing";
      EXPECT_TRUE(protocol::decode_response(body).ok);
      EXPECT_EQ(count_of(log(), "did not read its reply"), 0u) << log();
    } else {
      EXPECT_EQ(log_count(" WARN client did not read its reply within 10 s kind=transcript.tail\n", 1, 30000ms), 1u)
          << log();
      const std::optional<std::string> rest = read_until_eof(fd);
      ASSERT_TRUE(rest.has_value()) << "the daemon kept the connection";
      EXPECT_LT(body.size() + rest->size(), announced);
    }
    ::close(fd);
  }
  expect_plain_log_without_errors();
}

// Frames of about 12 MiB take a while on a loaded machine: these requests go over a raw
// connection that waits longer than the client library's time-out.
constexpr auto kLargeFrameWait = 60000ms;

protocol::RuntimeResponse slow_request(const fs::path& socket, std::string_view kind, const Value& payload) {
  const std::string body = R"({"request_id":"r","kind":")" + std::string(kind) + R"(","payload":)" + payload.dump() + "}";
  const auto reply = raw_request(socket, body, deadline_in(kLargeFrameWait));
  return protocol::decode_response(reply.body.value_or(""));
}

// No reply exceeds the frame limit: an event that could not be sent back is refused before
// it is stored, and lists of large events (stored some other way) hold as many as fit.
TEST_F(Connections, LargeEventsNeverBreakListsOrStreams) {
  const auto refused = slow_request(socket_path(), "events.notify", {{"title", std::string(9 << 20, 't')}});
  ASSERT_TRUE(refused.error.has_value()) << "a 9 MiB title was accepted";
  EXPECT_EQ(refused.error->message.substr(0, 17), "event too large: ") << refused.error->message.substr(0, 80);
  EXPECT_EQ(call("events.list")["events"], Value::array()) << "nothing was stored";

  for (int i = 0; i < 3; ++i) store().append_event("big", std::nullopt, std::string(6 << 20, char('a' + i)), std::nullopt);
  notify("small");
  const auto reply = slow_request(socket_path(), "events.list", {{"limit", 10}});
  ASSERT_TRUE(reply.data.has_value());
  const Value listed = (*reply.data)["events"];
  std::vector<std::string> kinds;
  for (const auto& e : listed) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"big", "big", "user.broadcast"})) << "the newest that fit";
  EXPECT_EQ(listed[0]["message"].get<std::string>()[0], 'b');

  const int fd = open_stream(R"({"poll_ms":100})");
  EXPECT_EQ(frame_ids(read_one_frame(fd, kLargeFrameWait).value_or(""), 2), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(frame_ids(read_one_frame(fd, kLargeFrameWait).value_or(""), 4), (std::vector<int64_t>{3, 4}));
  // An event that no frame could carry is passed over.
  store().append_event("huge", std::nullopt, std::string(17 << 20, 'h'), std::nullopt);
  notify("after");
  EXPECT_EQ(frame_ids(read_one_frame(fd, kLargeFrameWait).value_or(""), 6), (std::vector<int64_t>{6}));
  ::close(fd);
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
