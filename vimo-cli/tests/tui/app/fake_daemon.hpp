#pragma once
// The console's suites against the recording fake daemon: a TuiApp whose client reaches
// build/tests/fake-vimod on a private socket, and the requests it logged.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/tui/app/app.hpp"
#include "vimo/tui/app/draw.hpp"
#include "vimo/tui/app/keys.hpp"
#include "vimo/tui/app/request.hpp"

namespace vimo::cli::tui::app::testing {

using namespace vimo::cli::tui::model;

namespace fs = std::filesystem;

inline fs::path tests_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Shows what came of the key actions until none is out (or only those let go, unless
// `let_go_too`), woken as the loop is when an answer comes. The bound only ends a test that
// would hang; it sits far from any wait.
inline void settle_answers(TuiApp& app, bool let_go_too = true) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    app.wakeup->clear();
    settle_pending(app);
    const bool out = app.action || (let_go_too && !app.let_go.empty());
    if (!out || std::chrono::steady_clock::now() >= give_up) return;
    pollfd p{app.wakeup->fd(), POLLIN, 0};
    ::poll(&p, 1, 1000);
  }
}

// A frame written whole, as the loop writes one before it reads the next key: keys then act on
// what it shows. Its lines. The layout cache is kept across frames, as the loop keeps its own.
inline std::vector<std::string> show_frame(TuiApp& app, uint16_t width = 120, uint16_t height = 40) {
  static DrawCache cache;
  toolkit::Buffer buf(toolkit::Rect{0, 0, width, height});
  toolkit::Frame frame(buf);
  draw(frame, app, cache);
  frame_written(app, cache.shown, false);
  return buf.lines();
}

// A key read after a frame showing the record as it is.
inline KeyOutcome key_after_frame(TuiApp& app, const toolkit::KeyEvent& key) {
  show_frame(app);
  return handle_key(app, key);
}

class FakeDaemonTest : public ::testing::Test {
 protected:
  FakeDaemonTest() : dir_("vtui") {
    for (const char* v : {"VIMO_STORAGE_ROOT", "VIMO_STORAGE_DEFAULT_ROOT", "VIMO_RUNTIME_SOCKET_DIR"}) env_.unset(v);
    // The socket variable serves the profile the environment names.
    env_.set("VIMO_PROFILE", "tester");
    env_.set("HOME", (dir_.path() / "home").string());
    env_.set("TMPDIR", dir_.path().string());
    env_.set("VIMO_RUNTIME_ROOT", (dir_.path() / "root").string());
    env_.set("VIMO_RUNTIME_SOCKET", socket().string());
  }

  fs::path socket() const { return dir_.path() / "s" / "fake.sock"; }
  fs::path log_path() const { return dir_.path() / "requests.log"; }

  // Starts the fake daemon with a script (a JSON object from kind to reply); "" for none.
  void start_daemon(const std::string& script) {
    std::vector<std::string> argv = {(tests_dir() / "fake-vimod").string(), "--socket", socket().string(), "--log",
                                     log_path().string()};
    if (!script.empty()) {
      std::ofstream(dir_.path() / "script.json") << script;
      argv.insert(argv.end(), {"--script", (dir_.path() / "script.json").string()});
    }
    daemon_ = std::make_unique<vimo::testing::BackgroundProcess>(argv);
    ASSERT_TRUE(daemon_->wait_for_line("vimod listening"));
  }
  void stop_daemon() { daemon_.reset(); }

  std::unique_ptr<TuiApp> make_app() {
    auto app = std::make_unique<TuiApp>("tester", runtime::client::RuntimeClient::create("tester"));
    app->wakeup = std::make_shared<Wakeup>();
    return app;
  }

  // Every logged request, one compact {"kind":...,"payload":...} per line; clears the log.
  std::vector<std::string> take_log() {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::error_code ec;
    fs::remove(log_path(), ec);
    return lines;
  }

  vimo::testing::TempDir dir_;
  vimo::testing::ScopedEnv env_;
  std::unique_ptr<vimo::testing::BackgroundProcess> daemon_;
};

}  // namespace vimo::cli::tui::app::testing
