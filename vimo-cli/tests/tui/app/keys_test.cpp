// Key bindings and the prompt line: state changes, and the requests keys send to a recording
// fake daemon.
#include <gtest/gtest.h>

#include <functional>

#include "tui/app/fake_daemon.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/app/keys.hpp"

namespace vimo::cli::tui::app::testing {

using namespace vimo::cli::tui::model;
namespace {

using toolkit::KeyCode;
using toolkit::KeyEvent;

KeyEvent ch(char32_t c, uint8_t mods = toolkit::NoModifiers) { return KeyEvent::character(c, mods); }
KeyEvent key(KeyCode c, uint8_t mods = toolkit::NoModifiers) { return KeyEvent::key(c, mods); }

TuiRow row(std::string target, std::string status, RowKind kind = RowKind::Pty) {
  TuiRow r;
  r.id = "session:" + target;
  r.title = "t-" + target;
  r.status = status;
  r.target = target;
  r.kind = kind;
  r.live = is_live_status(status) || (kind != RowKind::Pty && status == "drafting");
  return r;
}

class KeysTest : public FakeDaemonTest {
 protected:
  KeysTest() : app_(make_app()) { app_->now = [this] { return t0_; }; }

  // A key, and the answer of the action it started.
  KeyOutcome press(const KeyEvent& k) {
    const KeyOutcome out = key_after_frame(*app_, k);
    settle_answers(*app_);
    return out;
  }
  void type(std::string_view s) {
    for (char c : s) press(ch(static_cast<unsigned char>(c)));
  }
  bool stale() const { return app_->last_refresh == t0_ - kStaleBy; }

  Clock::time_point t0_ = Clock::now();
  std::unique_ptr<TuiApp> app_;
};

TEST_F(KeysTest, CharacterKeysInRuleOrder) {
  struct Case {
    std::string input;
    KeyEvent k;
    std::string after;
    KeyOutcome outcome;
    Page page;
  };
  const std::vector<Case> cases = {
      {"ab", ch('q'), "abq", KeyOutcome::Continue, Page::Board},
      {"", ch('q'), "", KeyOutcome::Quit, Page::Board},
      {"", ch('q', toolkit::Control), "", KeyOutcome::Quit, Page::Board},
      {"ab", ch('c', toolkit::Control), "ab", KeyOutcome::Quit, Page::Board},
      {"", ch('!'), "", KeyOutcome::Continue, Page::Work},
      {"", ch('&'), "", KeyOutcome::Continue, Page::Settings},
      {"", ch('1'), "1", KeyOutcome::Continue, Page::Board},
      {"", ch('3', toolkit::Shift), "", KeyOutcome::Continue, Page::Mux},
      // Typed text keeps the hot-key characters.
      {"echo ", ch('$'), "echo $", KeyOutcome::Continue, Page::Board},
      {"100", ch('%'), "100%", KeyOutcome::Continue, Page::Board},
      {"ab", ch('!'), "ab!", KeyOutcome::Continue, Page::Board},
      {"a", ch('&'), "a&", KeyOutcome::Continue, Page::Board},
      {"a", ch('@'), "a@", KeyOutcome::Continue, Page::Board},
      {"a", ch('#'), "a#", KeyOutcome::Continue, Page::Board},
      {"a", ch('^'), "a^", KeyOutcome::Continue, Page::Board},
      {"a", ch('3', toolkit::Shift), "a3", KeyOutcome::Continue, Page::Board},
      {"ab", ch('x', toolkit::Control), "ab", KeyOutcome::Continue, Page::Board},
      {"ab", ch('x', toolkit::Super), "ab", KeyOutcome::Continue, Page::Board},
      {"ab", ch('x', toolkit::Alt), "abx", KeyOutcome::Continue, Page::Board},
      {"ab", ch('X', toolkit::Shift), "abX", KeyOutcome::Continue, Page::Board},
      {"ab", ch(U'é'), "abé", KeyOutcome::Continue, Page::Board},
      {"", ch(' '), "", KeyOutcome::Continue, Page::Board},
      {"a", ch(' '), "a ", KeyOutcome::Continue, Page::Board},
      {"aé", key(KeyCode::Backspace), "a", KeyOutcome::Continue, Page::Board},
      // Backspace takes the character the prompt shows in one cell: with its marks, or a family.
      {"ae\u0301", key(KeyCode::Backspace), "a", KeyOutcome::Continue, Page::Board},
      {"a\U0001F468\u200D\U0001F469\u200D\U0001F467", key(KeyCode::Backspace), "a", KeyOutcome::Continue, Page::Board},
      {"a\n\u0301", key(KeyCode::Backspace), "a\n", KeyOutcome::Continue, Page::Board},
      {"a\n", key(KeyCode::Backspace), "a", KeyOutcome::Continue, Page::Board},
      {"", key(KeyCode::Backspace), "", KeyOutcome::Continue, Page::Board},
      // Alt with a control key never takes more than the last word.
      {"hello world", key(KeyCode::Backspace, toolkit::Alt), "hello ", KeyOutcome::Continue, Page::Board},
      {"echo a/b \t", key(KeyCode::Backspace, toolkit::Alt), "echo ", KeyOutcome::Continue, Page::Board},
      // Words end at Unicode white space, and a word of several-byte characters goes whole.
      {"ünï\u3000wörd\u00a0", key(KeyCode::Backspace, toolkit::Alt), "ünï\u3000", KeyOutcome::Continue, Page::Board},
      {"e\u0301 cafe\u0301", key(KeyCode::Backspace, toolkit::Alt), "e\u0301 ", KeyOutcome::Continue, Page::Board},
      {"", key(KeyCode::Backspace, toolkit::Alt), "", KeyOutcome::Continue, Page::Board},
      {"hello", key(KeyCode::Enter, toolkit::Alt), "hello", KeyOutcome::Continue, Page::Board},
      {"ab", key(KeyCode::Delete), "ab", KeyOutcome::Continue, Page::Board},
  };
  for (const Case& c : cases) {
    app_->page = Page::Board;
    app_->state.input = c.input;
    EXPECT_EQ(press(c.k), c.outcome) << c.input << " " << uint32_t(c.k.ch);
    EXPECT_EQ(app_->state.input, c.after) << c.input << " " << uint32_t(c.k.ch);
    EXPECT_EQ(app_->page, c.page) << c.input << " " << uint32_t(c.k.ch);
  }
}

TEST_F(KeysTest, ScrollingAndPages) {
  app_->scroll = 65530;
  press(key(KeyCode::PageDown));
  EXPECT_EQ(app_->scroll, 65535);
  EXPECT_FALSE(app_->follow);
  app_->scroll = 5;
  press(ch('u', toolkit::Control));
  EXPECT_EQ(app_->scroll, 0);
  press(ch('d', toolkit::Control));
  EXPECT_EQ(app_->scroll, 10);
  press(key(KeyCode::PageUp));
  EXPECT_EQ(app_->scroll, 0);
  app_->settings.follow_transcript = false;
  press(key(KeyCode::End));
  EXPECT_EQ(app_->scroll, 65535);
  EXPECT_TRUE(app_->follow);
  EXPECT_TRUE(app_->settings.follow_transcript);
  press(key(KeyCode::Home));
  EXPECT_EQ(app_->scroll, 0);
  EXPECT_FALSE(app_->follow);

  app_->page = Page::Settings;
  app_->scroll = 7;
  press(key(KeyCode::Tab));
  EXPECT_EQ(app_->page, Page::Work);
  EXPECT_EQ(app_->scroll, 0);
  press(key(KeyCode::BackTab, toolkit::Shift));
  EXPECT_EQ(app_->page, Page::Settings);
  press(ch('#'));
  EXPECT_EQ(app_->page, Page::Mux);
  EXPECT_TRUE(app_->follow);
  app_->scroll = 3;
  press(ch('#'));  // the current page: nothing changes
  EXPECT_EQ(app_->scroll, 3);
  press(key(KeyCode::Tab));
  EXPECT_EQ(app_->page, Page::Events);
  EXPECT_FALSE(app_->follow);
}

TEST_F(KeysTest, ListSelections) {
  app_->page = Page::Settings;
  press(key(KeyCode::Up));
  EXPECT_EQ(app_->settings_selected, 24u);
  press(key(KeyCode::Down));
  EXPECT_EQ(app_->settings_selected, 0u);
  app_->settings_selected = 30;
  press(key(KeyCode::Up));
  EXPECT_EQ(app_->settings_selected, 23u);

  app_->page = Page::Projects;
  press(key(KeyCode::Down));
  EXPECT_EQ(app_->project_selected, 0u);
  app_->projects = {{"p1", "a", "/a"}, {"p2", "b", "/b"}, {"p3", "c", "/c"}};
  press(key(KeyCode::Up));
  EXPECT_EQ(app_->project_selected, 2u);
  press(key(KeyCode::Down));
  EXPECT_EQ(app_->project_selected, 0u);

  app_->page = Page::Work;
  app_->state.rows = {row("s1", "running"), row("s2", "running")};
  app_->follow = false;
  press(key(KeyCode::Up));
  EXPECT_EQ(app_->state.selected, 0u);
  EXPECT_TRUE(app_->follow);
  press(key(KeyCode::Down));
  press(key(KeyCode::Down));
  EXPECT_EQ(app_->state.selected, 1u);
  app_->state.rows.clear();
  press(key(KeyCode::Down));
  EXPECT_EQ(app_->state.selected, 0u);
}

TEST_F(KeysTest, PaletteCompletesBeforeItRuns) {
  struct Case {
    std::vector<KeyEvent> keys;
    std::string input;
    std::string after;
  };
  const std::vector<Case> cases = {
      {{key(KeyCode::Enter)}, "/p", "/project "},
      {{key(KeyCode::Down), key(KeyCode::Enter)}, "/p", "/projects "},
      {{key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Enter)}, "/p", "/power "},
      {{key(KeyCode::Up), key(KeyCode::Enter)}, "/p", "/power "},
      {{key(KeyCode::BackTab), key(KeyCode::BackTab), key(KeyCode::Enter)}, "/p", "/projects "},
      {{key(KeyCode::Enter)}, "/sp echo important", "/spawn echo important"},
      {{key(KeyCode::Tab), key(KeyCode::Enter)}, "/sp echo important", "/spawn echo important"},
      {{key(KeyCode::Down), key(KeyCode::Enter)}, "  /p  use  x", "/projects  use  x"},
      {{key(KeyCode::Enter)}, "/di list", "/dispatch list"},
      {{key(KeyCode::Enter)}, "/stop", "/stop "},
      {{key(KeyCode::Enter)}, "  /sto", "/stop "},
  };
  for (const Case& c : cases) {
    app_->state.input = c.input;
    app_->completion_selected = 0;
    for (const KeyEvent& k : c.keys) press(k);
    EXPECT_EQ(app_->state.input, c.after) << c.input;
    EXPECT_EQ(app_->completion_selected, 0u) << c.input;
  }
  // Typing keeps the palette selection within the rows.
  app_->state.input = "/";
  app_->completion_selected = 16;
  type("h");
  EXPECT_EQ(app_->completion_selected, 1u);  // "/hard-kill", "/help"
  type("x");
  EXPECT_EQ(app_->completion_selected, 0u);
}

TEST_F(KeysTest, PromptsThatRunAtOnce) {
  app_->page = Page::Settings;
  app_->scroll = 9;
  app_->state.input = "/help";
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, std::string(kOperatorHelp));
  EXPECT_EQ(app_->state.input, "");
  EXPECT_TRUE(stale());
  // The help is a report of several lines, but the page does not change for it.
  EXPECT_EQ(app_->page, Page::Settings);
  EXPECT_EQ(app_->scroll, 9);

  for (const char* unknown : {"/bootstrapx", "/Stop", "/zz now"}) {
    app_->state.input = unknown;
    press(key(KeyCode::Enter));
    EXPECT_EQ(app_->state.status, "Unknown command. Type / to open autocomplete or /help for commands.") << unknown;
    EXPECT_EQ(app_->state.input, "");
  }

  app_->last_refresh = t0_;
  app_->state.status = "kept";
  app_->state.input = "   ";
  press(key(KeyCode::Enter));
  EXPECT_TRUE(stale());
  EXPECT_EQ(app_->state.status, "kept");

  app_->state.input = "draft";
  app_->completion_selected = 2;
  press(key(KeyCode::Esc));
  EXPECT_EQ(app_->state.input, "");
  EXPECT_EQ(app_->state.status, std::nullopt);
  EXPECT_EQ(app_->completion_selected, 0u);
}

TEST_F(KeysTest, EnterSendsToTheSelectedRow) {
  start_daemon(R"({"session.send": [{"data": {"session_id": "s1", "bytes": 6}},
                                    {"error": {"code": "runtime_error", "message": "session s1 is not live"}}],
                   "workflow.accept": {"data": {"run": {}}}})");
  app_->state.rows = {row("s1", "running"), row("s2", "exited"), row("run-e", "drafting", RowKind::Eternal),
                      row("run-d", "drafting", RowKind::Dispatch)};
  type("hello");
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, "Sent.");
  EXPECT_EQ(app_->state.input, "");
  EXPECT_TRUE(stale());

  type("  again ");  // a space on an empty prompt is no text
  EXPECT_EQ(app_->state.input, "again ");
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, "server error [runtime_error]: session s1 is not live");
  EXPECT_EQ(app_->state.input, "again ");

  app_->state.input = "late";
  app_->state.selected = 1;
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, "Selected row cannot receive a prompt.");
  EXPECT_EQ(app_->state.input, "late");

  app_->state.selected = 2;
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, "Eternal accepted.");
  app_->state.selected = 3;
  type("go");
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, "Dispatch accepted.");

  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            R"({"kind":"session.send","payload":{"enter":true,"message":"hello","target":"s1"}})",
                            R"({"kind":"session.send","payload":{"enter":true,"message":"again","target":"s1"}})",
                            R"({"kind":"workflow.accept","payload":{"note":"late","run_id":"run-e"}})",
                            R"({"kind":"workflow.accept","payload":{"note":"go","run_id":"run-d"}})",
                        }));
}

TEST_F(KeysTest, TextTypedForARowThatIsGoneIsNotSent) {
  start_daemon(R"({"session.send": {"data": {"session_id": "s1", "bytes": 3}}})");
  for (const std::string typed : {"hi", "/stop "}) {
    SCOPED_TRACE(typed);
    app_->state.rows = {row("s1", "running"), row("s3", "running")};
    app_->state.selected = 1;
    app_->state.typed_for.reset();
    app_->state.input.clear();
    type(typed);
    // Another client deletes s3: the next list moves the selection to s1.
    rebuild_rows(app_->state, Reply::of(json::parse(R"({"sessions": [{"id": "s1", "status": "running"}]})")),
                 Reply::of(json::Value()), Reply::of(json::Value()));
    ASSERT_EQ(app_->state.selected, 0u);
    press(key(KeyCode::Enter));
    EXPECT_EQ(app_->state.status, "t-s3 is gone; nothing was sent");
    EXPECT_EQ(app_->state.input, typed);
  }
  EXPECT_EQ(take_log(), std::vector<std::string>{});
  // Choosing a row with the arrows sends the text there.
  press(key(KeyCode::Esc));
  type("hi");
  rebuild_rows(app_->state, Reply::of(json::parse(R"({"sessions": []})")), Reply::of(json::Value()), Reply::of(json::Value()));
  app_->state.rows = {row("s1", "running")};
  press(key(KeyCode::Up));
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, "Sent.");
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            R"({"kind":"session.send","payload":{"enter":true,"message":"hi","target":"s1"}})",
                        }));
}

TEST_F(KeysTest, DeleteAndActivateProject) {
  start_daemon(R"({"session.delete": {"data": {"session_id": "s1", "deleted": true}},
                   "project.use": {"data": {"active": {"root": "/p/b"}}},
                   "project.status": {"data": {"active": {"id": "p2", "name": "b", "root": "/p/b"},
                       "projects": [{"id": "p1", "name": "a", "root": "/p/a"}, {"id": "p2", "name": "b", "root": "/p/b"}]}}})");
  press(ch('X', toolkit::Shift));
  EXPECT_EQ(app_->state.status, "No selected task or session.");
  TuiRow task = row("t", "running", RowKind::Todo);
  task.target.reset();
  app_->state.rows = {task};
  press(ch('X', toolkit::Shift));
  EXPECT_EQ(app_->state.status, "Selected item cannot be deleted from the runtime.");
  app_->state.rows = {row("s1", "exited")};
  press(ch('X', toolkit::Shift));
  EXPECT_EQ(status_line(*app_), "Delete t-s1? Enter deletes it; any other key keeps it.");
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, "Deleted selected session.");

  app_->page = Page::Projects;
  press(ch(' '));
  EXPECT_EQ(app_->state.status, "No selected project.");
  app_->projects = {{"p1", "a", "/p/a"}, {"p2", "b", "/p/b"}};
  app_->project_selected = 1;
  app_->last_refresh = t0_;
  press(ch(' '));
  EXPECT_EQ(app_->state.status, "Active project: /p/b");
  EXPECT_EQ(app_->active_project_root, "/p/b");
  EXPECT_TRUE(stale());
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            R"({"kind":"session.delete","payload":{"hard":true,"target":"s1"}})",
                            R"({"kind":"project.use","payload":{"target":"p2"}})",
                            R"({"kind":"project.status","payload":{}})",
                        }));
}

TEST_F(KeysTest, TheDeleteQuestionTakesItsKeys) {
  app_->state.rows = {row("s1", "running")};
  press(ch('X', toolkit::Shift));
  ASSERT_TRUE(app_->question);
  struct Case {
    KeyEvent k;
    KeyAction::Kind kind;
  };
  const std::vector<Case> cases = {
      {key(KeyCode::Enter), KeyAction::Kind::ConfirmDelete},
      {ch('X', toolkit::Shift), KeyAction::Kind::CancelDelete},
      {ch('L'), KeyAction::Kind::CancelDelete},
      {ch('q'), KeyAction::Kind::CancelDelete},
      {ch('!'), KeyAction::Kind::CancelDelete},
      {key(KeyCode::Esc), KeyAction::Kind::CancelDelete},
      {key(KeyCode::Down), KeyAction::Kind::CancelDelete},
      {key(KeyCode::Delete), KeyAction::Kind::CancelDelete},
      {ch('c', toolkit::Control), KeyAction::Kind::Quit},
  };
  for (const Case& c : cases) EXPECT_EQ(action_for_key(*app_, c.k).kind, c.kind) << static_cast<int>(c.k.code) << " " << uint32_t(c.k.ch);
  // Once its time is over the question takes no key: Enter is Enter again.
  t0_ += kDeleteConfirmWindow;
  EXPECT_EQ(action_for_key(*app_, key(KeyCode::Enter)).kind, KeyAction::Kind::Submit);
}

TEST_F(KeysTest, OnlyEnterAfterTheQuestionDeletes) {
  start_daemon(R"({"session.delete": {"data": {"session_id": "s1", "deleted": true}}})");
  const std::string asked = "Delete t-s1? Enter deletes it; any other key keeps it.";
  // Each case: what is done after "X", and whether a delete of s1 was sent. The prompt is empty
  // at the end unless the case types into it; a key other than Enter says the session was kept.
  struct Case {
    std::string name;
    std::function<void()> after;
    bool deletes;
    std::string input;
    std::optional<std::string> status;
  };
  const std::string kept = "t-s1 was kept.";
  const std::vector<Case> cases = {
      {"Enter", [this] { press(key(KeyCode::Enter)); }, true, "", "Deleted selected session."},
      {"Enter after four seconds", [this] { t0_ += std::chrono::seconds(4); press(key(KeyCode::Enter)); }, true, "",
       "Deleted selected session."},
      {"Enter once the rows moved", [this] {
         app_->state.rows = {row("s2", "running"), row("s1", "running")};
         press(key(KeyCode::Enter));
       }, true, "", "Deleted selected session."},
      {"Enter after six seconds", [this] {
         t0_ += std::chrono::seconds(6);
         settle_pending(*app_);
         EXPECT_EQ(app_->state.status, std::nullopt) << "the question stays after its time";
         press(key(KeyCode::Enter));
       }, false, "", std::nullopt},
      {"typing XL", [this] { type("XL"); }, false, "L", kept},
      {"Esc, then Enter", [this] { press(key(KeyCode::Esc)); press(key(KeyCode::Enter)); }, false, "", kept},
      {"a page key, then Enter", [this] { press(ch('!')); press(key(KeyCode::Enter)); }, false, "", kept},
      {"Down", [this] { press(key(KeyCode::Down)); }, false, "", kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->state.rows = {row("s1", "running"), row("s2", "running")};
    app_->state.selected = 0;
    app_->state.input.clear();
    app_->state.status.reset();
    press(ch('X', toolkit::Shift));
    EXPECT_EQ(status_line(*app_), asked);
    c.after();
    const std::vector<std::string> sent = take_log();
    if (c.deletes) {
      EXPECT_EQ(sent, (std::vector<std::string>{R"({"kind":"session.delete","payload":{"hard":true,"target":"s1"}})"}));
    } else {
      EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const std::string& l) { return l.find("session.delete") != std::string::npos; }));
    }
    EXPECT_EQ(app_->state.status, c.status);
    EXPECT_EQ(app_->state.input, c.input);
  }
}

// Every key that changes the page acts only on an empty prompt, on every page: typed text is
// never carried to another page, where Enter would make it that page's action.
TEST_F(KeysTest, PageKeysActOnlyOnAnEmptyPrompt) {
  struct PageKey {
    KeyEvent k;
    std::string typed_as;  // what it adds to typed text
  };
  std::vector<PageKey> keys = {{key(KeyCode::Tab), ""}, {key(KeyCode::BackTab, toolkit::Shift), ""}};
  for (char32_t c : std::u32string(U"!@#$%^&")) keys.push_back({ch(c), std::string(1, char(c))});
  for (char32_t c = U'1'; c <= U'7'; ++c) keys.push_back({ch(c, toolkit::Shift), std::string(1, char(c))});
  for (size_t p = 0; p < kPageCount; ++p) {
    for (const PageKey& pk : keys) {
      SCOPED_TRACE(std::string(page_label(page_at(p))) + " key " + std::to_string(uint32_t(pk.k.code)) + "/" +
                   std::to_string(uint32_t(pk.k.ch)));
      app_->page = page_at(p);
      app_->state.input.clear();
      type("touch typed-for-sink");
      press(pk.k);
      EXPECT_EQ(app_->page, page_at(p));
      EXPECT_EQ(app_->state.input, "touch typed-for-sink" + pk.typed_as);
      // On an empty prompt the same key changes the page.
      app_->state.input.clear();
      app_->typed_on.reset();
      press(pk.k);
      const bool stays = pk.k.code == KeyCode::Char && page_for_key(pk.k) == page_at(p);
      EXPECT_EQ(app_->page != page_at(p), !stays);
    }
  }
}

// The text typed for "sink" goes to "sink" however often Tab is pressed; it never becomes a
// project's new session.
TEST_F(KeysTest, EnterRunsTextOnlyAsTheActionOfItsPage) {
  start_daemon(R"({"session.send": {"data": {"session_id": "sink", "bytes": 21}}})");
  app_->state.rows = {row("sink", "running")};
  app_->projects = {{"p1", "app", "/p/app"}};
  type("touch typed-for-sink");
  for (int i = 0; i < 5; ++i) press(key(KeyCode::Tab));
  EXPECT_EQ(app_->page, Page::Work);
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, "Sent.");
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            R"({"kind":"session.send","payload":{"enter":true,"message":"touch typed-for-sink","target":"sink"}})",
                        }));
  // Text typed on Projects that comes back to the prompt on another page (a refused action
  // gives it back) is not sent there, nor is text typed for a session run on Projects.
  for (const Page typed_on : {Page::Projects, Page::Work}) {
    SCOPED_TRACE(page_label(typed_on));
    app_->page = typed_on;
    type("touch typed-for-sink");
    app_->page = typed_on == Page::Projects ? Page::Mux : Page::Projects;
    press(key(KeyCode::Enter));
    EXPECT_EQ(app_->state.status, "This text was typed on " + std::string(page_label(typed_on)) +
                                      "; Enter runs it only there. Esc clears it.");
    EXPECT_EQ(app_->state.input, "touch typed-for-sink");
    press(key(KeyCode::Esc));
  }
  EXPECT_EQ(take_log(), std::vector<std::string>{});
}

// Up and Down move only what the screen draws. Where no session list is shown (Settings,
// Events, Use, Projects) or a report covers it, text typed with "sink" selected stays for "sink"
// however the arrows are pressed, before typing and after, and Enter sends it nowhere; a report
// scrolls instead, and a covered list keeps its setting and its project.
TEST_F(KeysTest, UpAndDownNeverRetargetTextWhereNoRowsAreShown) {
  start_daemon(R"({"session.send": {"data": {"session_id": "sink", "bytes": 14}}})");
  struct Case {
    const char* name;
    Page page;
    bool report;
  };
  const std::vector<Case> cases = {
      {"Settings", Page::Settings, false},
      {"Events", Page::Events, false},
      {"Use", Page::Use, false},
      {"Projects", Page::Projects, false},
      {"Work under a report", Page::Work, true},
      {"Mux under a report", Page::Mux, true},
      {"Settings under a report", Page::Settings, true},
      {"Projects under a report", Page::Projects, true},
  };
  app_->projects = {{"p1", "a", "/p/a"}, {"p2", "b", "/p/b"}, {"p3", "c", "/p/c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->page = c.page;
    app_->state.rows = {row("sink", "running"), row("zz-other", "running")};
    app_->state.selected = 0;
    app_->report = c.report ? std::optional<std::string>("Result\nline 1\nline 2\nline 3") : std::nullopt;
    app_->report_scroll = 0;
    press(key(KeyCode::Down));
    if (c.report) {
      for (const KeyEvent& k : {ch(' '), key(KeyCode::Left), key(KeyCode::Right)})
        EXPECT_EQ(action_for_key(*app_, k).kind, KeyAction::Kind::None);
    }
    type("meant-for-sink");
    const size_t project = app_->project_selected;
    const size_t setting = app_->settings_selected;
    for (const KeyCode k : {KeyCode::Down, KeyCode::Up, KeyCode::Down}) press(key(k));
    EXPECT_EQ(app_->state.selected, 0u);
    EXPECT_EQ(app_->state.typed_for, app_->state.selected_row());
    EXPECT_EQ(app_->project_selected, project);
    EXPECT_EQ(app_->settings_selected, setting);
    EXPECT_EQ(app_->report_scroll, c.report ? 2 : 0);
    if (c.page == Page::Projects) {
      // Text typed there starts a session in the selected project, which stayed.
      press(key(KeyCode::Esc));
      press(key(KeyCode::Esc));
      continue;
    }
    // None of these shows the row: Enter sends the text nowhere and says so; it stays.
    press(key(KeyCode::Enter));
    EXPECT_EQ(app_->state.status, kNothingShownToActOn);
    EXPECT_EQ(app_->state.input, "meant-for-sink");
    press(key(KeyCode::Esc));
    press(key(KeyCode::Esc));
  }
  EXPECT_EQ(take_log(), std::vector<std::string>{});

  // Under the Runtime pane the rows are gone for a while: an arrow there keeps the row the text
  // was typed for, so once "sink" is found deleted the text is not sent to the row after it.
  app_->page = Page::Work;
  app_->state.rows = {row("sink", "running"), row("zz-other", "running")};
  app_->state.selected = 0;
  type("meant-for-sink");
  rebuild_rows(app_->state, Reply::failed("connection refused"), Reply::of(json::Value()), Reply::of(json::Value()));
  press(key(KeyCode::Down));
  rebuild_rows(app_->state, Reply::of(json::parse(R"({"sessions": [{"id": "zz-other", "status": "running"}]})")),
               Reply::of(json::Value()), Reply::of(json::Value()));
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, "t-sink is gone; nothing was sent");
  EXPECT_EQ(take_log(), std::vector<std::string>{});
}

// A paste goes into the prompt whole, line breaks kept, for the row selected when it came, and
// one Enter sends it; a paste answers the delete question as any key but Enter does.
TEST_F(KeysTest, APasteIsTextOfThePrompt) {
  start_daemon(R"({"session.send": {"data": {"session_id": "s1", "bytes": 30}}})");
  app_->state.rows = {row("s1", "running"), row("s2", "running")};
  press(KeyEvent::paste("first line\n!q X\nthird line"));
  EXPECT_EQ(app_->state.input, "first line\n!q X\nthird line");
  EXPECT_EQ(app_->page, Page::Work);
  press(key(KeyCode::Enter));
  EXPECT_EQ(app_->state.status, "Sent.");
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            R"({"kind":"session.send","payload":{"enter":true,"message":"first line\n!q X\nthird line","target":"s1"}})",
                        }));
  press(ch('X', toolkit::Shift));
  press(KeyEvent::paste("/help"));
  EXPECT_EQ(app_->state.status, "t-s1 was kept.");
  EXPECT_EQ(app_->state.input, "/help");
  EXPECT_EQ(take_log(), std::vector<std::string>{});
}

// A question is asked only by a frame written with all of it: a title with a line break or of
// 150 characters is cut on the row (marks for its breaks, an ellipsis) so the question stays
// whole; a window that cannot show it (3 rows, 40 columns) leaves it unasked, and Enter then
// keeps the session.
TEST_F(KeysTest, TheDeleteQuestionIsAskedOnlyByAFrameHoldingAllOfIt) {
  start_daemon(R"({"session.delete": {"data": {"session_id": "s1", "deleted": true}}})");
  const std::string tail = "? Enter deletes it; any other key keeps it.";
  const std::string long_title(150, 't');
  struct Case {
    const char* name;
    std::string title;
    uint16_t width, height;
    std::string status_row;  // "" where the frame cannot ask it
  };
  const std::vector<Case> cases = {
      {"a title with a line break", "line1\nline2", 120, 40, "Delete line1\u21b5line2" + tail},
      {"a title of 150 characters", long_title, 120, 40, "Delete " + std::string(120 - 51, 't') + "\u2026" + tail},
      {"a window of 3 rows", "one", 100, 3, ""},
      {"a window of 40 columns", "one", 40, 40, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiRow r = row("s1", "running");
    r.title = c.title;
    app_->state.rows = {r};
    handle_key(*app_, ch('X', toolkit::Shift));
    const std::vector<std::string> lines = show_frame(*app_, c.width, c.height);
    handle_key(*app_, key(KeyCode::Enter));
    settle_answers(*app_);
    const std::vector<std::string> sent = take_log();
    if (c.status_row.empty()) {
      EXPECT_EQ(sent, std::vector<std::string>{});
      EXPECT_EQ(app_->state.status, c.title + " was kept: the window is too small to show the question whole.");
    } else {
      EXPECT_EQ(vimo::text::trim_end(lines.back()), c.status_row);
      EXPECT_EQ(sent, (std::vector<std::string>{R"({"kind":"session.delete","payload":{"hard":true,"target":"s1"}})"}));
    }
  }
  // What the status then says of such a title is shown on its one row, all of it.
  TuiRow r = row("s1", "running");
  r.title = "line1\nline2";
  app_->state.rows = {r};
  handle_key(*app_, ch('X', toolkit::Shift));
  show_frame(*app_, 120, 40);
  handle_key(*app_, key(KeyCode::Esc));
  EXPECT_EQ(vimo::text::trim_end(show_frame(*app_, 120, 40).back()), "line1\u21b5line2 was kept.");
}

// Enter sends typed text only to a row the screen shows as chosen. Pages that draw no rows, the
// Result pane over a page, a window too small for the console, a Board whose card of the row is
// in a lane not drawn, and a run that has no card say so and send nothing; the text stays.
TEST_F(KeysTest, EnterSendsOnlyToARowTheScreenShows) {
  start_daemon(R"({"session.send": {"data": {"session_id": "s1", "bytes": 2}},
                   "workflow.accept": {"data": {"run_id": "r1"}}})");
  auto lanes_with_card_in = [](size_t lane) {
    std::vector<BoardLane> lanes;
    for (size_t i = 0; i < 7; ++i) lanes.push_back(BoardLane{std::to_string(i), "lane " + std::to_string(i), {}});
    lanes[lane].cards.push_back(BoardCard{"s1", "t-s1", "running"});
    return lanes;
  };
  struct Case {
    const char* name;
    Page page;
    std::function<void()> setup;
    uint16_t height;
    bool sends;
  };
  const std::vector<Case> cases = {
      {"Work", Page::Work, [] {}, 40, true},
      {"Mux", Page::Mux, [] {}, 40, true},
      {"Settings", Page::Settings, [] {}, 40, false},
      {"Events", Page::Events, [] {}, 40, false},
      {"Use", Page::Use, [] {}, 40, false},
      {"the Result pane", Page::Work, [this] { app_->report = "first\nsecond"; }, 40, false},
      {"a window of 3 rows", Page::Work, [] {}, 3, false},
      {"the Board, its card drawn", Page::Board, [&] { app_->board_lanes = lanes_with_card_in(0); }, 40, true},
      {"the Board, its card in lane 7 of 6 shown", Page::Board, [&] { app_->board_lanes = lanes_with_card_in(6); }, 40,
       false},
      {"the Board, a dispatch run with no card", Page::Board, [&] {
         app_->board_lanes = lanes_with_card_in(0);
         app_->state.rows = {row("r1", "drafting", RowKind::Dispatch), row("s1", "running")};
       }, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->state.rows = {row("s1", "running")};
    app_->state.selected = 0;
    app_->report.reset();
    app_->board_lanes.clear();
    app_->page = c.page;
    c.setup();
    type("hi");
    show_frame(*app_, 120, c.height);
    handle_key(*app_, key(KeyCode::Enter));
    settle_answers(*app_);
    const std::vector<std::string> sent = take_log();
    if (c.sends) {
      EXPECT_EQ(sent, (std::vector<std::string>{
                          R"({"kind":"session.send","payload":{"enter":true,"message":"hi","target":"s1"}})"}));
      EXPECT_EQ(app_->state.status, "Sent.");
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{});
      EXPECT_EQ(app_->state.status, kNothingShownToActOn);
      EXPECT_EQ(app_->state.input, "hi");
    }
    app_->state.input.clear();
  }
}

}  // namespace
}  // namespace vimo::cli::tui::app::testing
