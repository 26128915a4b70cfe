// The reload and the event loop against the recording fake daemon: the requests of a reload
// in their order, how often the idle loop reloads, the Runtime pane while the session list
// fails, and quitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "fake_daemon.hpp"
#include "vimo/tui/app/draw.hpp"
#include "vimo/tui/app/loop.hpp"
#include "vimo/tui/app/reload.hpp"

namespace vimo::cli::tui::testing {
namespace {

using toolkit::KeyEvent;

// Keys on a simulated clock: each empty poll moves the clock on by its time-out; once the
// script is used up, Ctrl+C.
class ScriptedKeys : public KeySource {
 public:
  struct Step {
    size_t idle_polls = 0;
    std::optional<KeyEvent> key;
  };
  ScriptedKeys(Clock::time_point& now, std::deque<Step> steps) : now_(now), steps_(std::move(steps)) {}

  bool poll(std::chrono::milliseconds timeout) override {
    ++polls;
    if (!steps_.empty() && steps_.front().idle_polls > 0) {
      --steps_.front().idle_polls;
      now_ += timeout;
      return false;
    }
    return true;
  }
  KeyEvent read() override {
    if (steps_.empty()) return KeyEvent::character('c', toolkit::Control);
    const Step s = steps_.front();
    steps_.pop_front();
    return s.key ? *s.key : read();
  }
  size_t polls = 0;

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
    "transcript.tail": {"data": {"chunks": [{"stream": "stdout", "chunk": "hello\n"}]}},
    "events.list": {"data": {"events": []}},
    "kanban.snapshot": {"data": {"columns": [{"key": "todo"}], "cards": []}},
    "project.status": {"data": {"active": null, "projects": [{"id": "p1", "name": "app", "root": "/p/app"}]}}})");
  load_settings(*app_);
  reload(*app_);
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            R"({"kind":"settings.get","payload":{}})",
                            R"({"kind":"session.list","payload":{}})",
                            R"({"kind":"workflow.list","payload":{"kind":"dispatch"}})",
                            R"({"kind":"workflow.list","payload":{"kind":"eternal"}})",
                            R"({"kind":"transcript.tail","payload":{"limit":500,"target":"s1-0123456789"}})",
                            R"({"kind":"events.list","payload":{"limit":80}})",
                            R"({"kind":"kanban.snapshot","payload":{}})",
                            R"({"kind":"runtime.status","payload":{}})",
                            R"({"kind":"project.status","payload":{}})",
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
  EXPECT_EQ(log.size(), 3u * 8);

  // Sending a prompt marks the data stale: the next cycle reloads without waiting.
  ScriptedKeys typed(now_, {{0, KeyEvent::character('h')}, {0, KeyEvent::character('i')},
                            {0, KeyEvent::key(toolkit::KeyCode::Enter)}, {1, std::nullopt}});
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
  EXPECT_EQ(take_log().size(), 8u);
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

}  // namespace
}  // namespace vimo::cli::tui::testing
