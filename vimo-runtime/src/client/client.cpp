#include "vimo/runtime/client.hpp"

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

bool probe(const RuntimeClient& client) {
  try {
    client.call("runtime.status", json::Value::object());
    return true;
  } catch (const RuntimeClientError&) {
    return false;
  }
}

}  // namespace

RuntimeClientError RuntimeClientError::not_running(std::string text) {
  return RuntimeClientError(Kind::NotRunning, "Vimo runtime is not running: " + text, text);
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
  const io::UniqueFd fd =
      deadline ? detail::connect_daemon(paths_, std::chrono::milliseconds(deadline->poll_timeout()))
               : detail::connect_daemon(paths_);
  std::string body;
  {
    protocol::RuntimeRequest req{new_request_id(), 1, std::string(kind), std::move(payload)};
    body = protocol::encode_request(req);
  }
  protocol::RuntimeResponse resp;
  try {
    if (deadline) {
      protocol::write_frame(fd.get(), body, *deadline);
      body = protocol::read_frame(fd.get(), *deadline);
    } else {
      protocol::write_frame(fd.get(), body);
      body = protocol::read_frame(fd.get());
    }
  } catch (const protocol::IoError& e) {
    throw RuntimeClientError::io(e);
  }
  try {
    resp = protocol::decode_response(body);
  } catch (const json::ParseError& e) {
    throw RuntimeClientError::io(protocol::IoError(protocol::IoKind::InvalidData, e.text()));
  }
  if (!resp.ok && resp.error) throw RuntimeClientError::server(resp.error->code, resp.error->message);
  return resp;
}

RuntimeClient ensure_daemon(std::string_view profile_name) {
  RuntimeClient client = RuntimeClient::create(profile_name);
  if (probe(client)) return client;
  detail::LaunchedDaemon daemon = detail::launch_daemon(client);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The daemon says when it listens or why it cannot; probes between its words cover a
    // daemon that says nothing, and another daemon of the profile that answers first.
    const auto word = daemon.wait(kProbeInterval);
    const bool answered = probe(client);
    if (answered) return client;
    if (word == detail::LaunchedDaemon::Word::Failed) throw RuntimeClientError::not_running(daemon.reason());
    if (word == detail::LaunchedDaemon::Word::Exited)
      throw RuntimeClientError::not_running("vimod exited before it listened at " +
                                            text::lossy_utf8(client.paths().socket.native()) + "; see " +
                                            text::lossy_utf8((client.paths().logs / "vimod.log").native()));
    if (std::chrono::steady_clock::now() - started > kReadyDeadline)
      throw RuntimeClientError::not_running("daemon did not become ready at " +
                                            text::lossy_utf8(client.paths().socket.native()));
    // sleep_for resumes after a signal for the time remaining.
    if (!daemon.open()) std::this_thread::sleep_for(kProbeInterval);
  }
}

}  // namespace vimo::runtime::client
