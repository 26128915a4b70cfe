#pragma once
// A dispatch run's record of the phase sessions its acceptances started, as the store holds it:
// {"started":[{"phase_id":…,"session_id":…},…],"unfinished":N}, in the order they started,
// the last N of them started by an acceptance not finished yet. Written and read here only.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::runtime::daemon::workflows {

struct StartedPhase {
  std::string phase_id;
  std::optional<std::string> session_id;
};

class DispatchRecord {
 public:
  // Nothing stored reads as an empty record. Also read: a bare list (an older form, all of it
  // unfinished) and a list opened with a comma, as earlier daemons wrote a first entry. Throws
  // vimo::Error "stored dispatch phases of run {} are unreadable" with the reason.
  static DispatchRecord read(const std::optional<std::string>& stored, std::string_view run_id);

  const std::vector<StartedPhase>& started() const { return started_; }
  size_t unfinished() const { return unfinished_; }

  // The stored form.
  std::string text() const;
  // The stored form with `more` after the others, unfinished.
  std::string text_with(const StartedPhase& more) const;

  // Keeps `phase` after the others, unfinished.
  void add(StartedPhase phase);
  // Room for entries as long as these after the others, so that adding them moves nothing the
  // record holds.
  void reserve(const std::vector<StartedPhase>& more);
  // Every entry counts as finished.
  void finish() { unfinished_ = 0; }

 private:
  std::string text_of(std::string_view more, size_t unfinished) const;

  std::vector<StartedPhase> started_;
  size_t unfinished_ = 0;
  // The stored form of `started_`'s entries joined by commas: a phase added costs its own
  // entry, whatever the record holds.
  std::string entries_;
};

}  // namespace vimo::runtime::daemon::workflows
