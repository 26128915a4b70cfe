#include "vimo/runtime/daemon/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "command_line.hpp"
#include "connection.hpp"
#include "heap.hpp"
#include "held_view.hpp"
#include "logging.hpp"
#include "other_thread.hpp"
#include "recorder.hpp"
#include "session_env.hpp"
#include "session_stop.hpp"
#include "shutdown_signal.hpp"
#include "state.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/runtime/readiness.hpp"
#include "vimo/runtime/stale_socket.hpp"
#include "vimo/text.hpp"
#include "wait_in_place.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon {

namespace {

namespace fs = std::filesystem;
using Acceptor = asio::local::stream_protocol::acceptor;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The socket path limit of the platforms the daemon runs on, the smaller one kept everywhere.
constexpr size_t kMaxSocketPath = 104;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// How often a shutdown looks whether what it waits for is done, and how long it waits for the
// replies of the requests read before (a send ends with its session, a reply not taken within
// its own bound ends its connection).
constexpr auto kShutdownLook = std::chrono::milliseconds(5);
constexpr auto kAnswerLimit = std::chrono::seconds(20);

std::string shown(const fs::path& p) { return text::lossy_utf8(p.native()); }

void create_dir(const fs::path& dir, std::string_view what) {
  // The system calls would create the directory at the path cut at the NUL.
  if (profile::has_nul(dir)) throw Error("paths must not contain interior null bytes");
  if (const int err = profile::create_private_dirs(dir); err != 0)
    throw Error::os(err).context("cannot create " + std::string(what) + " directory " + shown(dir));
}

// The store under the profile directory holds every transcript.
void create_private_dir(const fs::path& dir, std::string_view what) {
  create_dir(dir, what);
  if (const std::string why = profile::make_dir_private(dir, what); !why.empty()) throw Error(why);
}

// One daemon per profile: the lock is held from before the socket is touched until exit.
void lock_profile(const profile::ProfilePaths& paths) {
  const fs::path lock_path = paths.profile_root / "vimod.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::os(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) throw ProfileHeld("vimod is already running for profile " + paths.profile);
    throw Error::os(err);
  }
  // Deliberately never closed: closing would release the lock.
}

Acceptor bind_listener(asio::io_context& io, const fs::path& path) {
  const std::string context = "bind runtime socket " + shown(path);
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos)
    throw Error("paths must not contain interior null bytes").context(context);
  if (native.size() >= kMaxSocketPath) throw Error("path must be shorter than SUN_LEN").context(context);
  // An empty path would bind a nameless abstract address no client can reach.
  if (native.empty()) throw Error("the path is empty").context(context);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Error::os(errno).context(context);
  auto fail = [&](int err) {
    ::close(fd);
    return Error::os(err).context(context);
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(native.begin(), native.end(), addr.sun_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw fail(errno);
  // Only this user may connect; nobody can before listen() anyway.
  if (::chmod(native.c_str(), 0600) != 0) throw fail(errno);
  if (::listen(fd, SOMAXCONN) != 0) throw fail(errno);
  Acceptor acceptor(io);
  acceptor.assign(asio::local::stream_protocol(), fd);
  return acceptor;
}

// Accept errors that pass once descriptors or memory are freed again; any other one is fatal.
bool transient_accept_error(const std::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: return true;
    default: return false;
  }
}

// Takes one waiting connection, close-on-exec and non-blocking from the start; nullopt when
// none is waiting. Errors come back as their code.
std::optional<Socket> accept_ready(Acceptor& acceptor, std::error_code& ec) {
  ec.clear();
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Socket(acceptor.get_executor(), asio::local::stream_protocol(), fd);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) {
      ec = std::error_code(errno, asio::system_category());
      return std::nullopt;
    }
  }
}

// Waits until every request read so far has its reply written, or `limit` has passed.
asio::awaitable<void> requests_answered(RuntimeState& state, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (state.requests_in_flight() > 0 && std::chrono::steady_clock::now() < until) {
    timer.expires_after(kShutdownLook);
    co_await timer.async_wait(kTuple);
  }
}

// Stores what was read (the output still queued, the records kept) on a thread of its own,
// so that the loop still answers meanwhile.
asio::awaitable<void> store_what_was_read(RuntimeState& state) {
  // Only references are captured: g++ 12 destroys a coroutine's local captured by value twice.
  co_await await_other_thread<bool>([&state](std::function<void(bool)> done) {
    std::thread([&state, done = std::move(done)] {
      state.recorder().store_all_before_exit();
      done(true);
    }).detach();
  });
}

struct Daemon {
  asio::io_context& io;
  Acceptor& acceptor;
  std::shared_ptr<RuntimeState> state;
  ShutdownWatcher& shutdown;
  fs::path socket;
  bool stopped = false;  // the shutdown sequence has run to its end
};

void serve(Daemon& d, Socket peer) {
  asio::co_spawn(d.io, serve_client(std::move(peer), d.state, d.shutdown.sender()),
                 [](const std::exception_ptr& failure) {
                   if (failure) logging::client_failed(diagnostic(failure));
                 });
}

// The one shutdown sequence, however it was asked for: while requests are refused (dispatch),
// every session is stopped, the requests read before get their replies, what was read is
// stored, the socket goes, and the connections that reached it before are answered too.
asio::awaitable<void> shutdown_sequence(Daemon& d) {
  RuntimeState& state = *d.state;
  co_await state.stops().stop_all_for_shutdown(state);
  state.shutdown_sessions_stopped();
  co_await requests_answered(state, kAnswerLimit);
  co_await store_what_was_read(state);
  co_await state.append_event("daemon.shutdown", std::nullopt, "runtime daemon stopped", std::nullopt);
  ::unlink(d.socket.c_str());
  for (std::error_code ec;;) {
    std::optional<Socket> peer = accept_ready(d.acceptor, ec);
    if (!peer) break;
    serve(d, std::move(*peer));
  }
  std::error_code ignored;
  d.acceptor.close(ignored);
  // Their requests are in their sockets already: read on the next turns, refused at once.
  co_await asio::post(d.io, asio::use_awaitable);
  co_await requests_answered(state, kAnswerLimit);
  d.stopped = true;
  d.io.stop();  // what is left open (event streams, silent connections) goes with the process
}

void watch_signals(Daemon& d, asio::signal_set& signals) {
  signals.async_wait([&d, &signals](const std::error_code& ec, int) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) logging::ctrl_c_failed(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    d.state->begin_shutdown();
    if (!ec) watch_signals(d, signals);
  });
}

asio::awaitable<void> accept_loop(Daemon& d) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    if (!d.acceptor.is_open()) co_return;
    std::error_code ec;
    std::optional<Socket> peer = accept_ready(d.acceptor, ec);
    if (!peer && !ec) {
      // Nothing waiting: sleep until a connection arrives (or the shutdown closes the listener).
      auto [wait_ec] = co_await d.acceptor.async_wait(Acceptor::wait_read, kTuple);
      (void)wait_ec;
      continue;
    }
    if (!d.acceptor.is_open()) co_return;
    if (ec && transient_accept_error(ec)) {
      logging::client_failed(Error::os_text(ec.value()));
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (ec) throw Error::os(ec.value());
    // Served during a shutdown too: a request then gets its refusal at once.
    serve(d, std::move(*peer));
    // The new connection is served before the next accept, so that under many clients the
    // next one is usually waiting already and the accept does not come back empty.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// The readiness channel of the client that started this daemon (readiness.hpp): a pipe above
// the standard descriptors; none when the daemon was started otherwise. Only the first word
// counts.
class ReadyChannel {
 public:
  // Takes the channel out of the environment, so that no session inherits it.
  static ReadyChannel from_environment() {
    ReadyChannel channel;
    const char* value = std::getenv(readiness::kEnvVar);
    if (!value) return channel;
    const std::string text = value;
    ::unsetenv(readiness::kEnvVar);
    int fd = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    struct stat st {};
    // Standard input, output and error are never the channel: closing one of them would hand
    // its number to the next connection, which would then get the log.
    if (ec != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO || ::fstat(fd, &st) != 0 ||
        !S_ISFIFO(st.st_mode))
      return channel;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    channel.fd_ = fd;
    return channel;
  }

  void send(char status, std::string_view reason = {}) {
    if (fd_ < 0) return;
    std::string word(1, status);
    word += text::take_chars(reason, readiness::kMaxReason / 4);
    // One write below the pipe's atomic size; a client that has gone only makes it fail.
    try {
      io::write_all(fd_, word);
    } catch (const io::IoError&) {
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

void remove_stale_socket(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) return;  // only ever a socket: the path may come from the environment
  // A socket that takes a connection is served by some process, perhaps of another profile
  // or user: only one that refuses it is a leftover.
  const std::string& native = path.native();
  if (native.size() < kMaxSocketPath && native.find('\0') == std::string::npos) {
    profile::SocketAnswer answer;
    try {
      answer = profile::probe_socket(path);
    } catch (const Error& e) {
      throw Error(e.message()).context("cannot check runtime socket " + shown(path));
    }
    if (answer == profile::SocketAnswer::Gone) return;
    if (answer == profile::SocketAnswer::Served) throw Error("another process is listening at runtime socket " + shown(path));
  }
  if (::unlink(path.c_str()) != 0) throw Error::os(errno);
}

void run_daemon(asio::io_context& io, std::string_view profile_name, const std::function<void()>& listening) {
  const profile::ProfilePaths paths = profile::ProfilePaths::resolve(profile_name);
  create_private_dir(paths.profile_root, "profile");
  create_private_dir(paths.logs, "logs");
  create_dir(paths.socket_dir, "socket");
  if (paths.default_socket_location) {
    if (const std::string why = profile::check_private_socket_dir(paths.socket_dir); !why.empty()) throw Error(why);
  }
  lock_profile(paths);
  remove_stale_socket(paths.socket);
  // What the last daemon could not store goes first, so that its replies hold before any
  // request or start-up check reads the store.
  apply_held_records(paths.db, held_records_file(paths.profile_root));
  std::shared_ptr<RuntimeState> state = RuntimeState::open(paths);
  keep_unapplied_records(*state);
  Acceptor acceptor = bind_listener(io, paths.socket);
  // Taken over before the daemon announces itself, so that an interrupt or a termination sent
  // as soon as it listens is held for the loop instead of killing the process; they stay until
  // the process ends, so a second one during the shutdown cannot cut it short.
  asio::signal_set signals(io.get_executor(), SIGINT, SIGTERM);
  logging::listening(paths.profile, shown(paths.socket), shown(paths.db));
  if (listening) listening();
  // Connections wait in the queue until the accept loop runs, so the first request already
  // sees the rows of an earlier daemon that ended without its shutdown put right.
  stop_sessions_left_live(*state);
  state->workers().hand_back_reply_memory_on(io.get_executor());

  ShutdownWatcher shutdown;
  Daemon daemon{io, acceptor, state, shutdown, paths.socket, false};
  state->stops().watch_exits(state, io.get_executor());
  state->set_shutdown_sequence(io.get_executor(), [&daemon] {
    asio::co_spawn(daemon.io, shutdown_sequence(daemon), [](const std::exception_ptr& failure) {
      if (failure) logging::client_failed(diagnostic(failure));
    });
  });
  shutdown.on_change([&state] { state->begin_shutdown(); });
  watch_signals(daemon, signals);
  std::exception_ptr accept_failure;
  asio::co_spawn(io, accept_loop(daemon), [&](const std::exception_ptr& failure) {
    if (!failure) return;
    accept_failure = failure;
    state->begin_shutdown();
  });
  io.run();
  state->stops().stop_watching_exits();
  // A reply still being built reads its request, which lives in a connection task: those
  // tasks go with the event loop, so the builders end first.
  state->workers().join();
  state->stops().end_starting_in_place(*state);
  if (!daemon.stopped) {
    // The loop ended without the sequence: the same steps, in place.
    stop_live_sessions_in_place(*state);
    state->recorder().store_all_before_exit();
    wait_in_place(state->append_event("daemon.shutdown", std::nullopt, "runtime daemon stopped", std::nullopt));
    ::unlink(paths.socket.c_str());
  }
  if (accept_failure) std::rethrow_exception(accept_failure);
}

int vimod_main(int argc, char** argv) {
  // A peer that has gone, or a file-size limit, must fail the write, not end the daemon.
  vimo::io::ignore_write_signals();
  ReadyChannel ready = ReadyChannel::from_environment();
  forget_inherited_identity();
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    ready.send(readiness::kFailed, std::string("Failed building the Runtime: ") + e.what());
    return 101;
  }
  // Output chunks are allocated on each session's reader thread and freed on the recorder's:
  // with an arena per thread, glibc keeps dozens of arenas' freed memory. A few arenas keep
  // that memory shared and small (the recorder hands it back when idle), while the request thread
  // seldom waits for another thread's allocations; set before any other thread starts.
  heap::tune(M_ARENA_MAX, 8);
  // A reply, up to a frame's 16 MiB, is built in several buffers: mapped afresh for each
  // request, every page of them faulted in again, which was most of such a request's time.
  // Kept in the heap, they are reused by the replies that follow; once the replies have been
  // idle for a moment, the workers hand the memory back (Workers::hand_back_reply_memory_on).
  heap::tune(M_MMAP_THRESHOLD, 32 << 20);
  heap::tune(M_TRIM_THRESHOLD, Workers::kHeapTrimThreshold);
  // However the daemon ends, the recorder's thread, which may still run, trims no more.
  struct EndTrims {
    ~EndTrims() { heap::end_trims(); }
  } end_trims;
  logging::install();
  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const std::string name = profile::profile_from_env(std::get<CommandLine>(parsed).profile);
  try {
    run_daemon(*io, name, [&ready] { ready.send(readiness::kListening); });
    return 0;
  } catch (const ProfileHeld& e) {
    std::fprintf(stderr, "Error: %s\n", e.report().c_str());
    ready.send(readiness::kProfileHeld);
  } catch (const Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.report().c_str());
    ready.send(readiness::kFailed, e.joined());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    ready.send(readiness::kFailed, e.what());
  }
  return 1;
}

}  // namespace vimo::runtime::daemon
