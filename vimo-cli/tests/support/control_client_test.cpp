// The control-socket client against fake-desktop and hand-made sockets, in a temporary IPC
// base directory: pid-file faults, missing and refusing sockets, a foreign peer, every reply
// shape, and the request bytes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vimo/cli/control_client.hpp"
#include "vimo/testing/file_kinds.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace cc = vimo::cli::control_client;
using vimo::json::Value;

// The helper program is looked up beside the running test binary, so the tests work from whatever
// directory they are started in.
fs::path tests_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  // The temporary stream is flushed and closed at the end of this statement. The mode is then set
  // separately, because the umask would trim it at creation and an existing file would keep its
  // old one.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// What a call gave: "ok " and the data (or "none"), or the error's text, with the details of
// a Server error after " | ".
std::string outcome(const fs::path& base, const std::string& kind = "system.status",
                    Value payload = Value::object()) {
  // Only the client's own error type is turned into text. Another exception leaves this function
  // and fails the calling test.
  try {
    const cc::Response r = cc::call_at(base, kind, std::move(payload));
    // An error member in a successful reply is shown too, so a test sees that it was kept: the
    // array-form-full case gives "ok none error odd".
    return "ok " + (r.data ? vimo::json::compact(*r.data) : "none") + (r.error ? " error " + *r.error : "");
  } catch (const cc::ControlClientError& e) {
    std::string text = e.message();
    if (e.kind() == cc::ControlClientError::Kind::Server)
      text += " | " + (e.details() ? vimo::json::compact(*e.details()) : "none");
    return text;
  }
}

class ControlClient : public ::testing::Test {
 protected:
  // Given a second path, create_directory takes the new directory's mode from it, so the base
  // starts out with the temporary directory's mode. That matters because a base others may write
  // to counts as absent.
  void SetUp() override { fs::create_directory(base(), dir_.path()); }
  fs::path base() const { return dir_.path() / "ipc"; }
  fs::path pid_file() const { return base() / "active-pid"; }
  fs::path log() const { return dir_.path() / "requests.log"; }
  // The socket directory is a sibling of the base, not a child: base "ipc" and pid 42 give
  // "ipc-42/control.sock".
  std::string socket_of(const std::string& pid) const { return base().string() + "-" + pid + "/control.sock"; }

  std::unique_ptr<vimo::testing::BackgroundProcess> start_desktop(const std::string& script) {
    // The script has to be on disk before the process that is given its path starts.
    write_file(dir_.path() / "script.json", script);
    auto fake = std::make_unique<vimo::testing::BackgroundProcess>(std::vector<std::string>{
        (tests_dir() / "fake-desktop").string(), "--ipc-dir", base().string(), "--log", log().string(), "--script",
        (dir_.path() / "script.json").string()});
    // Waiting for this line keeps a test from connecting before the socket exists. EXPECT is used
    // because the ASSERT macros need a function returning void.
    EXPECT_TRUE(fake->wait_for_line("fake-desktop listening"));
    return fake;
  }

  vimo::testing::TempDir dir_{"vcc"};
};

TEST_F(ControlClient, PidFileFaults) {
  const std::string prefix = "Vimo is not running: could not read " + pid_file().string() + ": ";
  // No socket is created in this test, so a pid that parses goes on to fail at the next step, and
  // the path in that error shows the number that was read.
  const std::string missing = "Vimo is not running: socket missing at ";
  struct Case {
    std::string content;
    std::string expected;
  };
  // Surrounding white space, Unicode kinds included, one plus sign and leading zeros are accepted:
  // "+0042" becomes 42. The largest pid is 4294967295. Digits are taken from left to right, so
  // "99999999999a" overflows at its tenth digit, before the letter is reached. The "\xff" literal
  // is split from "42" because a hex escape would otherwise take in those digits as well.
  const std::vector<Case> cases = {
      {" 4242\n", missing + socket_of("4242")},
      {"+0042", missing + socket_of("42")},
      {"\t4294967295\r\n", missing + socket_of("4294967295")},
      {"\u00a07\u3000", missing + socket_of("7")},
      {"-1", prefix + "invalid digit found in string"},
      {"12a", prefix + "invalid digit found in string"},
      {"+", prefix + "invalid digit found in string"},
      {"++1", prefix + "invalid digit found in string"},
      {"4 2", prefix + "invalid digit found in string"},
      {"", prefix + "cannot parse integer from empty string"},
      {" \n", prefix + "cannot parse integer from empty string"},
      {"4294967296", prefix + "number too large to fit in target type"},
      {"99999999999a", prefix + "number too large to fit in target type"},
      {"\xff" "42", prefix + "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(pid_file(), c.content);
    EXPECT_EQ(outcome(base()), c.expected) << c.content;
  }
  fs::remove(pid_file());
  EXPECT_EQ(outcome(base()), prefix + vimo::Error::os_text(ENOENT));
  // A directory can be opened for reading but not read, hence EISDIR here in place of ENOENT.
  fs::create_directory(pid_file());
  EXPECT_EQ(outcome(base()), prefix + vimo::Error::os_text(EISDIR));
}

TEST_F(ControlClient, PidFileKindsThatCannotBeReadAreNotRunning) {
  const std::string prefix = "Vimo is not running: could not read " + pid_file().string() + ": ";
  struct stat dev {};
  ASSERT_EQ(::stat("/dev/zero", &dev), 0);
  // The mode of /dev/zero depends on the machine, often writable by all but not in every
  // container, so the expected text is worked out from the mode found.
  const bool dev_shared = (dev.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const std::map<vimo::testing::FileKind, std::string> why = {
      {vimo::testing::FileKind::Directory, vimo::Error::os_text(EISDIR)},
      {vimo::testing::FileKind::Fifo, "not a regular file"},
      // A link to a device others may write is a place they could have planted: absent.
      {vimo::testing::FileKind::LinkToDevZero, dev_shared ? vimo::Error::os_text(ENOENT) : "not a regular file"},
      {vimo::testing::FileKind::OverTheBound, "file is larger than 64 MiB"},
  };
  for (const auto& c : vimo::testing::kUnreadableKinds) {
    vimo::testing::make_file_kind(pid_file(), c.kind, "4242");
    std::string text;
    // The call is timed because a careless read would not fail but hang: opening a FIFO without a
    // writer blocks, and /dev/zero has no end.
    const auto took = vimo::testing::time_of([&] { text = outcome(base()); });
    // The at() lookup throws for a kind with no entry in the map, so a kind added to the shared
    // list needs its reason added above.
    EXPECT_EQ(text, prefix + why.at(c.kind)) << c.name;
    EXPECT_LT(took, vimo::testing::kRefusalBound) << c.name;
  }
}

// Places another user could have planted count as absent, with the texts for absence.
TEST_F(ControlClient, SharedPlacesOfOthersCountAsAbsent) {
  const std::string no_pid = "Vimo is not running: could not read " + pid_file().string() + ": " +
                             vimo::Error::os_text(ENOENT);
  // Mode 0622 lets group and others write, which is enough to have the file treated as missing
  // although this user owns it.
  write_file(pid_file(), "4242", 0622);
  EXPECT_EQ(outcome(base()), no_pid);
  // Being readable by others does no harm: 0644 is accepted, so the refusal that follows comes
  // from the base directory's 0777.
  write_file(pid_file(), "4242", 0644);
  ::chmod(base().c_str(), 0777);
  EXPECT_EQ(outcome(base()), no_pid);
  ::chmod(base().c_str(), 0755);
  // A socket directory others may write to.
  fs::create_directory(base().string() + "-4242");
  ::chmod((base().string() + "-4242").c_str(), 0773);
  // The base is back at 0755, so the pid is read again, as the 4242 in the expected path shows.
  EXPECT_EQ(outcome(base()), "Vimo is not running: socket missing at " + socket_of("4242"));
  // A link to the pid file counts when the link belongs to this user (or root) ...
  fs::rename(pid_file(), dir_.path() / "real-pid");
  // The link's target sits outside the base, and the pid is still read through it.
  fs::create_symlink(dir_.path() / "real-pid", pid_file());
  ::chmod((base().string() + "-4242").c_str(), 0700);
  EXPECT_EQ(outcome(base()), "Vimo is not running: socket missing at " + socket_of("4242"));
  // ... and not when it belongs to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a link's owner needs root";
  // lchown changes the link itself, where chown would follow it. The target keeps its owner, so
  // the refusal below can come only from who owns the link.
  ASSERT_EQ(::lchown(pid_file().c_str(), 65534, 65534), 0);
  EXPECT_EQ(outcome(base()), no_pid);
}

TEST_F(ControlClient, SocketWithoutListenerIsRefused) {
  write_file(pid_file(), "4242\n");
  fs::create_directory(base().string() + "-4242");
  // bind creates the socket file and closing the descriptor does not remove it. With no listen
  // call, connecting gives ECONNREFUSED, which differs from the text for a missing socket.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays terminated. A path
  // longer than that would be cut, so the temporary directory's path must stay short.
  std::strncpy(addr.sun_path, socket_of("4242").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(outcome(base()), "Vimo is not running: connect failed: " + vimo::Error::os_text(ECONNREFUSED));
}

// A listener of another uid: the client refuses it after connecting and sends nothing.
TEST_F(ControlClient, PeerOfAnotherUserGetsNoRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving as another uid needs root";
  write_file(pid_file(), "4242\n");
  fs::create_directory(base().string() + "-4242");
  // The first pipe tells the parent that the child is listening; the second brings back how many
  // bytes the client sent.
  int ready[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  // The child binds while still root, since the socket directory is root's, and changes uid before
  // listen so that the peer check sees 65534. It leaves through _exit, so it runs neither the
  // fixture's cleanup nor the rest of the test program.
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_of("4242").c_str(), sizeof addr.sun_path - 1);
    // The peer credentials are those of the process that calls listen().
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    const int conn = ::accept(fd, nullptr, nullptr);
    char buf[64];
    // Reading goes on until the client closes its end, so the total covers all it sent, not just a
    // first chunk.
    ssize_t total = 0, n;
    while ((n = ::read(conn, buf, sizeof buf)) > 0) total += n;
    const std::string count = std::to_string(total);
    (void)!::write(result[1], count.data(), count.size());
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(result[1]);
  char r;
  // The parent has closed its write ends, so a child that fails to set up ends the pipe: read
  // returns 0 and the test fails instead of waiting.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  EXPECT_EQ(outcome(base()),
            "Vimo is not running: connect failed: control socket is served by uid 65534, not by this user");
  char buf[32] = {};
  // The count arrives after the client has closed the connection. One byte of the zeroed buffer is
  // left unread as the terminator for the string comparison.
  EXPECT_GT(::read(result[0], buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "0");
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(result[0]);
}

// The request_id of a logged request body, which must be a fresh UUID version 4.
std::string request_id_of(const std::string& body) {
  const std::string key = R"({"request_id":")";
  // The 37 stands for the 36 characters of the id and its closing quote. A body that does not
  // begin with the key gives an empty id, which then fails the caller's comparisons.
  if (body.rfind(key, 0) != 0 || body.size() < key.size() + 37) return "";
  const std::string id = body.substr(key.size(), 36);
  // In the 8-4-4-4-12 form, index 14 is the version digit and index 19 the variant digit, which is
  // 8, 9, a or b for a random UUID.
  EXPECT_TRUE(vimo::uuid::is_hyphenated_lower(id) && id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos)
      << id;
  return id;
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(ControlClient, EveryReplyShape) {
  // The kind is both what the request sends and the key of its reply in the script, so the kinds
  // have to differ from one another.
  struct Case {
    std::string kind;
    std::string reply;  // the script entry
    std::string expected;
  };
  const std::string decode = "decode error: decode response: ";
  // Column numbers count the bytes of the reply body. The object is itself one nesting level, so
  // 126 arrays make 127 and pass, while 127 make 128 and fail. The text before the arrays is 35
  // characters long, so the bracket refused is at column 35 + 127 = 162. For length, 4194304 (4
  // MiB) is the largest frame accepted, and one byte more is refused before any body is read.
  const std::vector<Case> cases = {
      {"data", R"({"data": {"vault_path": "/v", "vault_exists": true}})", R"(ok {"vault_exists":true,"vault_path":"/v"})"},
      {"bare", R"({"body": "{\"request_id\":\"x\",\"ok\":true}"})", "ok none"},
      {"nulls", R"({"body": " {\"version\":1,\"request_id\":\"x\",\"ok\":true,\"data\":null,\"error\":null}\n"})",
       "ok none"},
      {"array-form", R"({"body": "[\"x\",true,{\"a\":1}]"})", R"(ok {"a":1})"},
      {"array-form-full", R"({"body": "[\"x\",true,null,\"odd\"]"})", "ok none error odd"},
      {"array-short", R"({"body": "[\"x\"]"})",
       decode + "invalid length 1, expected struct Response with 4 elements at line 1 column 5"},
      {"length-0", R"({"length": 0})", "i/o error: frame length out of bounds: 0"},
      {"length-over", R"({"length": 4194305})", "i/o error: frame length out of bounds: 4194305"},
      {"length-max", R"({"pad_to": 4194304, "data": {"big": true}})", R"(ok {"big":true})"},
      {"early-close", R"({"close": true})", "i/o error: failed to fill whole buffer"},
      {"cut-body", R"({"length": 100, "body": "{\"request_id\""})", "i/o error: failed to fill whole buffer"},
      {"no-ok", R"({"body": "{\"request_id\":\"x\"}"})", decode + "missing field `ok` at line 1 column 18"},
      {"no-id", R"({"body": "{\"ok\":true}"})", decode + "missing field `request_id` at line 1 column 11"},
      {"dup-ok", R"({"body": "{\"request_id\":\"x\",\"ok\":true,\"ok\":false}"})",
       decode + "duplicate field `ok` at line 1 column 32"},
      {"null-ok", R"({"body": "{\"request_id\":\"x\",\"ok\":null}"})",
       decode + "invalid type: null, expected a boolean at line 1 column 27"},
      {"not-object", R"({"body": "\"str\""})", decode + "invalid type: string \"str\", expected struct Response at line 1 column 5"},
      {"malformed", R"({"body": "{nope"})", decode + "key must be a string at line 1 column 2"},
      {"trailing", R"({"body": "{\"request_id\":\"x\",\"ok\":true} x"})", decode + "trailing characters at line 1 column 30"},
      {"nest-127", R"({"body": "{\"request_id\":\"x\",\"ok\":true,\"data\":)" + nested_arrays(126) + "}\"}",
       "ok " + nested_arrays(126)},
      {"nest-128", R"({"body": "{\"request_id\":\"x\",\"ok\":true,\"data\":)" + nested_arrays(127) + "}\"}",
       decode + "recursion limit exceeded at line 1 column 162"},
      {"refused-no-message", R"({"ok": false, "data": {"message": 5}})",
       R"(server error [unknown]: (no message) | {"message":5})"},
      {"refused", R"({"ok": false, "error": "denied", "data": {"message": "no vault", "x": 1}})",
       R"(server error [denied]: no vault | {"message":"no vault","x":1})"},
      {"refused-bare", R"({"ok": false, "error": "denied"})", "server error [denied]: (no message) | none"},
      {"refused-string", R"({"ok": false, "data": "plain"})", R"(server error [unknown]: (no message) | "plain")"},
  };
  std::string script = "{";
  // A comma is put before each entry but the first, when the script is still just the opening
  // brace. The replies are pasted in as raw JSON, so they must be valid as written.
  for (const auto& c : cases) script += (script.size() > 1 ? ",\"" : "\"") + c.kind + "\":" + c.reply;
  script += "}";
  const auto fake = start_desktop(script);
  for (const auto& c : cases) EXPECT_EQ(outcome(base(), c.kind), c.expected) << c.kind;
  // Each call reached the stand-in with one request.
  const std::string logged = file_text(log());
  // The log has one line per request, so a client that tried again after a closed connection or a
  // bad reply would push the count above the number of cases.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), static_cast<long>(cases.size()));
}

TEST_F(ControlClient, RequestBytes) {
  const auto fake = start_desktop(R"({"*": {"data": {}}})");
  // The keys are given out of order on purpose: the payload goes out with its keys sorted at both
  // levels, while é stays as UTF-8 and null and the empty array are kept.
  const Value payload = vimo::json::parse(R"({"z":"é","b":[],"a":{"y":1,"x":null}})");
  EXPECT_EQ(outcome(base(), "dispatch.propose", payload), "ok {}");
  EXPECT_EQ(outcome(base(), "system.status"), "ok {}");
  std::istringstream lines(file_text(log()));
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  const std::string id1 = request_id_of(first), id2 = request_id_of(second);
  EXPECT_NE(id1, id2);
  // The outer members have a fixed order with request_id first, which sorting would have put last;
  // request_id_of relies on that.
  EXPECT_EQ(first, R"({"request_id":")" + id1 +
                       R"(","kind":"dispatch.propose","payload":{"a":{"x":null,"y":1},"b":[],"z":"é"}})");
  EXPECT_EQ(second, R"({"request_id":")" + id2 + R"(","kind":"system.status","payload":{}})");

  // The header is the body length as four bytes, highest first. This string needs an explicit
  // length because its leading zero bytes would end a plain literal.
  EXPECT_EQ(cc::request_header(5), std::string("\0\0\0\x05", 4));
  EXPECT_EQ(cc::request_header(0x01020304), "\x01\x02\x03\x04");
  EXPECT_EQ(cc::request_header(4294967295u), "\xff\xff\xff\xff");
  try {
    // This is 2^32, one more than four bytes can hold. It must raise an error, as a wrapped length
    // would announce an empty body.
    cc::request_header(4294967296u);
    ADD_FAILURE() << "a body over 4 GiB was framed";
  } catch (const vimo::runtime::protocol::IoError& e) {
    EXPECT_EQ(e.message(), "frame too large: 4294967296");
  }
  // A quote in the kind is escaped, and a null payload is sent as null, not replaced by an empty
  // object.
  EXPECT_EQ(cc::encode_request("id", "k\"", Value(nullptr)), R"({"request_id":"id","kind":"k\"","payload":null})");
}

TEST_F(ControlClient, ErrorTextsAndParts) {
  const auto not_running = cc::ControlClientError::not_running("socket missing at /s");
  EXPECT_EQ(not_running.message(), "Vimo is not running: socket missing at /s");
  // The detail leaves out the "Vimo is not running" prefix that the message adds.
  EXPECT_EQ(not_running.detail(), "socket missing at /s");
  const auto io = cc::ControlClientError::io(vimo::runtime::protocol::IoError::os(EAGAIN));
  EXPECT_EQ(io.message(), "i/o error: " + vimo::Error::os_text(EAGAIN));
  // The errno survives the wrapping, so a caller can tell a timeout from other failures without
  // parsing the text.
  EXPECT_EQ(io.os_errno(), EAGAIN);
  EXPECT_EQ(cc::ControlClientError::decode("decode response: x").message(), "decode error: decode response: x");
  const auto server = cc::ControlClientError::server("denied", "no", Value{{"message", "no"}});
  EXPECT_EQ(server.message(), "server error [denied]: no");
  EXPECT_EQ(server.code(), "denied");
  // The details are kept apart from the message, which is why outcome() appends them itself.
  EXPECT_EQ(server.details(), Value({{"message", "no"}}));
}

}  // namespace
