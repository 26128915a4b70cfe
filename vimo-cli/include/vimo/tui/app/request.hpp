#pragma once
// The console's one way to ask the daemon. A reload's request has a short deadline and ends at
// once on a stop signal, so neither the loop nor a way out waits long on a daemon that does not
// answer. A key action's requests run off the loop's thread: a late answer is waited for while
// the console keeps taking keys, and is never mistaken for a failure.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/cli/stop_signals.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/protocol.hpp"
#include "vimo/tui/app/app.hpp"

namespace vimo::cli::tui::app {

inline constexpr std::string_view kNotAnswering = "Vimo runtime is not answering";
inline constexpr std::string_view kWaitingForAnswer = "Waiting for the Vimo runtime to answer...";
inline constexpr std::string_view kNothingSent = "Still waiting for the Vimo runtime; nothing was sent.";
inline constexpr std::string_view kQuittingAfterAnswers =
    "Quitting once the Vimo runtime has answered for what was sent...";
inline constexpr std::string_view kStoppedWaiting =
    "Stopped waiting for the Vimo runtime; the request may still be carried out.";

// The console's stop signals set g_stop_signal: the loop ends, a reload sends no further
// request and a request waiting on the daemon gives up at once.

// A request that had no answer by its deadline, or that a stop signal cut short.
class NotAnswering : public Error {
 public:
  NotAnswering() : Error(std::string(kNotAnswering)) {}
};

// `within` from now, or sooner on a stop signal.
runtime::protocol::Deadline request_deadline(std::chrono::milliseconds within);

// One request with the record's own wait (`TuiApp::answer_wait`); the reply's data, null when it
// carries none. Throws NotAnswering past the deadline, else the client's error.
json::Value call_data(const TuiApp& app, std::string_view kind, json::Value payload);
json::Value call_data(const TuiApp& app, std::string_view kind, json::Value payload,
                      const runtime::protocol::Deadline& deadline);

// Blocks the asynchronous signals in the calling thread, so that they reach the loop's thread.
void leave_signals_to_loop();

// Wakes the loop's wait for a key from another thread: an eventfd that becomes readable.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  int fd() const { return fd_; }
  void signal() noexcept;
  // Takes back the signals given so far.
  void clear() noexcept;

 private:
  int fd_;
};

// A key action that runs off the loop's thread on a copy of the record, waiting for its answers
// as long as the daemon takes (past the client's time-out it is late, not failed). The loop
// takes the outcome once it is there: the status text and what the action noted as changed
// (ActionChanges), nothing else of the copy.
class ActionInFlight {
 public:
  using Action = std::function<std::string(TuiApp&)>;
  struct Options {
    // The prompt's text the action took: it is the action's now, and goes back to the prompt
    // only when the action was refused before anything of it was carried out.
    std::optional<std::string> text;
    // An action the console cannot do without (reaching the daemon at start) cannot be let go.
    bool can_be_let_go = true;
  };
  // `what` names the action in the line that reports a late answer.
  static std::shared_ptr<ActionInFlight> start(const TuiApp& app, std::string what, Action action, Options options);
  static std::shared_ptr<ActionInFlight> start(const TuiApp& app, std::string what, Action action) {
    return start(app, std::move(what), std::move(action), Options{});
  }

  // True once the action is over; waits at most `within` for it.
  bool wait_for(std::chrono::milliseconds within);

  // After the action is over: its status text, or the message of its error.
  bool ok() const { return ok_; }
  const std::string& text() const { return text_; }
  // After a failure: nothing of the action was carried out (the daemon refused it, or it was
  // never reached, before any of its requests was answered).
  bool refused() const { return refused_; }
  // After a failure of a send: how many bytes the daemon says were typed; none when it does not
  // say (a send that timed out in the daemon may have been partly typed).
  std::optional<uint64_t> typed_bytes() const { return typed_bytes_; }
  // After a failure: a request had been sent whole when its connection broke before the
  // answer, so it may have been carried out.
  bool after_sending() const { return after_sending_; }
  // The copy the action ran on, with what it changed.
  const TuiApp& work() const { return *work_; }
  const std::optional<std::string>& owned_text() const { return options_.text; }
  const std::string& what() const { return what_; }
  bool can_be_let_go() const { return options_.can_be_let_go; }
  Clock::time_point started_at() const { return started_at_; }
  // How many project lists the loop's record had applied when the action started.
  uint64_t project_lists_at_start() const { return project_lists_at_start_; }
  // Set by the loop once the client's time-out has passed without an answer.
  bool overdue = false;
  // What the status line says while the answer is awaited.
  std::string waiting_status = std::string(kWaitingForAnswer);

 private:
  ActionInFlight(std::unique_ptr<TuiApp> work, std::string what, uint64_t project_lists, Options options);
  void run(const Action& action);
  void finish(bool ok, std::string text);

  std::unique_ptr<TuiApp> work_;
  std::string what_;
  uint64_t project_lists_at_start_;
  Options options_;
  Clock::time_point started_at_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool ok_ = false;
  bool refused_ = false;
  std::optional<uint64_t> typed_bytes_;
  bool after_sending_ = false;
  std::string text_;
};

// The count of bytes in the daemon's "{n} of {m} bytes were typed", none without it.
std::optional<uint64_t> typed_bytes_in(std::string_view message);

}  // namespace vimo::cli::tui::app
