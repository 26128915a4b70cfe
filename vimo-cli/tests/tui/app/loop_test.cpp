// The reload and the event loop against the recording fake daemon: the requests of a reload
// in their order, how often the idle loop reloads, the Runtime pane while the session list
// fails, a daemon that does not answer, the transcript read from the last chunk held, and
// quitting.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "tui/app/fake_daemon.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/app/draw.hpp"
#include "vimo/tui/app/keys.hpp"
#include "vimo/tui/app/loop.hpp"
#include "vimo/tui/app/reload.hpp"

namespace vimo::cli::tui::app::testing {

using namespace vimo::cli::tui::model;
namespace {

using toolkit::KeyEvent;

// Keys on a simulated clock: an idle step is an empty poll with a time-out, which first waits (in
// real time) for what the loop runs beside it to be over, then moves the clock on by its
// time-out; a poll without one only says whether a key is there. Once the script is used up,
// Ctrl+C.
class ScriptedKeys : public KeySource {
 public:
  struct Step {
    size_t idle_polls = 0;
    std::optional<KeyEvent> key;
  };
  ScriptedKeys(Clock::time_point& now, std::deque<Step> steps) : now_(now), steps_(std::move(steps)) {}

  bool poll(std::chrono::milliseconds timeout, int wake_fd) override {
    ++polls;
    if (!steps_.empty() && steps_.front().idle_polls > 0) {
      if (timeout.count() == 0) return false;
      --steps_.front().idle_polls;
      pollfd p{wake_fd, POLLIN, 0};
      if (wake_fd >= 0) ::poll(&p, 1, 20000);
      now_ += timeout;
      return false;
    }
    return true;
  }
  KeyEvent read() override {
    if (steps_.empty()) return KeyEvent::character('c', toolkit::Control);
    const Step s = steps_.front();
    steps_.pop_front();
    if (s.key && on_read) on_read(*s.key);
    return s.key ? *s.key : read();
  }
  size_t polls = 0;
  // Called with each key as the loop takes it.
  std::function<void(const KeyEvent&)> on_read;

 private:
  Clock::time_point& now_;
  std::deque<Step> steps_;
};

class LoopTest : public FakeDaemonTest {
 protected:
  LoopTest() : app_(make_app()) { app_->now = [this] { return now_; }; }

  size_t count_kind(const std::vector<std::string>& log, const std::string& kind) {
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.rfind("{\"kind\":\"" + kind + "\"", 0) == 0;
    }));
  }
  std::vector<std::string> screen() {
    toolkit::TestBackend be(100, 30);
    toolkit::Terminal term(be);
    DrawCache cache;
    term.draw([&](toolkit::Frame& f) { draw(f, *app_, cache); });
    return term.screen().lines();
  }
  bool shows(const std::string& needle) {
    for (const auto& l : screen())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  Clock::time_point now_ = Clock::now();
  std::unique_ptr<TuiApp> app_;
};

constexpr const char* kSessions = R"({"sessions": [
  {"id": "s1-0123456789", "title": "shell one", "status": "running", "created_at": "2026-01-01T00:00:00Z"}]})";

TEST_F(LoopTest, OneReloadSendsItsRequestsInOrder) {
  start_daemon(std::string(R"({"settings.get": {"data": {"settings": null}},
    "session.list": {"data": )") + kSessions + R"(},
    "workflow.list": {"data": {"runs": []}},
    "transcript.tail": {"data": {"chunks": [{"stream": "stdout", "text": "hello\n"}]}},
    "events.list": {"data": {"events": []}},
    "kanban.snapshot": {"data": {"columns": [{"key": "todo"}], "cards": []}},
    "project.status": {"data": {"active": null, "projects": [{"id": "p1", "name": "app", "root": "/p/app"}]}}})");
  load_settings(*app_);
  reload(*app_);
  // Three rounds: the session list, the run lists, the views; within a round in any order.
  std::vector<std::string> log = take_log();
  ASSERT_EQ(log.size(), 10u);
  std::sort(log.begin() + 2, log.begin() + 4);
  std::sort(log.begin() + 4, log.end());
  EXPECT_EQ(log, (std::vector<std::string>{
                     R"({"kind":"settings.get","payload":{}})",
                     R"({"kind":"session.list","payload":{}})",
                     R"({"kind":"workflow.list","payload":{"kind":"dispatch"}})",
                     R"({"kind":"workflow.list","payload":{"kind":"eternal"}})",
                     R"({"kind":"events.list","payload":{"limit":80}})",
                     R"({"kind":"kanban.snapshot","payload":{}})",
                     R"({"kind":"project.status","payload":{}})",
                     R"({"kind":"runtime.status","payload":{}})",
                     R"({"kind":"settings.get","payload":{}})",
                     R"({"kind":"transcript.tail","payload":{"limit":500,"target":"s1-0123456789","text":true}})",
                 }));
  EXPECT_EQ(app_->last_refresh, now_);
  ASSERT_EQ(app_->state.rows.size(), 1u);
  EXPECT_EQ(app_->followed_target, "s1-0123456789");
  EXPECT_EQ(app_->transcript, "hello\n");
  EXPECT_EQ(app_->events_text, "No timeline events yet.");
  ASSERT_EQ(app_->board_lanes.size(), 1u);
  EXPECT_EQ(app_->board_lanes[0].title, "todo");
  EXPECT_EQ(app_->projects.size(), 1u);
  EXPECT_EQ(app_->runtime_text, "Profile: fake\nRuntime: 00000000\nLive sessions: 0\nSchema: 5\nActive project: none\n\n"
                                "Socket:\n" + socket().string() + "\n\nDatabase:\n");

  // The same selection keeps the reader's place; the pane follows again only for a new target.
  app_->scroll = 12;
  app_->follow = false;
  reload(*app_);
  EXPECT_EQ(app_->scroll, 12);
  EXPECT_FALSE(app_->follow);
}

TEST_F(LoopTest, RuntimeTextOfMissingOrMistypedValues) {
  EXPECT_EQ(runtime_text(json::Value()), "Profile: unknown\nRuntime: \nLive sessions: 0\nSchema: unknown\n"
                                         "Active project: none\n\nSocket:\n\n\nDatabase:\n");
  EXPECT_EQ(runtime_text(json::parse(R"({"profile": 7, "runtime_id": "abc", "live_sessions": 3, "schema_version": -2,
                                        "active_project": {"root": "/p"}, "socket": "/s", "db": "/d"})")),
            "Profile: unknown\nRuntime: abc\nLive sessions: 3\nSchema: -2\nActive project: /p\n\nSocket:\n/s\n\nDatabase:\n/d");
}

TEST_F(LoopTest, IdleLoopReloadsEveryTwoSecondsAndAtOnceAfterAnAction) {
  start_daemon(std::string(R"({"session.list": {"data": )") + kSessions + R"(},
    "session.send": {"data": {"session_id": "s1-0123456789", "bytes": 3}}})");
  toolkit::TestBackend be(100, 30);
  toolkit::Terminal term(be);
  // 5.04 s without a key: reloads at 0, 2.04 and 4.08 s.
  ScriptedKeys idle(now_, {{42, std::nullopt}});
  app_->mark_stale();
  run_cycles(term, idle, *app_);
  auto log = take_log();
  EXPECT_EQ(count_kind(log, "session.list"), 3u);
  EXPECT_EQ(count_kind(log, "project.status"), 3u);
  EXPECT_EQ(count_kind(log, "transcript.tail"), 3u);
  EXPECT_EQ(log.size(), 3u * 9);

  // Sending a prompt marks the data stale: the cycle that takes its answer reloads without waiting.
  // One idle poll waits for the answer, one for that reload (or, when the answer was in by the
  // next cycle, the first one waits for the reload).
  ScriptedKeys typed(now_, {{0, KeyEvent::character('h')}, {0, KeyEvent::character('i')},
                            {0, KeyEvent::key(toolkit::KeyCode::Enter)}, {2, std::nullopt}});
  run_cycles(term, typed, *app_);
  log = take_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], R"({"kind":"session.send","payload":{"enter":true,"message":"hi","target":"s1-0123456789"}})");
  EXPECT_EQ(log[1], R"({"kind":"session.list","payload":{}})");
  EXPECT_EQ(count_kind(log, "session.list"), 1u);
  EXPECT_EQ(app_->state.status, "Sent.");
  bool found = false;
  for (const auto& l : term.screen().lines()) found = found || l.find("Sent.") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(LoopTest, ALateStepDropsOnlyItsOwnView) {
  // The board and the transcript never answer; every other view loads.
  start_daemon(std::string(R"({"session.list": {"data": )") + kSessions + R"(},
    "workflow.list": {"data": {"runs": []}},
    "transcript.tail": {"frames": [], "hold": true},
    "events.list": {"data": {"events": []}},
    "kanban.snapshot": {"frames": [], "hold": true},
    "project.status": {"data": {"active": {"id": "p1", "name": "app", "root": "/p/app"},
                                "projects": [{"id": "p1", "name": "app", "root": "/p/app"}]}}})");
  app_->board_lanes = {BoardLane{"old", "old", {}}};
  app_->transcript = "held";
  const auto start = Clock::now();
  reload(*app_);
  // Each late step ends at its own deadline: the reload does not hang on them (the bound sits
  // far from any deadline; it catches a wait without one).
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(app_->state.status, std::nullopt);
  ASSERT_EQ(app_->state.rows.size(), 1u);
  EXPECT_EQ(app_->events_text, "No timeline events yet.");
  EXPECT_TRUE(app_->runtime_text.starts_with("Profile: fake"));
  EXPECT_EQ(app_->active_project_root, "/p/app");
  EXPECT_TRUE(app_->board_lanes.empty());
  EXPECT_EQ(app_->transcript, "held");
  // The tail that came too late is asked again with half as many chunks.
  take_log();
  reload(*app_);
  const auto log = take_log();
  EXPECT_NE(std::find(log.begin(), log.end(), R"({"kind":"transcript.tail","payload":{"limit":250,"target":"s1-0123456789","text":true}})"),
            log.end());
}

TEST_F(LoopTest, PageUpAfterEndMovesUpFromTheBottomShown) {
  // 100 lines in the Mux pane of a 100x30 screen: 20 visible rows, the bottom at offset 80.
  for (int i = 0; i < 100; ++i) app_->transcript += "line " + std::to_string(i) + "\n";
  app_->page = Page::Mux;
  app_->last_refresh = now_;  // no reload: the clock stands still
  toolkit::TestBackend be(100, 30);
  toolkit::Terminal term(be);
  const KeyEvent end = KeyEvent::key(toolkit::KeyCode::End);
  const KeyEvent page_up = KeyEvent::key(toolkit::KeyCode::PageUp);
  ScriptedKeys keys(now_, {{0, end}, {1, std::nullopt}, {0, page_up}, {1, std::nullopt}, {0, page_up}, {1, std::nullopt}});
  run_cycles(term, keys, *app_);
  EXPECT_EQ(app_->scroll, 40);
  EXPECT_FALSE(app_->follow);
}

TEST_F(LoopTest, FailedSessionListShowsTheRuntimePaneUntilAReloadSucceeds) {
  start_daemon(std::string(R"({"session.list": [{"error": {"code": "runtime_error", "message": "store is locked"}},
                                                {"data": )") + kSessions + R"(}]})");
  app_->state.rows = {TuiRow{}};
  app_->state.selected = 0;
  reload(*app_);
  EXPECT_EQ(take_log(), std::vector<std::string>{R"({"kind":"session.list","payload":{}})"});
  EXPECT_EQ(app_->state.runtime_error, "server error [runtime_error]: store is locked");
  EXPECT_TRUE(app_->state.rows.empty());
  EXPECT_EQ(app_->last_refresh, now_);
  EXPECT_TRUE(shows("┌Runtime"));
  EXPECT_TRUE(shows("│server error [runtime_error]: store is locked"));

  reload(*app_);
  EXPECT_EQ(app_->state.runtime_error, std::nullopt);
  EXPECT_EQ(take_log().size(), 9u);
  EXPECT_TRUE(shows("shell one"));

  // The daemon goes away: the pane shows the client's error and the console still quits.
  stop_daemon();
  reload(*app_);
  const std::string expected = "Vimo runtime is not running: connect " + socket().string() + " failed: ";
  ASSERT_TRUE(app_->state.runtime_error);
  EXPECT_EQ(app_->state.runtime_error->rfind(expected, 0), 0u) << *app_->state.runtime_error;
  EXPECT_TRUE(shows("│Vimo runtime is not running: connect"));
  toolkit::TestBackend be(100, 30);
  toolkit::Terminal term(be);
  ScriptedKeys quit(now_, {{3, std::nullopt}, {0, KeyEvent::character('q')}});
  run_cycles(term, quit, *app_);
  EXPECT_EQ(quit.polls, 4u);
}

TEST_F(LoopTest, KeysAlreadyWaitingAreHandledBeforeOneFrame) {
  // No daemon: each reload fails at once and the loop goes on.
  std::deque<ScriptedKeys::Step> typed;
  const std::string text(5000, 'w');
  for (char c : text) typed.push_back({0, KeyEvent::character(char32_t(c))});
  typed.push_back({1, std::nullopt});
  // Every frame asks the back end for the size.
  struct CountingBackend : toolkit::TestBackend {
    CountingBackend() : TestBackend(100, 30) {}
    toolkit::Size size() override {
      ++frames;
      return TestBackend::size();
    }
    size_t frames = 0;
  } be;
  toolkit::Terminal term(be);
  ScriptedKeys keys(now_, std::move(typed));
  app_->mark_stale();
  run_cycles(term, keys, *app_);
  EXPECT_EQ(app_->state.input, text);
  // A frame for each key would be 5000; a handful stays well clear of that on a slow machine.
  EXPECT_LT(be.frames, 100u);
}

// A daemon that takes connections into its backlog and never answers, as one stopped by SIGSTOP.
int silent_listener(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  return fd;
}

TEST_F(LoopTest, ADaemonThatDoesNotAnswerHoldsAReloadForItsDeadlineOnly) {
  const int listener = silent_listener(socket());
  TuiRow row;
  row.id = "session:s1";
  row.title = "kept";
  row.target = "s1";
  app_->state.rows = {row};
  app_->transcript = "held text";

  const auto start = Clock::now();
  reload(*app_);
  const auto took = Clock::now() - start;
  // The session list takes its whole deadline and none is sent after it; the client's own
  // time-out would be 15 s.
  EXPECT_GE(took, kReloadDeadline);
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_TRUE(app_->not_answering);
  EXPECT_TRUE(shows(std::string(kNotAnswering)));
  EXPECT_EQ(app_->state.runtime_error, std::nullopt);
  ASSERT_EQ(app_->state.rows.size(), 1u);
  EXPECT_EQ(app_->state.rows[0].title, "kept");
  EXPECT_EQ(app_->transcript, "held text");
  EXPECT_EQ(app_->last_refresh, now_);

  // A stop asked before a reload sends nothing; a loop that sees it ends before drawing again.
  g_stop_signal = SIGTERM;
  // The backlog holds the first reload's connection; take it away.
  ::close(::accept(listener, nullptr, nullptr));
  reload(*app_);
  toolkit::TestBackend be(100, 30);
  toolkit::Terminal term(be);
  ScriptedKeys never(now_, {{1000, std::nullopt}});
  app_->mark_stale();
  run_cycles(term, never, *app_);
  g_stop_signal = 0;
  EXPECT_EQ(never.polls, 0u);
  pollfd nothing_asked{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&nothing_asked, 1, 0), 0);
  ::close(listener);
  fs::remove(socket());

  // The next reload that gets answers clears the message.
  start_daemon(std::string(R"({"session.list": {"data": )") + kSessions + R"(}})");
  reload(*app_);
  EXPECT_FALSE(app_->not_answering);
  EXPECT_FALSE(shows(std::string(kNotAnswering)));
  EXPECT_EQ(app_->state.rows[0].title, "shell one");
}

TuiRow live_row() {
  TuiRow row;
  row.id = "session:s1";
  row.title = "kept";
  row.status = "running";
  row.target = "s1";
  row.live = true;
  return row;
}

// A request taken from the listener's backlog, not answered yet.
struct Held {
  int fd;
  runtime::protocol::RuntimeRequest request;
};
Held take_next(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(fd, 0);
  return Held{fd, runtime::protocol::decode_request(runtime::protocol::read_frame(fd))};
}
void answer(const Held& held, const json::Value& data) {
  runtime::protocol::RuntimeResponse resp;
  resp.request_id = held.request.request_id;
  resp.ok = true;
  resp.data = data;
  runtime::protocol::write_frame(held.fd, runtime::protocol::encode_response(resp));
  ::close(held.fd);
}

void refuse(const Held& held, const std::string& code, const std::string& message) {
  runtime::protocol::RuntimeResponse resp;
  resp.request_id = held.request.request_id;
  resp.error = runtime::protocol::RuntimeError{code, message};
  runtime::protocol::write_frame(held.fd, runtime::protocol::encode_response(resp));
  ::close(held.fd);
}

// Takes the next request waiting in the listener's backlog and answers it with `data`.
std::string answer_next(int listener, const json::Value& data) {
  const Held held = take_next(listener);
  answer(held, data);
  return held.request.kind;
}


json::Value projects_data(std::vector<std::pair<std::string, std::string>> id_roots, const char* active) {
  json::Value list = json::Value::array();
  for (const auto& [id, root] : id_roots) list.push_back(json::Value{{"id", id}, {"name", id}, {"root", root}});
  return json::Value{{"active", active ? json::Value{{"root", active}} : json::Value()}, {"projects", list}};
}

TEST_F(LoopTest, AKeyActionWhoseAnswerIsLateIsAwaitedNotFailed) {
  const int listener = silent_listener(socket());
  const KeyEvent enter = KeyEvent::key(toolkit::KeyCode::Enter);
  const KeyEvent big_x = KeyEvent::character('X');
  struct Case {
    const char* name;
    Page page;
    std::string typed;
    std::vector<KeyEvent> keys;
    const char* kind;  // the request the action sends
    json::Value answer;
    std::string done;     // the status once the answer came
    std::string refused;  // the status of the same keys again while it waits
  };
  const std::vector<Case> cases = {
      {"a prompt sent to the selected session", Page::Work, "hi", {enter}, "session.send",
       json::Value{{"bytes", 3}}, "Sent.", std::string(kNothingSent)},
      {"a palette command", Page::Work, "/spawn sleep 1", {enter}, "session.spawn",
       json::Value{{"session", {{"id", "s9-0123456789"}}}}, "Spawned s9-01234", std::string(kNothingSent)},
      {"X, then Enter", Page::Work, "", {big_x, enter}, "session.delete", json::Value{{"session_id", "s1"}},
       "Deleted selected session.", "Still waiting for the Vimo runtime; kept was not deleted."},
      {"a project made active", Page::Projects, "", {KeyEvent::character(' ')}, "project.use",
       json::Value{{"active", {{"root", "/p/app"}}}}, "", "Still waiting for the Vimo runtime; app was not made active."},
      {"a setting changed", Page::Settings, "", {KeyEvent::key(toolkit::KeyCode::Right)}, "settings.set",
       json::Value::object(), "Project prompt agent  Shell",
       "Still waiting for the Vimo runtime; Project prompt agent was not changed."},
  };
  app_->settings_loaded = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->page = c.page;
    app_->state.input = c.typed;
    app_->state.rows = {live_row()};
    app_->state.selected = 0;
    app_->projects = {{"p1", "app", "/p/app"}};
    for (const KeyEvent& k : c.keys) EXPECT_EQ(key_after_frame(*app_, k), KeyOutcome::Continue);
    // Past its deadline the action is awaited, not failed; the action took the prompt's text.
    EXPECT_EQ(app_->state.status, kWaitingForAnswer);
    EXPECT_EQ(app_->state.input, "");
    EXPECT_TRUE(app_->action);
    // The same keys again (the same text typed anew) are not sent, and the new text stays as it
    // was: the refused Enter changes nothing.
    app_->state.input = c.typed;
    for (const KeyEvent& k : c.keys) key_after_frame(*app_, k);
    EXPECT_EQ(app_->state.status, c.refused);
    const std::string kept = c.typed;
    EXPECT_EQ(app_->state.input, kept);
    // The loop goes on meanwhile: keys, pages and a reload that says nothing over the wait.
    key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Tab));
    key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::BackTab));
    EXPECT_EQ(app_->page, c.page);

    EXPECT_EQ(answer_next(listener, c.answer), c.kind);
    if (std::string(c.kind) == "project.use") {
      EXPECT_EQ(answer_next(listener, json::Value::object()), "project.status");
    }
    settle_answers(*app_);
    if (!c.done.empty()) EXPECT_EQ(app_->state.status, c.done);
    else EXPECT_EQ(app_->state.status, "Active project: /p/app");
    // The answer leaves the new prompt as it is.
    EXPECT_EQ(app_->state.input, kept);
    EXPECT_TRUE(reload_due(*app_));
  }
  // Nothing else was asked: the second Enter of each case sent nothing.
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(listener);
}

TEST_F(LoopTest, ALateAnswerAppliesOnlyWhatItsActionChanged) {
  const int listener = silent_listener(socket());
  app_->page = Page::Projects;
  app_->projects = {{"a", "a", "/p/a"}, {"b", "b", "/p/b"}};
  app_->project_selected = 0;
  // Space activates a; its answer is late, and the highlight moves to b meanwhile.
  key_after_frame(*app_, KeyEvent::character(' '));
  ASSERT_EQ(app_->state.status, kWaitingForAnswer);
  const Held use = take_next(listener);
  EXPECT_EQ(use.request.kind, "project.use");
  key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Down));
  ASSERT_EQ(app_->project_selected, 1u);

  // A reload meanwhile brings a longer list; the highlight stays on b.
  std::thread reloading([this] { reload(*app_); });
  for (int i = 0; i < 8; ++i) {
    const Held r = take_next(listener);
    answer(r, r.request.kind == "project.status" ? projects_data({{"c", "/p/c"}, {"a", "/p/a"}, {"b", "/p/b"}}, nullptr)
                                                 : json::Value::object());
  }
  reloading.join();
  ASSERT_EQ(app_->projects.size(), 3u);
  EXPECT_EQ(app_->project_selected, 2u);

  // The answer comes, with the list the action read: the active project is a, and the reloaded
  // list and the highlight stay as they are.
  answer(use, json::Value::object());
  answer(take_next(listener), projects_data({{"a", "/p/a"}, {"b", "/p/b"}}, "/p/a"));
  settle_answers(*app_);
  EXPECT_EQ(app_->state.status, "Active project: /p/a");
  EXPECT_EQ(app_->active_project_root, "/p/a");
  EXPECT_EQ(app_->projects, (std::vector<ProjectEntry>{{"c", "c", "/p/c"}, {"a", "a", "/p/a"}, {"b", "b", "/p/b"}}));
  EXPECT_EQ(app_->project_selected, 2u);
  EXPECT_EQ(app_->page, Page::Projects);
  ::close(listener);
}

TEST_F(LoopTest, WhileAnActionWaitsAnotherIsNotSentAndEscLetsTheFirstGo) {
  const int listener = silent_listener(socket());
  const KeyEvent enter = KeyEvent::key(toolkit::KeyCode::Enter);
  const KeyEvent esc = KeyEvent::key(toolkit::KeyCode::Esc);
  auto type = [this](const std::string& text) {
    for (char c : text) key_after_frame(*app_, KeyEvent::character(char32_t(c)));
  };
  app_->state.rows = {live_row()};
  type("hi");
  key_after_frame(*app_, enter);
  ASSERT_EQ(app_->state.status, kWaitingForAnswer);
  // Taken before a later send can reach the listener, so the two are told apart by their order.
  const Held first = take_next(listener);

  // The send took the prompt's text. Another prompt, and a delete: neither is sent, each says
  // so, the prompt keeps its text as it was; Esc with text typed only clears the text.
  EXPECT_EQ(app_->state.input, "");
  type("other");
  key_after_frame(*app_, enter);
  EXPECT_EQ(app_->state.status, kNothingSent);
  EXPECT_EQ(app_->state.input, "other");
  // Esc takes the text back; the send is still out, and the status line still says it waits.
  key_after_frame(*app_, esc);
  EXPECT_EQ(app_->state.input, "");
  EXPECT_TRUE(app_->action);
  EXPECT_EQ(app_->state.status, kWaitingForAnswer);
  key_after_frame(*app_, KeyEvent::character('X'));
  key_after_frame(*app_, enter);
  EXPECT_EQ(app_->state.status, "Still waiting for the Vimo runtime; kept was not deleted.");
  // A delete question whose time runs out gives the line back to the wait, not to nothing.
  key_after_frame(*app_, KeyEvent::character('X'));
  ASSERT_TRUE(app_->question);
  now_ += kDeleteConfirmWindow;
  settle_pending(*app_);
  EXPECT_EQ(app_->state.status, kWaitingForAnswer);

  // Esc on the empty prompt lets the send go; the next prompt is sent at once.
  key_after_frame(*app_, esc);
  EXPECT_EQ(app_->state.status, kStoppedWaiting);
  EXPECT_FALSE(app_->action);
  type("next");
  key_after_frame(*app_, enter);
  const Held next = take_next(listener);
  EXPECT_EQ(first.request.payload["message"], "hi");
  EXPECT_EQ(next.request.payload["message"], "next");
  answer(next, json::Value{{"bytes", 5}});
  settle_answers(*app_, false);
  EXPECT_EQ(app_->state.status, "Sent.");

  // The answer of the send let go only says so.
  app_->page = Page::Board;
  type("draft");
  answer(first, json::Value{{"bytes", 3}});
  settle_answers(*app_);
  EXPECT_EQ(app_->state.status, "\"hi\" was carried out late.");
  EXPECT_EQ(app_->state.input, "draft");
  EXPECT_EQ(app_->page, Page::Board);
  // Nothing else was asked: the refused prompt and delete were never sent.
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(listener);
}

// The delete question is answered only while the status line asks it: a status that replaced it
// (the answer of the send out when "X" asked, the late answer of one let go, an error) took it
// back, and the next Enter, still within the question's time, deletes nothing.
TEST_F(LoopTest, AStatusThatReplacesTheDeleteQuestionTakesItBack) {
  const int listener = silent_listener(socket());
  const KeyEvent enter = KeyEvent::key(toolkit::KeyCode::Enter);
  struct Case {
    const char* name;
    bool let_go;  // Esc lets the send go before "X"
    std::function<void(const Held&)> reply;
    std::string status;  // what replaced the question
  };
  const std::string partly = "session s1 is not live; 1 of 3 bytes were typed";
  const std::vector<Case> cases = {
      {"the answer", false, [](const Held& h) { answer(h, json::Value{{"bytes", 3}}); }, "Sent."},
      {"the late answer of a send let go", true, [](const Held& h) { answer(h, json::Value{{"bytes", 3}}); },
       "\"hi\" was carried out late."},
      {"an error", false, [&](const Held& h) { refuse(h, "runtime_error", partly); },
       "\"hi\" was partly typed: server error [runtime_error]: " + partly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->state.rows = {live_row()};
    app_->state.selected = 0;
    app_->state.input = "hi";
    key_after_frame(*app_, enter);
    const Held send = take_next(listener);
    if (c.let_go) key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Esc));
    key_after_frame(*app_, KeyEvent::character('X'));
    ASSERT_EQ(status_line(*app_), "Delete kept? Enter deletes it; any other key keeps it.");
    c.reply(send);
    settle_answers(*app_);
    EXPECT_EQ(app_->state.status, c.status);
    key_after_frame(*app_, enter);
    EXPECT_EQ(app_->state.status, c.status);
    if (app_->action) {
      // Answered, so the next case starts with no action out.
      const Held sent = take_next(listener);
      ADD_FAILURE() << "Enter sent " << sent.request.kind;
      answer(sent, json::Value::object());
      settle_answers(*app_);
    }
  }
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(listener);
}

TEST_F(LoopTest, AFailedSendGivesItsTextBackOnlyWhenNothingOfItWasTyped) {
  const int listener = silent_listener(socket());
  struct Case {
    const char* name;
    std::string message;  // the daemon's refusal
    std::string typed_meanwhile;
    std::string input;  // the prompt after the answer
    std::string status;
  };
  const std::string not_live = "server error [runtime_error]: session s1 is not live";
  const std::vector<Case> cases = {
      {"refused, the prompt empty", "session s1 is not live", "", " hi there", not_live},
      {"refused, new text typed", "session s1 is not live", "other", "other", not_live + "; not sent: hi there"},
      {"refused with none typed", "session s1 is not live; 0 of 9 bytes were typed", "", " hi there",
       not_live + "; 0 of 9 bytes were typed"},
      {"partly typed", "session s1 is not live; 4 of 9 bytes were typed", "", "",
       "\"hi there\" was partly typed: " + not_live + "; 4 of 9 bytes were typed"},
      {"timed out in the daemon", "timed out", "", "",
       "\"hi there\" may have been partly typed: server error [runtime_error]: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->state.rows = {live_row()};
    app_->state.input = " hi there";
    key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Enter));
    ASSERT_EQ(app_->state.input, "");
    const Held send = take_next(listener);
    EXPECT_EQ(send.request.payload["message"], "hi there");
    app_->state.input = c.typed_meanwhile;
    refuse(send, "runtime_error", c.message);
    settle_answers(*app_);
    EXPECT_EQ(app_->state.input, c.input);
    EXPECT_EQ(app_->state.status, c.status);
  }
  ::close(listener);
}

TEST_F(LoopTest, AnAnswerPastTheClientsBoundIsLateNotFailed) {
  const int listener = silent_listener(socket());
  app_->state.rows = {live_row()};
  app_->state.input = "twenty";
  key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Enter));
  const Held send = take_next(listener);
  settle_pending(*app_);
  EXPECT_EQ(status_line(*app_), kWaitingForAnswer);
  // Past the bound the action is still awaited; the status line says the runtime is not
  // answering, and a reload that answers meanwhile does not take that back.
  now_ += kAnswerWait;
  settle_pending(*app_);
  ASSERT_TRUE(app_->action);
  EXPECT_EQ(status_line(*app_), std::string(kWaitingForAnswer) + "  " + std::string(kNotAnswering));
  app_->not_answering = false;
  EXPECT_TRUE(shows(std::string(kNotAnswering)));
  // An Enter on the empty prompt sends nothing again.
  key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Enter));
  answer(send, json::Value{{"bytes", 7}});
  settle_answers(*app_);
  EXPECT_EQ(status_line(*app_), "\"twenty\" was carried out late.");
  EXPECT_EQ(app_->state.input, "");
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(listener);
}

// A report of several lines is shown whole where the operator is: the page never moves under
// typed text, and Esc closes the report, leaving the prompt as it is.
TEST_F(LoopTest, AReportIsShownWholeOnThePageTheOperatorIsOn) {
  const int listener = silent_listener(socket());
  const json::Value matches{{"matches", json::Value::array({json::Value{{"chunk", "needle one"}}, json::Value{{"chunk", "needle two"}}})}};
  const std::string lines = R"({"chunk":"needle one"})" "\n" R"({"chunk":"needle two"})";
  struct Case {
    const char* name;
    Page from;
    std::function<void()> meanwhile;
    Page page;  // where the report leaves the console
    std::string report;
  };
  const std::vector<Case> cases = {
      {"on time, still on Board", Page::Board, [] {}, Page::Board, lines},
      {"on time, moved to Projects and typing", Page::Board, [this] {
         key_after_frame(*app_, KeyEvent::character('^'));
         app_->state.input = "plan the release";
       }, Page::Projects, lines},
      {"let go, moved to Projects", Page::Work, [this] {
         key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Esc));
         key_after_frame(*app_, KeyEvent::character('^'));
         app_->state.input = "plan the release";
       }, Page::Projects, "\"/search needle\" was carried out late.\n" + lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->page = c.from;
    app_->state.input = "/search needle";
    key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Enter));
    const Held search = take_next(listener);
    EXPECT_EQ(search.request.kind, "transcript.search");
    c.meanwhile();
    const std::string input = app_->state.input;
    answer(search, matches);
    settle_answers(*app_);
    EXPECT_EQ(app_->page, c.page);
    EXPECT_EQ(app_->report, c.report);
    EXPECT_EQ(app_->state.status, c.report);
    EXPECT_EQ(app_->state.input, input);
    // Esc closes it and leaves the typed text.
    key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Esc));
    EXPECT_FALSE(app_->report);
    EXPECT_FALSE(app_->state.status);
    EXPECT_EQ(app_->state.input, input);
    app_->state.input.clear();
  }
  // "/help" sends nothing and shows the whole help on the page where it was asked for; a page
  // change closes it.
  app_->page = Page::Settings;
  app_->state.input = "/help";
  key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Enter));
  settle_answers(*app_);
  EXPECT_EQ(app_->page, Page::Settings);
  EXPECT_EQ(app_->report, std::string(kOperatorHelp));
  key_after_frame(*app_, KeyEvent::character('!'));
  EXPECT_EQ(app_->page, Page::Work);
  EXPECT_FALSE(app_->report);
  ::close(listener);
}

TEST_F(LoopTest, ASettingCarriedOutLateIsShownAndKept) {
  const int listener = silent_listener(socket());
  app_->page = Page::Settings;
  app_->settings_loaded = true;
  app_->settings_selected = 16;  // Cursor blink
  key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Right));
  const Held set = take_next(listener);
  EXPECT_EQ(set.request.kind, "settings.set");
  EXPECT_EQ(set.request.payload, (json::Value{{"changes", {{"cursor_blink", false}}}}));
  key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Esc));
  ASSERT_EQ(app_->state.status, kStoppedWaiting);
  answer(set, json::Value::object());
  settle_answers(*app_);
  EXPECT_EQ(app_->state.status, "Changing Cursor blink was carried out late.");
  EXPECT_FALSE(app_->settings.cursor_blink);
  EXPECT_FALSE(app_->stored_settings.cursor_blink);

  // The next change saves only itself; the answer is the record as stored, with a change another
  // console stored meanwhile, which the page then shows.
  app_->settings_selected = 18;  // Grid columns
  key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Right));
  const Held next = take_next(listener);
  EXPECT_EQ(next.request.payload, (json::Value{{"changes", {{"grid_columns", 4}}}}));
  answer(next, json::Value{{"settings", {{"cursor_blink", false}, {"bell_mode", 3}, {"grid_columns", 4}}}});
  settle_answers(*app_);
  EXPECT_EQ(app_->state.status, "Grid columns  4");
  EXPECT_FALSE(app_->settings.cursor_blink);
  EXPECT_EQ(app_->settings.bell_mode, 3u);
  ::close(listener);
}

TEST_F(LoopTest, ASettingChangeThatFailsSaysWhatBecameOfIt) {
  // The daemon takes each request and ends the connection without an answer.
  const int listener = silent_listener(socket());
  // A read that breaks changes nothing; a change sent whole may have been stored.
  const std::string lead[] = {"Settings not changed: the stored settings could not be read: ",
                              "Changing Project prompt agent may have been carried out: i/o error: "};
  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "read at start" : "never read");
    app_->page = Page::Settings;
    app_->settings_selected = 0;
    app_->settings_loaded = loaded;
    const model::UiSettings before = app_->settings;
    EXPECT_EQ(key_after_frame(*app_, KeyEvent::key(toolkit::KeyCode::Right)), KeyOutcome::Continue);
    EXPECT_EQ(app_->state.status, kWaitingForAnswer);
    const Held held = take_next(listener);
    // A console that never read the settings reads them before it changes them.
    EXPECT_EQ(held.request.kind, loaded ? "settings.set" : "settings.get");
    ::close(held.fd);
    settle_answers(*app_);
    ASSERT_TRUE(app_->state.status);
    EXPECT_TRUE(app_->state.status->starts_with(lead[loaded ? 1 : 0])) << *app_->state.status;
    // A change not saved is still the record's; one never made leaves it as it was.
    EXPECT_EQ(app_->settings.default_engine == before.default_engine, !loaded);
  }
  ::close(listener);
}

// A chunk of the fake session's transcript as the daemon sends it when asked for its text.
std::string chunk(int cursor, const std::string& text, const std::string& created_at = "2026-01-01T00:00:00Z") {
  return R"({"cursor": )" + std::to_string(cursor) + R"(, "stream": "stdout", "text": ")" + text +
         R"(", "created_at": ")" + created_at + R"("})";
}
std::string chunks_reply(const std::vector<std::string>& chunks) {
  std::string list;
  for (const auto& c : chunks) list += (list.empty() ? "" : ", ") + c;
  return R"({"data": {"chunks": [)" + list + "]}}";
}

TEST_F(LoopTest, TheTranscriptIsReadFromTheLastChunkHeld) {
  // The chunk held, then 499 new ones: more than one read of 500 may bring.
  std::vector<std::string> flood = {chunk(3, "c\\n")};
  for (int i = 4; i <= kTranscriptLimit + 2; ++i) flood.push_back(chunk(i, "more\\n"));
  // Each step: the reply to "transcript.read" (none: not asked), the requests sent for the
  // transcript, and the pane's text after the reload.
  struct Step {
    const char* name;
    std::string read_reply;
    std::vector<std::string> sent;
    std::string text;
  };
  const std::string tail_of_3 = R"({"kind":"transcript.tail","payload":{"limit":500,"target":"s1-0123456789","text":true}})";
  auto read_after = [](int after) {
    return R"({"kind":"transcript.read","payload":{"after_cursor":)" + std::to_string(after) +
           R"(,"limit":500,"target":"s1-0123456789","text":true}})";
  };
  const std::vector<Step> steps = {
      {"a new selection reads the tail", "", {tail_of_3}, "a\nb\nc\n"},
      {"new chunks are appended", chunks_reply({chunk(3, "c\\n"), chunk(4, "d\\n"), chunk(5, "")}),
       {read_after(2)}, "a\nb\nc\nd\n"},
      {"nothing new", chunks_reply({chunk(5, "")}), {read_after(4)}, "a\nb\nc\nd\n"},
      // The daemon lays a window's first text out as that window shows it: the same chunk.
      {"the chunk held comes laid out otherwise", chunks_reply({chunk(5, "\\n"), chunk(6, "e\\n")}), {read_after(4)},
       "a\nb\nc\nd\ne\n"},
      {"the chunk held changed under the pane", chunks_reply({chunk(6, "", "2026-01-02T00:00:00Z")}), {read_after(5), tail_of_3},
       "a\nb\nc\n"},
      {"the cursor went backwards", chunks_reply({}), {read_after(2), tail_of_3}, "a\nb\nc\n"},
      {"more than a tail's worth is new", chunks_reply(flood),
       {read_after(2), tail_of_3}, "a\nb\nc\n"},
  };
  std::string read_replies;
  for (const Step& st : steps)
    if (!st.read_reply.empty()) read_replies += (read_replies.empty() ? "" : ", ") + st.read_reply;
  start_daemon(std::string(R"({"session.list": {"data": )") + kSessions + R"(},
    "transcript.tail": {"data": {"chunks": [)" + chunk(1, "a\\n") + ", " + chunk(2, "b\\n") + ", " +
               chunk(3, "c\\n") + R"(]}},
    "transcript.read": [)" + read_replies + "]}");
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    reload(*app_);
    std::vector<std::string> sent;
    for (const auto& line : take_log())
      if (line.find("\"transcript.") != std::string::npos) sent.push_back(line);
    EXPECT_EQ(sent, st.sent);
    EXPECT_EQ(app_->transcript, st.text);
  }
}

TEST_F(LoopTest, TheTranscriptKeepsTheNewestChunksOfATail) {
  std::vector<std::string> tail;
  for (int i = 1; i <= kTranscriptLimit; ++i) tail.push_back(chunk(i, std::to_string(i) + ","));
  start_daemon(std::string(R"({"session.list": {"data": )") + kSessions + R"(},
    "transcript.tail": )" + chunks_reply(tail) + R"(,
    "transcript.read": )" + chunks_reply({tail.back(), chunk(501, "501,"), chunk(502, "502,")}) + "}");
  reload(*app_);
  reload(*app_);
  // As a tail of 500 would give them: chunks 3 to 502.
  std::string expected;
  for (int i = 3; i <= kTranscriptLimit + 2; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(app_->transcript, expected);
}

TuiRow live_row_of(const std::string& id, const std::string& title) {
  TuiRow row;
  row.id = "session:" + id;
  row.title = title;
  row.status = "running";
  row.target = id;
  row.live = true;
  return row;
}

// Keys come in reads: a step without idle polls before it was read with the key before it (a
// slow link, a paste of keys, send-keys). A key acts only on what a frame written before it
// showed; a question is answered only by a key read after the frame that asked it.
TEST_F(LoopTest, KeysReadTogetherActOnlyOnWhatAFrameShowed) {
  start_daemon(R"({"session.delete": {"data": {"session_id": "s1", "deleted": true}},
                   "session.send": {"data": {"session_id": "s2", "bytes": 2}},
                   "session.list": {"data": {"sessions": [
                     {"id": "s1", "title": "one", "status": "running", "created_at": "2026-01-01T00:00:00Z"},
                     {"id": "s2", "title": "two", "status": "running", "created_at": "2026-01-01T00:00:00Z"}]}}})");
  const KeyEvent enter = KeyEvent::key(toolkit::KeyCode::Enter);
  const KeyEvent down = KeyEvent::key(toolkit::KeyCode::Down);
  const KeyEvent h = KeyEvent::character('h');
  const KeyEvent x = KeyEvent::character('X');
  struct Case {
    const char* name;
    std::deque<ScriptedKeys::Step> steps;
    std::vector<std::string> sent;
    std::string status;
  };
  const std::string deleted = R"({"kind":"session.delete","payload":{"hard":true,"target":"s1"}})";
  const std::string sent_h = R"({"kind":"session.send","payload":{"enter":true,"message":"h","target":"s2"}})";
  const std::vector<Case> cases = {
      {"X Enter in one read", {{0, x}, {0, enter}, {1, std::nullopt}}, {},
       "one was kept: Enter came before the question was shown."},
      {"X, then Enter in a later read", {{0, x}, {1, enter}, {2, std::nullopt}}, {deleted}, "Deleted selected session."},
      {"text Down Enter in one read", {{0, h}, {0, down}, {0, enter}, {2, std::nullopt}}, {sent_h}, "Sent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->state.rows = {live_row_of("s1", "one"), live_row_of("s2", "two")};
    app_->state.selected = 0;
    app_->state.status.reset();
    app_->last_refresh = now_;  // no reload: the rows stay as set
    toolkit::TestBackend be(100, 30);
    toolkit::Terminal term(be);
    ScriptedKeys keys(now_, c.steps);
    // What the terminal showed when the loop took Enter.
    std::vector<std::string> seen;
    keys.on_read = [&](const KeyEvent& k) {
      if (k == enter) seen = term.screen().lines();
    };
    run_cycles(term, keys, *app_);
    std::vector<std::string> log;
    for (const auto& l : take_log())
      if (l.find("session.list") == std::string::npos && count_kind({l}, "session.delete") + count_kind({l}, "session.send")) log.push_back(l);
    EXPECT_EQ(log, c.sent);
    EXPECT_EQ(app_->state.status, c.status);
    if (!c.sent.empty() && c.sent[0] == sent_h) {
      // The new target and the text in the prompt were on the screen when Enter was taken.
      const auto row = std::find_if(seen.begin(), seen.end(), [](const std::string& l) { return l.find("> pty s2 two") != std::string::npos; });
      const auto prompt = std::find_if(seen.begin(), seen.end(), [](const std::string& l) { return l.find("│h ") == 0; });
      EXPECT_NE(row, seen.end());
      EXPECT_NE(prompt, seen.end());
    }
  }
}

// Quitting waits, within a bound, for what the console took: Enter then q in one read ends only
// once the send was answered; one never answered is named when the console has ended.
TEST_F(LoopTest, QuittingWaitsForWhatWasTaken) {
  const int listener = silent_listener(socket());
  const KeyEvent enter = KeyEvent::key(toolkit::KeyCode::Enter);
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered after a moment" : "never answered");
    app_->state.rows = {live_row_of("s1", "one")};
    app_->state.selected = 0;
    app_->last_refresh = now_;
    toolkit::TestBackend be(100, 30);
    toolkit::Terminal term(be);
    ScriptedKeys keys(now_, {{0, KeyEvent::character('h')}, {0, KeyEvent::character('i')}, {1, std::nullopt},
                             {0, enter}, {0, KeyEvent::character('q')}});
    std::optional<Held> send;
    std::thread daemon([&] {
      // The reload's requests go unanswered.
      for (send = take_next(listener); send->request.kind != "session.send"; send = take_next(listener)) ::close(send->fd);
      if (!answered) return;  // held until the console has ended
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      answer(*send, json::Value{{"bytes", 3}});
    });
    std::shared_ptr<ActionInFlight> sent;
    keys.on_read = [&](const KeyEvent& k) {
      if (k == KeyEvent::character('q')) sent = app_->action;
    };
    const std::vector<std::string> not_done = run_cycles(term, keys, *app_);
    daemon.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(send->request.kind, "session.send");
    if (answered) {
      EXPECT_TRUE(sent->wait_for(std::chrono::milliseconds(0))) << "ended before the send was answered";
      EXPECT_EQ(not_done, std::vector<std::string>{});
    } else {
      EXPECT_FALSE(sent->wait_for(std::chrono::milliseconds(0)));
      EXPECT_EQ(not_done, std::vector<std::string>{
                              "\"hi\" may not have been carried out: the console ended before the Vimo runtime answered."});
      ::close(send->fd);
    }
    app_->action.reset();
  }
  ::close(listener);
}

}  // namespace
}  // namespace vimo::cli::tui::app::testing
