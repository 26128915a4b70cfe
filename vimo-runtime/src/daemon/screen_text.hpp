#pragma once
// The visible text of a session's terminal: grid cells to lines, and a live session's
// scrollback and screen as one text, built away from the event loop.
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/core/grid.hpp"
#include "vimo/core/session.hpp"

namespace vimo::runtime::daemon {

inline constexpr size_t kScreenScrollbackLines = 200;
// A session's screen is stored as a "screen" chunk at most once in this long, however often it
// is read, so that the store grows with what its program prints, not with its readers.
inline constexpr auto kScreenCopyPeriod = std::chrono::seconds(1);

// One line per run of `cols` cells (the last run may be shorter), trailing white space removed;
// `clusters` holds the characters of the clusters the cells name.
std::vector<std::string> grid_text_lines(uint16_t cols, const std::vector<core::grid::Cell>& cells,
                                         const core::grid::ClusterChars& clusters);

// The newest scrollback lines, then the screen, without blank lines at either end, joined by
// "\n". Captures a viewport frame first, as every screen read does.
std::string live_screen_text(const core::session::Session& session);

bool is_blank(std::string_view text);

class LoopLatch;

// A live session's screen text, built on a worker: the session's grid is waited for there
// (its reader holds it while it takes the program's output in) and a large screen takes long
// to turn into text, while the event loop and every other session's read go on. The reads of
// one session take turns, so that one session's screen holds one worker at most. Also what
// each session's last stored screen is, so that a read of a screen that did not change waits
// for no store write behind another session's, and when its last copy was taken. Used on the
// event loop's thread only.
class ScreenReads {
 public:
  asio::awaitable<std::string> text(asio::thread_pool& workers, std::string session_id,
                                    std::shared_ptr<const core::session::Session> session);

  // True when a read of `text` at `now` is to store it: not when the session's last "screen"
  // chunk is known to hold it, nor within kScreenCopyPeriod of the last copy taken. True takes
  // the copy, whether or not its write then goes through: a later read in the same period
  // stores nothing, and the first read after it stores the screen as it then is.
  bool takes_copy(const std::string& session_id, std::string_view text, std::chrono::steady_clock::time_point now);
  // The session's last "screen" chunk holds `text` (stored now, or found there).
  void stored(const std::string& session_id, std::string text);

 private:
  struct Session {
    std::weak_ptr<const core::session::Session> handle;  // gone once the session is
    std::shared_ptr<LoopLatch> last;                     // the read that ends last, while one runs
    std::optional<std::string> stored;
    std::optional<std::chrono::steady_clock::time_point> copied_at;
  };
  std::map<std::string, Session> sessions_;
};

}  // namespace vimo::runtime::daemon
