// A slow daemon for the console's tests:
//   delay-proxy --listen PATH --to PATH --delay-ms N [--delay KIND=MS]... [--hold-first KIND=MS]...
//               [--cut-first KIND]...
// listens on PATH and passes each connection's request frame on to the daemon's socket, and
// that daemon's reply back only N ms after it came (MS for a request of kind KIND), each
// connection on its own thread. The first request of a --hold-first kind reaches the daemon
// only MS after it came (it is carried out late); the first of a --cut-first kind is carried out
// and its connection closed without the reply. It prints "delay-proxy listening" once bound,
// "holding KIND" as it begins to hold a reply back (so a test can act while one is held), and
// ends on SIGTERM or SIGINT, or after 30 s without a connection.
#include <chrono>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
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

struct Rules {
  Delays reply_delays;
  std::chrono::milliseconds fallback{0};
  Delays first_held;
  std::set<std::string, std::less<>> first_cut;
  // The kinds whose first request has come; guarded by `mutex`.
  std::set<std::string, std::less<>> seen;
  std::mutex mutex;

  // True for the first request of `kind` only.
  bool first_of(const std::string& kind) {
    std::lock_guard lock(mutex);
    return seen.insert(kind).second;
  }
};

std::string kind_of(const std::string& request) {
  try {
    const vimo::json::Value envelope = vimo::json::parse(request);
    if (const auto kind = vimo::json::string_member(envelope, "kind")) return std::string(*kind);
  } catch (const std::exception&) {
  }
  return {};
}

void say_holding(const std::string& kind) {
  static std::mutex out;
  std::lock_guard lock(out);
  std::printf("holding %s\n", kind.c_str());
  std::fflush(stdout);
}

void relay(int conn, const fs::path& upstream, Rules& rules) {
  const auto request = t::read_frame(conn);
  if (!request) return;
  const std::string kind = kind_of(*request);
  const auto found = rules.reply_delays.find(kind);
  const auto delay = found != rules.reply_delays.end() ? found->second : rules.fallback;
  const auto held = rules.first_held.find(kind);
  const bool special = (held != rules.first_held.end() || rules.first_cut.contains(kind)) && rules.first_of(kind);
  try {
    if (special && held != rules.first_held.end()) std::this_thread::sleep_for(held->second);
    const vimo::io::UniqueFd daemon = vimo::io::connect_unix(upstream);
    if (!t::write_frame(daemon.get(), *request)) return;
    const auto reply = t::read_frame(daemon.get());
    if (!reply) return;
    if (special && rules.first_cut.contains(kind)) return;
    say_holding(kind);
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
  cmd.option("hold-first", "KIND=MS").repeated();
  cmd.option("cut-first", "KIND").repeated();
  const vimo::cli::Outcome outcome = vimo::cli::parse(cmd, argc, argv);
  if (const auto* exit = std::get_if<vimo::cli::Exit>(&outcome)) return vimo::cli::print_exit(*exit);
  const vimo::cli::Matches& m = std::get<vimo::cli::Matches>(outcome);
  const auto listen = m.value("listen");
  const auto to = m.value("to");
  const auto delay_ms = m.value("delay-ms");
  if (!listen || !to || !delay_ms) t::die(kProgram, "--listen, --to and --delay-ms are all needed");
  const fs::path upstream(*to);
  Rules rules;
  rules.fallback = std::chrono::milliseconds(std::stol(*delay_ms));
  const auto read_delays = [&m](const char* option, Delays& into) {
    for (const std::string& d : m.values(option)) {
      const size_t eq = d.find('=');
      if (eq == std::string::npos) t::die(kProgram, std::string("--") + option + " takes KIND=MS");
      into[d.substr(0, eq)] = std::chrono::milliseconds(std::stol(d.substr(eq + 1)));
    }
  };
  read_delays("delay", rules.reply_delays);
  read_delays("hold-first", rules.first_held);
  for (const std::string& kind : m.values("cut-first")) rules.first_cut.insert(kind);

  t::FrameServer server(kProgram, *listen);
  server.stop_on_signals();
  std::printf("delay-proxy listening\n");
  std::fflush(stdout);
  server.serve([&](int conn) { relay(conn, upstream, rules); }, t::FrameServer::Threads::PerConnection);
  ::unlink(server.socket().c_str());
  return 0;
}
