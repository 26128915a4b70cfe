#pragma once
// The blocking runtime client: one request per connection to a profile's daemon, and the
// start of that daemon when none answers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/client_error.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/runtime/protocol.hpp"
#include "vimo/unix_socket.hpp"

namespace vimo::runtime::client {

// A failed call to the profile's daemon (see client_error.hpp for the texts).
class RuntimeClientError : public ClientError<RuntimeClientError> {
 public:
  // "Vimo runtime is not running: <text>"
  static RuntimeClientError not_running(std::string text);
  // NotRunning "the daemon at <socket> does not answer": it accepts connections (or its queue
  // is full) but gives no reply within the client's time-out. No second daemon is started.
  static RuntimeClientError not_answering(const std::filesystem::path& socket);
  // NotRunning for a daemon that is there but does not answer.
  bool not_answering() const { return not_answering_; }
  // The whole request had been written when the call failed (the connection broke, or the
  // reply did not read): the daemon may have carried it out.
  bool after_sending() const { return after_sending_; }

 private:
  friend class RuntimeClient;
  using ClientError::ClientError;
  bool not_answering_ = false;
  bool after_sending_ = false;
};

class RuntimeClient {
 public:
  // Resolves the profile's paths; a resolve error becomes Decode. Opens nothing.
  static RuntimeClient create(std::string_view profile_name);

  // One request on a fresh connection; throws RuntimeClientError. A reply with `ok` false and
  // an `error` is Server; every other reply is returned. Without a deadline the whole call is
  // over within 15 s, else NotRunning not_answering(); with one, it is over by its instant (or
  // its stop flag), else an Io error of kind TimedOut.
  protocol::RuntimeResponse call(std::string_view kind, json::Value payload,
                                 std::optional<protocol::Deadline> deadline = std::nullopt) const;

  const std::string& profile() const { return profile_; }
  const profile::ProfilePaths& paths() const { return paths_; }

 private:
  protocol::RuntimeResponse exchange(std::string_view kind, json::Value payload,
                                     const protocol::Deadline& deadline) const;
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
// probe fails and waits up to 5 s for it, all within the one 15 s time-out. A daemon that
// cannot start is reported at once with its own reason, and one that does not answer as
// not_answering(), both as NotRunning. With StartWait::UntilItSpeaks (a caller whose user can
// leave the wait) the started daemon is waited for until it listens, fails or exits, however
// long its start takes on a loaded machine; each probe keeps the whole time-out.
enum class StartWait { Bounded, UntilItSpeaks };
RuntimeClient ensure_daemon(std::string_view profile_name, StartWait wait = StartWait::Bounded);

// Creates the profile's directories and launches `vimod --profile <name>` in a new session, as
// nobody's child, without waiting for it.
void start_daemon(const RuntimeClient& client);

}  // namespace vimo::runtime::client
