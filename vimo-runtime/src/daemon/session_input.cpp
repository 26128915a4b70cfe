#include "session_input.hpp"

#include <fcntl.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "vimo/error.hpp"
#include "vimo/io.hpp"

namespace vimo::runtime::daemon {

namespace {

using core::session::Session;
using Clock = SessionInputs::Clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Another writer (the advisor relay) holds a session's input for a short bound at most.
constexpr auto kInputRetry = std::chrono::milliseconds(10);

io::IoError timed_out() { return io::IoError(ETIMEDOUT, "timed out"); }

// What a send's current wait is cut short by when its session stops.
using Interrupt = std::function<void()>;

// Waits until the terminal has room or `deadline` passes; false at the deadline. The watch is
// on a descriptor of its own, so that the session's stays open whatever happens to this task.
asio::awaitable<bool> wait_for_room(int fd, Clock::time_point deadline, Interrupt& interrupt) {
  const auto executor = co_await asio::this_coro::executor;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) throw io::IoError::os(errno);
  auto room = std::make_shared<asio::posix::stream_descriptor>(executor, own);
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([room](const std::error_code& ec) {
    if (!ec) room->cancel();
  });
  interrupt = [room] { room->cancel(); };
  auto [ec] = co_await room->async_wait(asio::posix::stream_descriptor::wait_write, kTuple);
  interrupt = nullptr;
  timer.cancel();
  if (ec && ec != asio::error::operation_aborted) throw io::IoError::os(ec.value());
  co_return !ec;
}

// The session's input, once no other writer holds it; none at the deadline.
asio::awaitable<std::optional<Session::InputLease>> take_input(Session& session, Clock::time_point deadline,
                                                                Interrupt& interrupt, const bool& ended) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (ended) co_return std::nullopt;
    if (auto lease = session.try_take_input()) co_return lease;
    if (Clock::now() + kInputRetry >= deadline) co_return std::nullopt;
    pause.expires_after(kInputRetry);
    interrupt = [&pause] { pause.cancel(); };
    co_await pause.async_wait(kTuple);
    interrupt = nullptr;
  }
}

// Writes as the terminal takes the bytes, counting them in `written`, until all are, the
// deadline passes or the session stops (`ended`, checked before every write).
asio::awaitable<void> write_by(Session::InputLease& lease, std::string_view bytes, Clock::time_point deadline,
                               size_t& written, Interrupt& interrupt, const bool& ended,
                               const std::function<Error()>& not_live) {
  for (;;) {
    if (ended) throw not_live();
    written += lease.write_ready(bytes.substr(written));
    if (written == bytes.size()) co_return;
    if (Clock::now() >= deadline) throw timed_out();
    // Kept out of the condition: the compiler mishandles a co_await inside || or &&.
    const bool room = co_await wait_for_room(lease.fd(), deadline, interrupt);
    if (ended) throw not_live();
    if (!room) throw timed_out();
  }
}

}  // namespace

struct SessionInputs::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool granted = false;
  bool ended = false;   // its session stopped
  Interrupt interrupt;  // cuts the wait under way short, when there is one
};

// A send's place in its session's queue, given up when the send ends however it ends; the
// next send then gets the turn.
class SessionInputs::Turn {
 public:
  Turn(SessionInputs& inputs, std::string id, Waiter& waiter) : inputs_(inputs), id_(std::move(id)), waiter_(waiter) {
    auto& queue = inputs_.queues_[id_];
    queue.push_back(&waiter_);
    waiter_.granted = queue.size() == 1;
  }
  ~Turn() {
    auto& queue = inputs_.queues_[id_];
    const bool first = !queue.empty() && queue.front() == &waiter_;
    std::erase(queue, &waiter_);
    if (queue.empty()) {
      inputs_.queues_.erase(id_);
    } else if (first) {
      queue.front()->granted = true;
      // A loop that has stopped is being torn down with its tasks: nobody is woken then.
      asio::steady_timer& wake = queue.front()->wake;
      if (!static_cast<asio::io_context&>(wake.get_executor().context()).stopped()) wake.cancel();
    }
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // True once it is this send's turn; false when the deadline came first.
  asio::awaitable<bool> wait(Clock::time_point deadline) {
    if (!waiter_.granted) {
      waiter_.wake.expires_at(deadline);
      co_await waiter_.wake.async_wait(kTuple);
    }
    co_return waiter_.granted && Clock::now() < deadline;
  }

 private:
  SessionInputs& inputs_;
  std::string id_;
  Waiter& waiter_;
};

asio::awaitable<SessionInputs::Typed> SessionInputs::type(std::string id, std::shared_ptr<Session> session,
                                                          std::string bytes, Clock::time_point deadline) {
  Typed typed;
  Waiter waiter(co_await asio::this_coro::executor);
  const std::function<Error()> not_live = [id] { return Error(fmt::format("session {} is not live", id)); };
  Turn turn(*this, std::move(id), waiter);
  try {
    const bool turn_came = co_await turn.wait(deadline);
    if (waiter.ended) throw not_live();
    if (!turn_came) throw timed_out();
    std::optional<Session::InputLease> lease = co_await take_input(*session, deadline, waiter.interrupt, waiter.ended);
    if (waiter.ended) throw not_live();
    if (!lease) throw timed_out();
    co_await write_by(*lease, bytes, deadline, typed.written, waiter.interrupt, waiter.ended, not_live);
  } catch (...) {
    typed.failure = std::current_exception();
  }
  co_return typed;
}

void SessionInputs::end_session(const std::string& id) {
  const auto found = queues_.find(id);
  if (found == queues_.end()) return;
  // Copied: a send that is woken leaves the queue only once it runs again, on a later turn.
  const std::deque<Waiter*> waiting = found->second;
  for (Waiter* w : waiting) {
    w->ended = true;
    if (w->interrupt) w->interrupt();
    w->wake.cancel();
  }
}

}  // namespace vimo::runtime::daemon
