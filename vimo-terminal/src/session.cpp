#include "vimo/core/session.hpp"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include "vimo/core/parser.hpp"
#include "vimo/core/performer.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"

namespace vimo::core::session {

GridSnapshot full_snapshot(const grid::Grid& grid) {
  GridSnapshot snap;
  snap.cells = grid.screen();
  snap.clusters = grid.clusters_in(snap.cells);
  snap.dirty_rows.resize(grid.rows);
  for (uint16_t r = 0; r < grid.rows; ++r) snap.dirty_rows[r] = r;
  snap.cols = grid.cols;
  snap.rows = grid.rows;
  snap.cursor_col = grid.cursor_col;
  snap.cursor_row = grid.cursor_row;
  snap.cursor_visible = grid.cursor_visible;
  return snap;
}

namespace {

using performer::PerformerEvent;

// The terminal's answers to the program's queries, written to its input on the reader thread
// without waiting, as a terminal's reply and never as typed text. An answer goes whole: what
// the input takes of it in part is finished (by whoever writes next) before any other byte.
// One the input does not take now (it is full, or a client holds it for a message) is tried
// again shortly; one not begun within the patience, or past the backlog, is dropped whole. A
// rest the program has not taken within the patience is no longer tried on its own (an idle
// reader stays idle), but still goes before the next bytes anyone writes.
class Answers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRetry = std::chrono::milliseconds(10);
  static constexpr auto kPatience = std::chrono::seconds(2);
  static constexpr size_t kBacklog = 4096;

  Answers(std::weak_ptr<Session::Input> input, Session::State& state) : input_(std::move(input)), state_(state) {}

  bool waiting() const { return !asked_.empty() || owing_; }

  void add(std::string_view bytes) {
    if (bytes.empty()) return;
    if (pending_.size() + bytes.size() > kBacklog) return dropped();
    pending_ += bytes;
    asked_.push_back({bytes.size(), Clock::now()});
  }

  void send() {
    if (!waiting()) return;
    const std::shared_ptr<Session::Input> input = input_.lock();
    if (!input) return forget();  // the session is gone, and its input with it
    std::unique_lock lock(input->mutex, std::try_to_lock);
    try {
      if (lock.owns_lock()) write(*input);
    } catch (const io::IoError&) {
      return forget();  // the program's input is closed: nobody asks any more
    }
    drop_stale();
  }

 private:
  struct Asked {
    size_t size;
    Clock::time_point at;
  };

  // Under the input's lock: the answers in one write, the one it cuts left for the next writer.
  void write(Session::Input& input) {
    owing_ = !input.finish_answer();
    if (owing_ || pending_.empty()) return;
    size_t written = input.writer->write_ready(pending_);
    size_t done = 0;
    while (!asked_.empty() && written >= asked_.front().size) {
      written -= asked_.front().size;
      done += asked_.front().size;
      asked_.pop_front();
    }
    if (written > 0) {
      input.answer_rest.assign(pending_, done + written, asked_.front().size - written);
      done += asked_.front().size;
      asked_.pop_front();
      owing_ = true;
      owing_since_ = Clock::now();
    }
    pending_.erase(0, done);
  }

  void drop_stale() {
    const Clock::time_point now = Clock::now();
    if (owing_ && now - owing_since_ >= kPatience) owing_ = false;
    size_t stale = 0;
    while (!asked_.empty() && now - asked_.front().at >= kPatience) {
      stale += asked_.front().size;
      asked_.pop_front();
    }
    if (stale == 0) return;
    pending_.erase(0, stale);
    dropped();
  }

  void forget() {
    pending_.clear();
    asked_.clear();
    owing_ = false;
  }

  // Told once per session: a program that floods queries would otherwise fill the log.
  void dropped() {
    if (told_) return;
    told_ = true;
    state_.answer_dropped.fire();
  }

  std::weak_ptr<Session::Input> input_;
  Session::State& state_;
  std::string pending_;       // answers not yet begun, in the order asked
  std::deque<Asked> asked_;   // each one's size and when it was asked
  bool owing_ = false;        // the input holds the rest of a partly written answer
  Clock::time_point owing_since_;
  bool told_ = false;
};

// Bells are counted and titles kept per chunk, outside the grid lock; answers are queued.
void publish(Session::State& state, const std::vector<PerformerEvent>& events, Answers& answers) {
  uint32_t bells = 0;
  const PerformerEvent* last_title = nullptr;
  for (const PerformerEvent& e : events) {
    if (e.kind == PerformerEvent::Kind::Bell) ++bells;
    if (e.kind == PerformerEvent::Kind::Title) last_title = &e;
    if (e.kind == PerformerEvent::Kind::Reply) answers.add(e.text);
  }
  if (bells) state.bell_count.fetch_add(bells);
  if (last_title) {
    std::lock_guard lock(state.title_mutex);
    state.title = last_title->text;
  }
}

void run_reader(Session::State& state, pty::Reader& reader, pty::Child& child, const OutputTap& tap,
                Answers& answers) {
  // In the heap, where its pages are touched only by output: an idle session's stack stays small.
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_CHUNK]);
  parser::Parser parser;
  std::vector<PerformerEvent> events;
  events.reserve(4);
  while (state.alive.load()) {
    // An answer still waiting for the input is tried again between reads, not only after one.
    if (answers.waiting() && !reader.wait_readable(Answers::kRetry)) {
      answers.send();
      continue;
    }
    // What is already waiting joins the chunk, so that a burst is recorded and parsed in full
    // chunks rather than twice as many.
    const long n = reader.read_filling(buffer.get(), READ_CHUNK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (tap) tap(std::string_view(reinterpret_cast<const char*>(buffer.get()), size_t(n)));
    events.clear();
    {
      std::lock_guard lock(state.grid_mutex);
      performer::GridPerformer performer(state.grid, events);
      parser.advance(performer, buffer.get(), size_t(n));
    }
    publish(state, events, answers);
    answers.send();
  }
  if (std::optional<int> code = child.wait()) state.exit_code.store(*code);
  state.alive.store(false);
}

void announce_end(Session::State& state) noexcept {
  state.output_end.fire();
}

// A failure on the reader thread ends this session alone: its program is ended and reaped,
// and the session reports why; the daemon goes on.
void end_after_failure(Session::State& state, pty::Child& child, std::string why) noexcept {
  try {
    std::lock_guard lock(state.failure_mutex);
    state.failure = std::move(why);
  } catch (...) {
  }
  pty::GroupStop(child.pid(), [&child] { return child.ended(); }).run(SIGKILL);
  if (std::optional<int> code = child.wait()) state.exit_code.store(*code);
  state.alive.store(false);
}

void read_until_end(Session::State& state, pty::Reader& reader, pty::Child& child, const OutputTap& tap,
                    std::weak_ptr<Session::Input> input) noexcept {
  try {
    Answers answers(std::move(input), state);
    run_reader(state, reader, child, tap, answers);
  } catch (const std::exception& e) {
    end_after_failure(state, child, e.what());
  } catch (...) {
    end_after_failure(state, child, "unknown error");
  }
  announce_end(state);
}

}  // namespace

Session::Session(pty::SpawnedChild spawned, uint16_t cols, uint16_t rows)
    : state_(std::make_shared<State>(cols, rows)),
      pid_(uint32_t(spawned.child->pid())),
      cols_(cols),
      rows_(rows),
      child_(std::move(spawned.child)),
      master_(std::move(spawned.master)),
      input_(std::make_shared<Input>(std::move(spawned.writer))),
      reader_(std::move(spawned.reader)) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::spawn_with_output_tap(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::optional<std::string>& cwd,
                                                        const pty::EnvPairs& env, uint16_t cols,
                                                        uint16_t rows, OutputTap tap) {
  return start_with_output_tap(pty::spawn(program, args, cwd, env, cols, rows), cols, rows, std::move(tap));
}

std::shared_ptr<Session> Session::start_with_output_tap(pty::SpawnedChild spawned, uint16_t cols, uint16_t rows,
                                                        OutputTap tap) {
  std::shared_ptr<Session> session(new Session(std::move(spawned), cols, rows));
  try {
    std::thread([state = session->state_, reader = std::move(session->reader_), child = session->child_,
                 tap = std::move(tap), input = std::weak_ptr<Input>(session->input_)]() mutable {
      read_until_end(*state, *reader, *child, tap, std::move(input));
      tap = nullptr;  // releasing the tap tells its owner that no more output comes
    }).detach();
  } catch (const std::system_error&) {
    // The program is already running: end and reap it rather than leave it unsupervised.
    session->child_->kill();
    session->child_->wait();
    throw Error("failed to spawn thread");
  }
  return session;
}

std::optional<int32_t> Session::exit_code() const {
  int32_t code = state_->exit_code.load();
  if (code == EXIT_CODE_UNKNOWN) return std::nullopt;
  return code;
}

std::optional<std::string> Session::failure() const {
  std::lock_guard lock(state_->failure_mutex);
  return state_->failure;
}

std::optional<std::string> Session::title() const {
  std::lock_guard lock(state_->title_mutex);
  return state_->title;
}

bool Session::Input::finish_answer() {
  if (!answer_rest.empty()) answer_rest.erase(0, writer->write_ready(answer_rest));
  return answer_rest.empty();
}

size_t Session::Input::write_ready(std::string_view bytes) { return finish_answer() ? writer->write_ready(bytes) : 0; }

size_t Session::InputLease::write_ready(std::string_view bytes) { return input_->write_ready(bytes); }

int Session::InputLease::fd() const { return input_->writer->fd(); }

void Session::write_all_within(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(input_->mutex, deadline);
  if (!lock.owns_lock()) throw Error("timed out");
  while (!input_->finish_answer()) io::wait_ready(input_->writer->fd(), POLLOUT, Deadline{deadline});
  input_->writer->write_all_until(bytes, deadline);
  input_->writer->flush();
}

GridSnapshot Session::snapshot_full() const {
  std::lock_guard lock(state_->grid_mutex);
  return full_snapshot(state_->grid);
}

std::optional<Session::InputLease> Session::try_take_input() {
  std::unique_lock lock(input_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return InputLease(std::move(lock), *input_);
}

void Session::kill(int32_t signal) {
  group_stop().run(signal);
  state_->alive.store(false);
}

bool Session::program_ended() { return child_->ended(); }

pty::GroupStop Session::group_stop() {
  return pty::GroupStop(child_->pid(), [child = child_] { return child->ended(); });
}

void Session::OnceNotice::fire() noexcept {
  std::function<void()> notice;
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
    notice = std::move(notice_);
  }
  try {
    if (notice) notice();
  } catch (...) {
    // The notice is the owner's; a failure of it must not end the reader's thread.
  }
}

void Session::OnceNotice::on_fire(std::function<void()> notice) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      notice_ = std::move(notice);
      return;
    }
  }
  notice();
}

void Session::on_answer_dropped(std::function<void()> notice) { state_->answer_dropped.on_fire(std::move(notice)); }

void Session::on_output_end(std::function<void()> notice) { state_->output_end.on_fire(std::move(notice)); }

}  // namespace vimo::core::session
