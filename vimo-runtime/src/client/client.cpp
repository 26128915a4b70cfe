#include "vimo/runtime/client.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <chrono>
#include <thread>

#include "client/connect.hpp"
#include "client/start_daemon.hpp"
#include "vimo/text.hpp"
#include "vimo/uuid.hpp"

namespace vimo::runtime::client {

namespace {

using Clock = std::chrono::steady_clock;
// The one time-out of a call, and of ensure_daemon as a whole.
constexpr auto kCallTimeout = std::chrono::seconds(15);
constexpr auto kReadyDeadline = std::chrono::seconds(5);
constexpr auto kProbeInterval = std::chrono::milliseconds(80);

// There is no error path for a missing entropy source: the program cannot make request ids.
std::string new_request_id() {
  try {
    return uuid::new_v4();
  } catch (const Error& e) {
    std::fprintf(stderr, "cannot generate a request id: %s\n", e.joined().c_str());
    std::abort();
  }
}

bool timed_out(const RuntimeClientError& e) {
  return e.kind() == RuntimeClientError::Kind::Io && e.io_kind() == protocol::IoKind::TimedOut;
}

// True when the daemon answered, false when none is there (or it failed the request, which a
// fresh daemon may not). A daemon that is there but silent until `until` is not answering:
// starting another beside it would not help.
bool probe(const RuntimeClient& client, Clock::time_point until) {
  try {
    client.call("runtime.status", json::Value::object(), protocol::Deadline{until});
    return true;
  } catch (const RuntimeClientError& e) {
    if (e.not_answering() || timed_out(e)) throw RuntimeClientError::not_answering(client.paths().socket);
    return false;
  }
}

}  // namespace

RuntimeClientError RuntimeClientError::not_running(std::string text) {
  return RuntimeClientError(Kind::NotRunning, "Vimo runtime is not running: " + text, text);
}

RuntimeClientError RuntimeClientError::not_answering(const std::filesystem::path& socket) {
  RuntimeClientError e = not_running("the daemon at " + text::lossy_utf8(socket.native()) + " does not answer");
  e.not_answering_ = true;
  return e;
}

RuntimeClient RuntimeClient::create(std::string_view profile_name) {
  try {
    auto paths = profile::ProfilePaths::resolve(profile_name);
    std::string name = paths.profile;
    return RuntimeClient(std::move(name), std::move(paths));
  } catch (const Error& e) {
    throw RuntimeClientError::decode(e.message());
  }
}

protocol::RuntimeResponse RuntimeClient::call(std::string_view kind, json::Value payload,
                                              std::optional<protocol::Deadline> deadline) const {
  if (deadline) return exchange(kind, std::move(payload), *deadline);
  // One bound for the whole call, not one per blocked read: a daemon that gives no reply in
  // time is not answering, whatever it sent before.
  try {
    return exchange(kind, std::move(payload), protocol::Deadline{Clock::now() + kCallTimeout});
  } catch (const RuntimeClientError& e) {
    if (timed_out(e)) throw RuntimeClientError::not_answering(paths_.socket);
    throw;
  }
}

protocol::RuntimeResponse RuntimeClient::exchange(std::string_view kind, json::Value payload,
                                                  const protocol::Deadline& deadline) const {
  const io::UniqueFd fd =
      detail::connect_daemon(paths_, std::chrono::milliseconds(deadline.poll_timeout()));
  std::string body;
  {
    protocol::RuntimeRequest req{new_request_id(), 1, std::string(kind), std::move(payload)};
    body = protocol::encode_request(req);
  }
  protocol::RuntimeResponse resp;
  try {
    protocol::write_frame(fd.get(), body, deadline);
  } catch (const protocol::IoError& e) {
    throw RuntimeClientError::io(e);
  }
  const auto sent_but = [](const protocol::IoError& e) {
    RuntimeClientError error = RuntimeClientError::io(e);
    error.after_sending_ = true;
    return error;
  };
  try {
    body = protocol::read_frame(fd.get(), deadline);
  } catch (const protocol::IoError& e) {
    throw sent_but(e);
  }
  try {
    resp = protocol::decode_response(body);
  } catch (const json::ParseError& e) {
    throw sent_but(protocol::IoError(protocol::IoKind::InvalidData, e.text()));
  }
  if (!resp.ok && resp.error) throw RuntimeClientError::server(resp.error->code, resp.error->message);
  return resp;
}

namespace {

// The daemon this call started, when another answered first, may not have said yet whether it
// serves the profile. The call ends once it has (one that finds the profile held exits), so that
// no daemon of this call comes up after its caller has gone on, to serve a profile whose daemon
// has been stopped since.
void let_it_speak(detail::LaunchedDaemon& daemon, Clock::time_point until) {
  if (!daemon.open()) return;
  const auto left = std::max(Clock::duration::zero(), until - Clock::now());
  try {
    (void)daemon.wait(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  } catch (const std::exception&) {
    // It could not run: the caller is served all the same.
  }
}

}  // namespace

RuntimeClient ensure_daemon(std::string_view profile_name, StartWait wait) {
  RuntimeClient client = RuntimeClient::create(profile_name);
  auto until = Clock::now() + kCallTimeout;
  if (probe(client, until)) return client;
  // A socket no daemon could serve is named now, rather than after a start that cannot help.
  if (const std::string why = detail::named_socket_fault(client.paths()); !why.empty())
    throw RuntimeClientError::not_running(why);
  detail::LaunchedDaemon daemon = detail::launch_daemon(client);
  auto started = Clock::now();
  // The profile's daemon was found running. From the probe after that word on (by when a
  // daemon starting at the named socket has replaced one left behind there), a named socket
  // that refuses connections is not that daemon's.
  bool held = false;
  for (;;) {
    // The daemon says when it listens or why it cannot; probes between its words cover a
    // daemon that says nothing, and another daemon of the profile that answers first.
    const auto word = daemon.wait(kProbeInterval);
    // Waited for until it speaks: the bounds count from its last sign of starting (still
    // starting, or it has just said it listens), not from its launch.
    const bool patient = wait == StartWait::UntilItSpeaks && (daemon.open() || word == detail::LaunchedDaemon::Word::Listening);
    if (patient) {
      started = Clock::now();
      until = started + kCallTimeout;
    }
    const bool answered = probe(client, until);
    if (answered) {
      let_it_speak(daemon, until);
      return client;
    }
    if (held && detail::named_socket_refused(client.paths()))
      throw RuntimeClientError::not_running("VIMO_RUNTIME_SOCKET names " +
                                            text::lossy_utf8(client.paths().socket.native()) +
                                            ", where nobody listens, and vimod for profile " + client.profile() +
                                            " runs at another socket");
    held = held || word == detail::LaunchedDaemon::Word::ProfileHeld;
    if (word == detail::LaunchedDaemon::Word::Failed) throw RuntimeClientError::not_running(daemon.reason());
    if (word == detail::LaunchedDaemon::Word::Exited)
      throw RuntimeClientError::not_running("vimod exited before it listened at " +
                                            text::lossy_utf8(client.paths().socket.native()) + "; see " +
                                            text::lossy_utf8((client.paths().logs / "vimod.log").native()));
    if (Clock::now() - started > kReadyDeadline)
      throw RuntimeClientError::not_running("daemon did not become ready at " +
                                            text::lossy_utf8(client.paths().socket.native()));
    // sleep_for resumes after a signal for the time remaining.
    if (!daemon.open()) std::this_thread::sleep_for(kProbeInterval);
  }
}

}  // namespace vimo::runtime::client
