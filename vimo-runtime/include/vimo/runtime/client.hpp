#pragma once
// The blocking runtime client: one request per connection to a profile's daemon, and the
// start of that daemon when none answers.
#include <optional>
#include <string>
#include <string_view>

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/runtime/protocol.hpp"
#include "vimo/unix_socket.hpp"

namespace vimo::runtime::client {

// Its message is the display text, so callers can print it or wrap it as an application error.
class RuntimeClientError : public vimo::Error {
 public:
  enum class Kind { NotRunning, Io, Decode, Server };

  // "Vimo runtime is not running: <text>"
  static RuntimeClientError not_running(std::string text);
  // "i/o error: <text>"
  static RuntimeClientError io(const protocol::IoError& error);
  // "decode error: <text>"
  static RuntimeClientError decode(std::string text);
  // "server error [<code>]: <message>"
  static RuntimeClientError server(std::string code, std::string message);

  Kind kind() const { return kind_; }
  // The variant's own content: the text (NotRunning, Io, Decode) or the server's message.
  const std::string& detail() const { return detail_; }
  // Io only.
  protocol::IoKind io_kind() const { return io_kind_; }
  // Server only.
  const std::string& code() const { return code_; }

 private:
  RuntimeClientError(Kind kind, std::string display, std::string detail)
      : vimo::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  protocol::IoKind io_kind_ = protocol::IoKind::Os;
  std::string code_;
};

class RuntimeClient {
 public:
  // Resolves the profile's paths; a resolve error becomes Decode. Opens nothing.
  static RuntimeClient create(std::string_view profile_name);

  // One request on a fresh connection; throws RuntimeClientError. A reply with `ok` false and
  // an `error` is Server; every other reply is returned. Without a deadline the connection
  // has 15 s send and receive time-outs; with one, the whole call is over by its instant (or
  // its stop flag), else an Io error of kind TimedOut.
  protocol::RuntimeResponse call(std::string_view kind, json::Value payload,
                                 std::optional<protocol::Deadline> deadline = std::nullopt) const;

  const std::string& profile() const { return profile_; }
  const profile::ProfilePaths& paths() const { return paths_; }

 private:
  RuntimeClient(std::string profile, profile::ProfilePaths paths)
      : profile_(std::move(profile)), paths_(std::move(paths)) {}
  std::string profile_;
  profile::ProfilePaths paths_;
};

// The options of every connection to the profile's daemon: served by this user, the default
// socket directory only while it is private, 15 s connect, send and receive time-outs. For a
// caller that holds a connection of its own and changes a time-out.
io::ConnectOptions daemon_connect_options(const profile::ProfilePaths& paths);

// A client whose daemon has just answered "runtime.status"; starts the daemon when the first
// probe fails and waits up to 5 s for it. A daemon that cannot start is reported at once with
// its own reason, as NotRunning.
RuntimeClient ensure_daemon(std::string_view profile_name);

// Creates the profile's directories and launches `vimod --profile <name>` in a new session, as
// nobody's child, without waiting for it.
void start_daemon(const RuntimeClient& client);

}  // namespace vimo::runtime::client
