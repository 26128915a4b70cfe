// The pieces of session handling that need no daemon: grid text, the output channel and the
// session environment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "heap.hpp"
#include "output_channel.hpp"
#include "screen_text.hpp"
#include "session_env.hpp"

namespace vimo::runtime::daemon {
namespace {

using core::grid::Cell;

std::vector<Cell> cells_of(std::u32string_view chars) {
  std::vector<Cell> out;
  for (char32_t c : chars) out.push_back(Cell{uint32_t(c)});
  return out;
}

TEST(GridTextLines, RunsOfColumnsWithTrailingWhiteSpaceRemoved) {
  struct Case {
    uint16_t cols;
    std::vector<Cell> cells;
    std::vector<std::string> lines;
  };
  // A cluster's characters come with the cells that name it.
  const uint32_t q_acute = core::grid::CLUSTER | 7;
  core::grid::ClusterChars clusters;
  clusters.add(q_acute, U"q\u0301");
  std::vector<Cell> invalid = cells_of(U"ab");
  invalid.insert(invalid.begin() + 1, Cell{0xD800});
  invalid.push_back(Cell{0x110000});
  const std::vector<Case> cases = {
      {0, cells_of(U"abc"), {}},
      {3, {}, {}},
      {3, cells_of(U"  a  b c"), {"  a", "  b", " c"}},           // leading blanks stay, the last run is short
      {3, cells_of(U"x\u3000 y\u00a0\t"), {"x", "y"}},            // Unicode white space at the end goes
      {4, cells_of(std::u32string_view(U"\u4e2d\0x\u00a0", 4)), {"\u4e2dx"}},  // a wide character's right half adds nothing
      {4, invalid, {"a b"}},                                   // no scalar value: a space
      {3, {Cell{q_acute}, Cell{0x1F468}, Cell{0}},
       {"q\u0301\U0001F468"}},                                  // a cluster gives all its characters
  };
  for (const auto& c : cases) EXPECT_EQ(grid_text_lines(c.cols, c.cells, clusters), c.lines);
}

// A session's screen is copied to the store at most once a period, whatever its reads: the
// first read of a changed screen in a period takes the copy, and the first after it takes the
// screen as it then is.
TEST(ScreenCopies, AtMostOneCopyPerSessionPerPeriod) {
  using std::chrono::milliseconds;
  struct Read {
    const char* session;
    milliseconds at;
    const char* text;
    bool copied;
  };
  const milliseconds period = std::chrono::duration_cast<milliseconds>(kScreenCopyPeriod);
  const std::vector<Read> reads = {
      {"a", milliseconds(0), "one", true},
      {"a", milliseconds(1), "two", false},  // changed, within the period
      {"b", milliseconds(1), "one", true},   // another session has a period of its own
      {"a", period - milliseconds(1), "three", false},
      {"a", period, "three", true},
      {"a", period + milliseconds(1), "four", false},
      {"a", 3 * period, "three", false},  // the screen stored last, unchanged
      {"a", 3 * period, "four", true},
  };
  ScreenReads screens;
  const auto start = std::chrono::steady_clock::now();
  for (const Read& r : reads) {
    SCOPED_TRACE(std::string(r.session) + " at " + std::to_string(r.at.count()) + " ms: " + r.text);
    const bool copied = screens.takes_copy(r.session, r.text, start + r.at);
    EXPECT_EQ(copied, r.copied);
    if (copied) screens.stored(r.session, r.text);
  }
}

TEST(OutputChannel, KeepsOrderClosesWithTheTapAndDropsWithoutReceiver) {
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  std::string chunk;
  {
    OutputChannel channel = make_output_channel();
    channel.tap("one");
    core::session::OutputTap copy = channel.tap;
    copy("two");
    channel.tap = nullptr;
    EXPECT_EQ(channel.receiver.receive(chunk, soon()), OutputQueue::Wait::Chunk);
    EXPECT_EQ(chunk, "one");
    EXPECT_EQ(channel.receiver.receive(chunk, soon()), OutputQueue::Wait::Chunk);
    EXPECT_EQ(chunk, "two");
    EXPECT_EQ(channel.receiver.receive(chunk, soon()), OutputQueue::Wait::TimedOut);  // a copy still sends
    copy = nullptr;
    EXPECT_EQ(channel.receiver.receive(chunk, soon()), OutputQueue::Wait::Closed);
  }
  {
    // A batch takes only what is already waiting, up to its limit, oldest first.
    OutputChannel channel = make_output_channel();
    for (const char* c : {"a", "b", "c"}) channel.tap(c);
    std::vector<std::string> batch{"stale"};
    EXPECT_EQ(channel.receiver.receive_batch(batch, 2, soon()), OutputQueue::Wait::Chunk);
    EXPECT_EQ(batch, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(channel.receiver.receive_batch(batch, 64, soon()), OutputQueue::Wait::Chunk);
    EXPECT_EQ(batch, (std::vector<std::string>{"c"}));
    channel.tap = nullptr;
    EXPECT_EQ(channel.receiver.receive_batch(batch, 64, soon()), OutputQueue::Wait::Closed);
  }
  OutputChannel channel = make_output_channel();
  auto tap = std::move(channel.tap);
  { OutputReceiver gone = std::move(channel.receiver); }
  tap("dropped");  // no receiver: silently nothing
}

// Output that outruns the recorder by the backlog limit holds the reader until the recorder
// takes some; nothing is dropped, and a recorder that goes away releases the reader.
TEST(OutputChannel, FullBacklogHoldsTheSenderUntilTaken) {
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  OutputChannel channel = make_output_channel(10);
  channel.tap("12345678");
  channel.tap("abcdefgh");  // 8 bytes queued, below the limit: taken at once
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    channel.tap("third");
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sent);
  std::vector<std::string> batch;
  EXPECT_EQ(channel.receiver.receive_batch(batch, 1, soon()), OutputQueue::Wait::Chunk);
  EXPECT_EQ(batch, (std::vector<std::string>{"12345678"}));
  reader.join();
  EXPECT_EQ(channel.receiver.receive_batch(batch, 64, soon()), OutputQueue::Wait::Chunk);
  EXPECT_EQ(batch, (std::vector<std::string>{"abcdefgh", "third"}));

  OutputChannel full = make_output_channel(4);
  full.tap("1234");
  std::thread held([&] { full.tap("dropped"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  { OutputReceiver gone = std::move(full.receiver); }
  held.join();
}

// Queues that share a budget hold their senders once all of them together reach it, whatever
// each holds; taking from any queue releases them, and so does a receiver that goes away.
TEST(OutputChannel, SharedBudgetHoldsEverySenderOnceTheTotalIsReached) {
  const auto budget = std::make_shared<OutputBudget>(10);
  OutputChannel first = make_output_channel(kOutputBacklogLimit, nullptr, budget);
  OutputChannel second = make_output_channel(kOutputBacklogLimit, nullptr, budget);
  first.tap("123456");
  second.tap("abcdef");  // 6 bytes counted: still below the total
  std::atomic<bool> sent{false};
  std::thread reader([&] {
    second.tap("held");
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sent);
  std::vector<std::string> batch;
  EXPECT_EQ(first.receiver.take_waiting(batch, 64), OutputQueue::Wait::Chunk);
  reader.join();
  EXPECT_EQ(second.receiver.take_waiting(batch, 64), OutputQueue::Wait::Chunk);
  EXPECT_EQ(batch, (std::vector<std::string>{"abcdef", "held"}));
  EXPECT_EQ(second.receiver.queue()->pushed_bytes(), 10u);

  first.tap("1234567890");
  std::thread held([&] { second.tap("dropped"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  { OutputReceiver gone = std::move(second.receiver); }
  held.join();
}

// The thread that receives from many queues sleeps on one wake-up: a chunk and the end of the
// output each signal it, the news is taken once however many chunks brought it, and taking
// what waits never waits.
TEST(OutputChannel, ChunksAndTheCloseSignalTheWakeup) {
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  const auto wakeup = std::make_shared<OutputWakeup>();
  OutputChannel channel = make_output_channel(kOutputBacklogLimit, wakeup);
  std::vector<std::string> batch;
  EXPECT_FALSE(wakeup->wait(soon()));
  EXPECT_EQ(channel.receiver.take_waiting(batch, 64), OutputQueue::Wait::TimedOut);
  channel.tap("a");
  channel.tap("b");
  EXPECT_TRUE(wakeup->wait(soon()));
  EXPECT_FALSE(wakeup->wait(soon()));
  EXPECT_EQ(channel.receiver.take_waiting(batch, 1), OutputQueue::Wait::Chunk);
  EXPECT_EQ(batch, (std::vector<std::string>{"a"}));
  EXPECT_EQ(channel.receiver.take_waiting(batch, 64), OutputQueue::Wait::Chunk);
  EXPECT_EQ(batch, (std::vector<std::string>{"b"}));

  std::thread sender([&] { channel.tap("c"); });
  EXPECT_TRUE(wakeup->wait(std::nullopt));
  sender.join();
  EXPECT_EQ(channel.receiver.take_waiting(batch, 64), OutputQueue::Wait::Chunk);
  channel.tap = nullptr;
  EXPECT_TRUE(wakeup->wait(soon()));
  EXPECT_EQ(channel.receiver.take_waiting(batch, 64), OutputQueue::Wait::Closed);
}

TEST(SessionEnvironment, TerminalThenIdentityThenPlanThenRequestPairs) {
  spawn::SpawnPlan plan;
  plan.kind = spawn::SessionKind::Raw;
  plan.project_root = "/p";
  plan.agent_name = "";
  plan.env = {{"VIMO_ENGINE", "mine"}, {"X", "1"}};
  const spawn::EnvPairs expected = {
      {"TERM", "xterm-256color"},
      {"VIMO_PROFILE", "prof"},       {"VIMO_RUNTIME_ID", "rid"}, {"VIMO_RUNTIME_SOCKET", "/s.sock"},
      {"VIMO_RUNTIME_SOCKET_PROFILE", "prof"},
      {"VIMO_SESSION_ID", "sid"},     {"VIMO_ENGINE", "raw"},     {"VIMO_PROJECT_ROOT", "/p"},
      {"VIMO_AGENT", ""},             {"VIMO_AGENT_NAME", ""},    {"VIMO_ENGINE", "mine"},
      {"X", "1"},
  };
  EXPECT_EQ(session_environment({"prof", "rid", "/s.sock", "sid"}, plan), expected);
}

// Threads that hand the heap back all at once, as the workers do, where malloc is glibc's and
// where it is a sanitizer's (whose build runs this too): there glibc's heap was never set up,
// and threads trimming it at once would set it up together.
TEST(Heap, ThreadsTrimAtOnceWhateverTheAllocator) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_FALSE(heap::is_glibcs());
#else
  EXPECT_TRUE(heap::is_glibcs());
#endif
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      heap::trim();
    });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vimo::runtime::daemon
