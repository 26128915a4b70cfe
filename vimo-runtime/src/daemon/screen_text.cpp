/*
 * Turns terminal cells into text and schedules those reads for live sessions. A read queues behind
 * the session's previous one by waiting on its latch, then builds the text on a worker thread and
 * returns it to the caller's coroutine. The same per-session entries remember the last stored text
 * and the time of the last copy, from which takes_copy decides whether a read should be stored.
 */
#include "screen_text.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "together.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace {

std::string cells_to_line(const core::grid::Cell* begin, const core::grid::Cell* end,
                          const core::grid::ClusterChars& clusters) {
  std::string line;
  for (const auto* cell = begin; cell != end; ++cell) core::grid::append_cell_text(line, *cell, clusters);
  return std::string(text::trim_end(line));
}

}  // namespace

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::vector<std::string> grid_text_lines(uint16_t cols, const std::vector<core::grid::Cell>& cells,
                                         const core::grid::ClusterChars& clusters) {
  std::vector<std::string> lines;
  // A width of 0 would keep the loop below from ever advancing.
  if (cols == 0) return lines;
  for (size_t start = 0; start < cells.size(); start += cols) {
    // The last row may be short: 200 cells at 80 columns give rows of 80, 80 and 40.
    const size_t end = std::min(cells.size(), start + cols);
    lines.push_back(cells_to_line(cells.data() + start, cells.data() + end, clusters));
  }
  return lines;
}

std::string live_screen_text(const core::session::Session& session) {
  session.with_grid([](core::grid::Grid& grid) { grid.capture_viewport_frame(); });
  uint16_t scrollback_cols = 0;
  core::grid::ClusterChars scrollback_clusters;
  // Width, cells and clusters are taken in one with_grid call so that they describe the same grid
  // state; the text is built after the call.
  const auto scrollback = session.with_grid([&](const core::grid::Grid& grid) {
    scrollback_cols = grid.cols;
    auto cells = grid.scrollback_snapshot(0, kScreenScrollbackLines);
    scrollback_clusters = grid.clusters_in(cells);
    return cells;
  });
  std::vector<std::string> lines = grid_text_lines(scrollback_cols, scrollback, scrollback_clusters);
  // The screen brings its own width and clusters, so each part is split by the width it was
  // captured with.
  const core::session::GridSnapshot screen = session.snapshot_full();
  for (auto& line : grid_text_lines(screen.cols, screen.cells, screen.clusters)) lines.push_back(std::move(line));

  size_t first = 0;
  size_t last = lines.size();
  while (first < last && is_blank(lines[first])) ++first;
  while (last > first && is_blank(lines[last - 1])) --last;
  std::string text;
  for (size_t i = first; i < last; ++i) {
    if (i > first) text += '\n';
    text += lines[i];
  }
  return text;
}

asio::awaitable<std::string> ScreenReads::text(asio::thread_pool& workers, std::string session_id,
                                               std::shared_ptr<const core::session::Session> session) {
  // What is known of sessions that have gone goes with them.
  std::erase_if(sessions_, [](const auto& entry) { return !entry.second.last && entry.second.handle.expired(); });
  const auto loop = co_await asio::this_coro::executor;
  auto mine = std::make_shared<LoopLatch>(loop);
  Session& entry = sessions_[session_id];
  entry.handle = session;
  // Puts this read at the end of the session's queue and takes the one before it. With reads A, B
  // and C, B waits for A's latch and C for B's.
  const std::shared_ptr<LoopLatch> before = std::exchange(entry.last, mine);
  // However this read ends, the session's next one goes on; a loop that has stopped is being
  // torn down with its tasks, and nobody is woken then.
  struct Turn {
    // These refer to the coroutine's own parameters and locals; `turn` is declared after them and
    // so is destroyed before them.
    ScreenReads& reads;
    const std::string& id;
    const std::shared_ptr<LoopLatch>& mine;
    const asio::any_io_executor& loop;
    ~Turn() {
      // Cleared only while this read is still the last: a later read has put its own latch there,
      // and the one after that must wait for it.
      if (const auto it = reads.sessions_.find(id); it != reads.sessions_.end() && it->second.last == mine)
        it->second.last.reset();
      if (!static_cast<asio::io_context&>(loop.context()).stopped()) mine->open();
    }
  } turn{*this, session_id, mine, loop};
  // Waits only once `turn` exists, so a read that ends during the wait still releases its
  // successor.
  if (before) co_await before->wait();
  auto build = [session]() -> asio::awaitable<std::string> { co_return live_screen_text(*session); };
  // The lambda's copy of `session` keeps the session alive while the worker builds the text;
  // use_awaitable then resumes this coroutine on its own executor.
  co_return co_await asio::co_spawn(workers, std::move(build), asio::use_awaitable);
}

bool ScreenReads::takes_copy(const std::string& session_id, std::string_view text,
                             std::chrono::steady_clock::time_point now) {
  Session& entry = sessions_[session_id];
  // Unchanged text is turned down before the period is looked at, and without starting a new one.
  if (entry.stored == text) return false;
  // After a copy at 10.0 s, changed text at 10.4 s is refused and at 11.0 s is taken.
  if (entry.copied_at && now - *entry.copied_at < kScreenCopyPeriod) return false;
  entry.copied_at = now;
  return true;
}

// Until this is called, takes_copy goes on comparing with the older text, even after it has
// granted a copy.
void ScreenReads::stored(const std::string& session_id, std::string text) {
  // Only for a session read before, whose entry stays while the session does.
  if (const auto it = sessions_.find(session_id); it != sessions_.end()) it->second.stored = std::move(text);
}

}  // namespace vimo::runtime::daemon
