#include "vimo/tui/app/request.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdint>

#include <thread>

#include "vimo/io.hpp"

namespace vimo::cli::tui::app {

using runtime::client::RuntimeClientError;

runtime::protocol::Deadline request_deadline(std::chrono::milliseconds within) {
  return {Clock::now() + within, &g_stop_signal};
}

json::Value call_data(const TuiApp& app, std::string_view kind, json::Value payload) {
  return call_data(app, kind, std::move(payload), request_deadline(app.answer_wait));
}

json::Value call_data(const TuiApp& app, std::string_view kind, json::Value payload,
                      const runtime::protocol::Deadline& deadline) {
  try {
    auto reply = app.client.call(kind, std::move(payload), deadline);
    ++app.answered;
    return reply.data ? std::move(*reply.data) : json::Value();
  } catch (const RuntimeClientError& e) {
    if (e.kind() == RuntimeClientError::Kind::Io && e.io_kind() == runtime::protocol::IoKind::TimedOut)
      throw NotAnswering();
    throw;
  }
}

void leave_signals_to_loop() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGWINCH, SIGCHLD}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw Error::os(errno).context("eventfd");
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::signal() noexcept {
  const uint64_t one = 1;
  try {
    io::write_all(fd_, std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
  } catch (const std::exception&) {
    // A full counter: the loop has wake-ups waiting anyway, or wakes within its poll.
  }
}

void Wakeup::clear() noexcept {
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

namespace {

// What a key action reads of the record; the large texts of the panes are not copied.
std::unique_ptr<TuiApp> action_copy(const TuiApp& app) {
  auto w = std::make_unique<TuiApp>(app.profile, app.client);
  w->state = app.state;
  w->settings = app.settings;
  w->stored_settings = app.stored_settings;
  w->settings_array_form = app.settings_array_form;
  w->settings_loaded = app.settings_loaded;
  w->active_project_root = app.active_project_root;
  w->projects = app.projects;
  w->project_selected = app.project_selected;
  w->power_until = app.power_until;
  w->page = app.page;
  w->shown = app.shown;
  w->now = app.now;
  w->answer_wait = kLateAnswerLimit;
  w->wakeup = app.wakeup;
  return w;
}

}  // namespace

ActionInFlight::ActionInFlight(std::unique_ptr<TuiApp> work, std::string what, uint64_t project_lists, Options options)
    : work_(std::move(work)),
      what_(std::move(what)),
      project_lists_at_start_(project_lists),
      options_(std::move(options)),
      started_at_(work_->now()) {}

std::shared_ptr<ActionInFlight> ActionInFlight::start(const TuiApp& app, std::string what, Action action,
                                                     Options options) {
  std::shared_ptr<ActionInFlight> job(
      new ActionInFlight(action_copy(app), std::move(what), app.project_lists_applied, std::move(options)));
  // Detached: quitting never waits for an answer; the thread owns its share of the job.
  std::thread([job, action = std::move(action)] {
    leave_signals_to_loop();
    job->run(action);
  }).detach();
  return job;
}

std::optional<uint64_t> typed_bytes_in(std::string_view message) {
  constexpr std::string_view tail = " bytes were typed";
  const size_t end = message.rfind(tail);
  if (end == std::string_view::npos) return std::nullopt;
  const size_t of = message.rfind(" of ", end);
  if (of == std::string_view::npos) return std::nullopt;
  size_t begin = of;
  while (begin > 0 && message[begin - 1] >= '0' && message[begin - 1] <= '9') --begin;
  uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(message.data() + begin, message.data() + of, n);
  if (ec != std::errc() || ptr != message.data() + of) return std::nullopt;
  return n;
}

namespace {

// Whether a failure shows that the daemon carried out nothing of the request: it was never
// reached, or it refused the request (a send it timed out may have been partly typed).
bool is_refusal(const RuntimeClientError& e) {
  switch (e.kind()) {
    case RuntimeClientError::Kind::NotRunning: return !e.not_answering();
    case RuntimeClientError::Kind::Server: {
      const auto typed = typed_bytes_in(e.detail());
      if (typed) return *typed == 0;
      return e.detail().find("timed out") == std::string::npos;
    }
    default: return false;
  }
}

}  // namespace

void ActionInFlight::run(const Action& action) {
  try {
    std::string text = action(*work_);
    finish(true, std::move(text));
  } catch (const NotAnswering& e) {
    finish(false, e.message());
  } catch (const RuntimeClientError& e) {
    typed_bytes_ = typed_bytes_in(e.detail());
    after_sending_ = e.after_sending();
    refused_ = work_->answered == 0 && is_refusal(e);
    finish(false, e.message());
  } catch (const Error& e) {
    // The console's own refusals ("Selected row cannot receive a prompt.") come before any
    // request; after an answered one the action has carried something out.
    refused_ = work_->answered == 0;
    finish(false, e.message());
  } catch (const std::exception& e) {
    finish(false, e.what());
  }
}

void ActionInFlight::finish(bool ok, std::string text) {
  std::lock_guard lock(mutex_);
  ok_ = ok;
  text_ = std::move(text);
  done_ = true;
  done_cv_.notify_all();
  if (work_->wakeup) work_->wakeup->signal();
}

bool ActionInFlight::wait_for(std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  return done_cv_.wait_for(lock, within, [this] { return done_; });
}

}  // namespace vimo::cli::tui::app
