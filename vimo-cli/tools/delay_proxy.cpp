// A slow daemon for the console's tests:
//   delay-proxy --listen PATH --to PATH --delay-ms N [--delay KIND=MS]...
// listens on PATH and passes each connection's request frame on to the daemon's socket, and
// that daemon's reply back only N ms after it came (MS for a request of kind KIND), each
// connection on its own thread. It prints "delay-proxy listening" once bound, and ends on
// SIGTERM or SIGINT, or after 30 s without a connection.
#include <chrono>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "vimo/json.hpp"

#include "vimo/cli.hpp"
#include "vimo/testing/frame_server.hpp"
#include "vimo/unix_socket.hpp"

namespace t = vimo::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "delay-proxy";

using Delays = std::map<std::string, std::chrono::milliseconds, std::less<>>;

// The delay of the request's kind, or the default one.
std::chrono::milliseconds delay_of(const std::string& request, const Delays& by_kind, std::chrono::milliseconds fallback) {
  try {
    const vimo::json::Value envelope = vimo::json::parse(request);
    const auto kind = vimo::json::string_member(envelope, "kind");
    if (kind)
      if (const auto it = by_kind.find(*kind); it != by_kind.end()) return it->second;
  } catch (const std::exception&) {
  }
  return fallback;
}

void relay(int conn, const fs::path& upstream, const Delays& by_kind, std::chrono::milliseconds fallback) {
  const auto request = t::read_frame(conn);
  if (!request) return;
  const auto delay = delay_of(*request, by_kind, fallback);
  try {
    const vimo::io::UniqueFd daemon = vimo::io::connect_unix(upstream);
    if (!t::write_frame(daemon.get(), *request)) return;
    const auto reply = t::read_frame(daemon.get());
    if (!reply) return;
    std::this_thread::sleep_for(delay);
    t::write_frame(conn, *reply);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  vimo::cli::Command cmd(kProgram);
  cmd.option("listen", "PATH");
  cmd.option("to", "PATH");
  cmd.option("delay-ms", "N");
  cmd.option("delay", "KIND=MS").repeated();
  const vimo::cli::Outcome outcome = vimo::cli::parse(cmd, argc, argv);
  if (const auto* exit = std::get_if<vimo::cli::Exit>(&outcome)) return vimo::cli::print_exit(*exit);
  const vimo::cli::Matches& m = std::get<vimo::cli::Matches>(outcome);
  const auto listen = m.value("listen");
  const auto to = m.value("to");
  const auto delay_ms = m.value("delay-ms");
  if (!listen || !to || !delay_ms) t::die(kProgram, "--listen, --to and --delay-ms are all needed");
  const std::chrono::milliseconds delay(std::stol(*delay_ms));
  const fs::path upstream(*to);
  Delays by_kind;
  for (const std::string& d : m.values("delay")) {
    const size_t eq = d.find('=');
    if (eq == std::string::npos) t::die(kProgram, "--delay takes KIND=MS");
    by_kind[d.substr(0, eq)] = std::chrono::milliseconds(std::stol(d.substr(eq + 1)));
  }

  t::FrameServer server(kProgram, *listen);
  server.stop_on_signals();
  std::printf("delay-proxy listening\n");
  std::fflush(stdout);
  server.serve([&](int conn) { relay(conn, upstream, by_kind, delay); }, t::FrameServer::Threads::PerConnection);
  ::unlink(server.socket().c_str());
  return 0;
}
