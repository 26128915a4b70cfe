#pragma once
// The settings load at start and the periodic reload of the console's data.
#include <memory>
#include <mutex>
#include <string>

#include "vimo/tui/app/app.hpp"
#include "vimo/tui/app/request.hpp"

namespace vimo::cli::tui::app {

inline constexpr std::chrono::seconds kReloadEvery{2};
inline constexpr int kEventsLimit = 80;
// The longest one request of a reload may take: past it that request's part is dropped, and a
// late session list ends the reload there, with the status line saying so.
inline constexpr std::chrono::milliseconds kReloadDeadline{800};

// "settings.get": the stored settings, a field that cannot be used at its default (the status
// line names those), and `settings_loaded` set. Throws the request's error, and then the
// console keeps the settings it has.
void load_settings(TuiApp& app);

// The record the daemon stores becomes the console's; what the console changed and has not
// saved stays over it.
void take_stored_settings(TuiApp& app, const model::LoadedSettings& stored);

// True when whole seconds since the last reload reach two.
bool reload_due(const TuiApp& app);

// A reload of the console's views from the daemon, run beside the loop on a copy of what it
// reads, so keys are read while it waits: the session list, then the two run lists together,
// then the transcript and the other views (the stored settings among them) together. What it brings is applied to the record as
// it is when it is over (apply_reload): the rows are rebuilt around the selection of that moment,
// and a transcript read for a row no longer selected is dropped. A failed session list stops the
// reload and shows its error; a late one, or a stop signal, ends it with the views as they were
// (a late one sets `not_answering`). A late or failed later request drops only its own view.
// The selected session's transcript is read whole only for a new selection or when the chunks
// held no longer match the store; otherwise only the chunks after the last one held are read.
class ReloadInFlight {
 public:
  enum class Scope { Everything, Transcript };
  // Starts it on a thread of its own; quitting never waits for it.
  static std::shared_ptr<ReloadInFlight> start(const TuiApp& app, Scope scope);
  ReloadInFlight(const TuiApp& app, Scope scope);

  // Asks the daemon; runs on the reload's own thread, or inline.
  void fetch();
  bool done() const;
  // Applies what came to `app`, on the loop's thread, once done. An Everything reload sets the
  // time of the last reload, unless an action marked the data stale meanwhile.
  void apply(TuiApp& app);

 private:
  struct Views;
  std::unique_ptr<TuiApp> work_;
  Scope scope_;
  Clock::time_point last_refresh_at_start_;
  uint64_t transcript_reads_at_start_;
  uint64_t stored_settings_taken_at_start_;
  std::shared_ptr<Views> views_;
  mutable std::mutex mutex_;
  bool done_ = false;
};

// A whole reload on the calling thread: fetched and applied at once.
void reload(TuiApp& app);

// The reload that ran beside the loop, applied once it is over; then a new one when one is due,
// or the transcript alone when the selection moved to another session.
void settle_reload(TuiApp& app);

// The runtime status summary of the Settings page from a "runtime.status" reply's data.
std::string runtime_text(const json::Value& data);

}  // namespace vimo::cli::tui::app
