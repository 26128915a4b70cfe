#include "vimo/tui/app/request.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <thread>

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
  // Full or interrupted: the loop is awake anyway, or wakes within its poll.
  (void)!::write(fd_, &one, sizeof one);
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
  w->settings_loaded = app.settings_loaded;
  w->active_project_root = app.active_project_root;
  w->projects = app.projects;
  w->project_selected = app.project_selected;
  w->power_until = app.power_until;
  w->page = app.page;
  w->now = app.now;
  w->answer_wait = kAnswerWait;
  w->wakeup = app.wakeup;
  return w;
}

}  // namespace

ActionInFlight::ActionInFlight(std::unique_ptr<TuiApp> work, std::string what, uint64_t project_lists)
    : work_(std::move(work)), sent_input_(work_->state.input), what_(std::move(what)), project_lists_at_start_(project_lists) {}

std::shared_ptr<ActionInFlight> ActionInFlight::start(const TuiApp& app, std::string what, Action action,
                                                     bool can_be_let_go) {
  std::shared_ptr<ActionInFlight> job(new ActionInFlight(action_copy(app), std::move(what), app.project_lists_applied));
  job->can_be_let_go_ = can_be_let_go;
  // Detached: quitting never waits for an answer; the thread owns its share of the job.
  std::thread([job, action = std::move(action)] {
    leave_signals_to_loop();
    try {
      std::string text = action(*job->work_);
      job->finish(true, std::move(text));
    } catch (const Error& e) {
      job->finish(false, e.message());
    } catch (const std::exception& e) {
      job->finish(false, e.what());
    }
  }).detach();
  return job;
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
