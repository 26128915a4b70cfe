// The store's one writer: output keeps its share of the writer while requests write as fast as
// they can, and final records the store still refuses when the daemon exits are kept beside
// it and stored first by the next daemon.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "held_records.hpp"
#include "log_checkpoints.hpp"
#include "sessions/sessions_test_support.hpp"
#include "vimo/runtime/db/sqlite.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The store the searches read: chunks of one letter, searched for that letter many times over
// and then another, so that each search takes seconds.
constexpr size_t kSlowSearchChunks = 600;
constexpr size_t kSlowSearchDepth = 300;
// How long the searches go on once the log has passed its restart length, and the most the
// burst may take to get it there on a loaded machine.
constexpr auto kSearchedAfterRestart = std::chrono::seconds(4);
constexpr auto kBurstCap = std::chrono::seconds(240);

class WriterTest : public SessionsTest {
 protected:
  fs::path profile_dir() const { return db_path().parent_path(); }
  fs::path spool() const { return held_records_file(profile_dir()); }

  // A request whose reply waits for the writer's turn, which waits out the store's busy
  // time-out while the store is held: past the client library's bound on a loaded machine.
  json::Value call_waiting(const std::string& kind, json::Value payload) {
    const FrameRead reply =
        raw_request(socket_path(), protocol::encode_request({"req", 1, kind, std::move(payload)}), deadline_in(120s));
    if (!reply.body) return json::Value("no reply");
    const protocol::RuntimeResponse response = protocol::decode_response(*reply.body);
    return response.ok && response.data ? *response.data : json::Value(response.error ? response.error->message : "");
  }
  json::Value send_waiting(const std::string& id, const std::string& text) {
    return call_waiting("session.send", {{"enter", false}, {"message", text}, {"target", id}});
  }

  std::vector<std::string> typed(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& c : chunks(id))
      if (c.stream == "stdin") out.push_back(c.chunk);
    return out;
  }

};

// A backlog of output waits in its session's queue while six clients send to that session as fast
// as they can. Each client has one send in flight at most, and a turn of the writer runs only the
// writes queued at its start and before the session's batch, so between two chunks of the backlog
// at most two sends per client are stored, however fast they come: counted by the row ids the
// "stdin" and "stdout" chunks share, not by the clock. A writer that served the requests first
// would store the sends alone for as long as they kept coming.
TEST_F(WriterTest, OutputWaitingIsStoredEveryTurnWhileClientsSendAsFastAsTheyCan) {
  // Each send's write made slower than the clients hand the next ones over, so that the sends
  // queued never run out however loaded the machine: a writer without turns never gets to the
  // output while they come.
  vimod_program_ = vimo::testing::tests_dir() / "vimod-with-faults";
  start_ready({"--profile", kProfile}, {{"VIMO_TEST_REQUEST_WRITE_PAUSE_MS", "5"}});
  const fs::path go = root_ / "go";
  const fs::path printed = root_ / "printed";
  // Far more than the terminal holds, so that nearly all of it is in the queue once it is all
  // written; little enough that with every send it meets with turns the log stays short of the
  // length at which it starts afresh (which holds the output for a moment). The sends' bytes
  // wait unread in the terminal until it is written.
  constexpr size_t kBacklog = size_t(1) << 20;
  constexpr size_t kUnread = size_t(128) << 10;  // what the terminal may still hold of it
  const std::string printer = spawn_shell("stty raw -echo; echo ready; while [ ! -e '" + go.string() +
                                          "' ]; do sleep 0.01; done; head -c " + std::to_string(kBacklog) +
                                          " /dev/zero | tr '\\0' x; touch '" + printed.string() + "'; exec cat > /dev/null")["id"];
  ASSERT_TRUE(stdout_contains(printer, "ready"));
  const std::string ready = stdout_text(printer);
  auto conn = db::sqlite::Connection::open(db_path().string(), SQLITE_OPEN_READONLY);
  const int64_t ready_id = [&] {
    auto stmt = conn.prepare("SELECT MAX(id) FROM transcript_chunks");
    stmt.step();
    return stmt.int64(0);
  }();

  constexpr int kClients = 6;
  // Far past what the backlog meets with turns (a few per batch), a stop for a writer without.
  constexpr size_t kSendCap = 2000;
  std::atomic<bool> flood{false};
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::mutex failed_mutex;
  std::vector<std::string> failed;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (!flood) std::this_thread::sleep_for(1ms);
      while (!stop && sent < kSendCap) {
        const json::Value reply = send_waiting(printer, "x");
        if (reply == json::Value({{"bytes", 1}, {"session_id", printer}})) {
          ++sent;
        } else {
          const std::lock_guard lock(failed_mutex);
          failed.push_back(json::compact(reply));
          return;
        }
      }
    });
  }

  // The backlog is read into the queue while the store is held, then the sends begin with it.
  hold_store();
  std::ofstream(go).close();
  const bool all_printed = eventually([&] { return fs::exists(printed); }, 60000ms);
  release_store();
  flood = true;
  const auto stored_bytes = [&] {
    auto stmt = conn.prepare(
        "SELECT COALESCE(SUM(length(chunk)), 0) FROM transcript_chunks WHERE session_id = ?1 AND stream = 'stdout'");
    stmt.bind_text(1, printer);
    stmt.step();
    return size_t(stmt.int64(0));
  };
  // Only capped: the clients stop at their own cap when the output never comes.
  const bool backlog_stored =
      eventually([&] { return stored_bytes() >= ready.size() + kBacklog || sent >= kSendCap; }, 60000ms);
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(all_printed) << "the backlog was not written within 60 s";
  ASSERT_TRUE(backlog_stored) << "the backlog was not stored within 60 s (" << sent.load() << " sends)";
  EXPECT_EQ(failed, std::vector<std::string>{}) << "sends that failed";

  // In the order of storing, the sends stored before each chunk of the backlog since the one
  // before it, while more of it was waiting.
  auto stmt = conn.prepare("SELECT stream, length(chunk) FROM transcript_chunks "
                           "WHERE session_id = ?1 AND id > ?2 ORDER BY id");
  stmt.bind_text(1, printer).bind_int(2, ready_id);
  constexpr size_t kTurnAtMost = 2 * kClients;
  size_t backlog_read = 0;
  size_t sends_since = 0;
  size_t most_since = 0;
  size_t most_at = 0;
  size_t sends_met = 0;
  size_t chunks_met = 0;
  while (stmt.step() && backlog_read + kUnread < kBacklog) {
    if (stmt.text(0) == "stdin") {
      ++sends_since;
      continue;
    }
    backlog_read += size_t(stmt.int64(1));
    ++chunks_met;
    sends_met += sends_since;
    if (sends_since > most_since) {
      most_since = sends_since;
      most_at = chunks_met;
    }
    sends_since = 0;
  }
  EXPECT_LE(most_since, kTurnAtMost) << "sends stored between two of the backlog's chunks (before chunk " << most_at
                                     << " of " << chunks_met << ", " << sent.load() << " sends in all)";
  EXPECT_GE(sends_met, size_t(kClients)) << "the sends came while the backlog was stored (" << chunks_met << " chunks)";
}

// Two clients searching a store over and over, each search reading for seconds, so that a
// read is always under way, while a session prints enough for the log to pass the length at
// which it starts afresh (not its full length): the long reads must end before it can, and the
// writer never waits for them: output is stored while each search is under way, counted by the
// chunks stored between its request and its reply, not by the clock. The searches are long by
// their pattern (every position of every chunk matches far into it) rather than by the store's
// size, which keeps the store small.
TEST_F(WriterTest, OutputIsStoredWhileEachOfTwoClientsSearchesIsUnderWay) {
  fs::create_directories(profile_dir());
  {
    db::RuntimeDb db = store();
    db::SessionRecord old;
    old.id = "old";
    old.kind = "shell";
    old.title = "old";
    old.status = "stopped";
    old.command = "true";
    old.created_at = old.updated_at = timefmt::store_now();
    db.insert_session(old);
    const std::string letters(8192, 'a');
    db.append_transcripts("old", "stdout", std::vector<std::string_view>(kSlowSearchChunks, letters));
  }
  start_ready();
  const std::string query = std::string(kSlowSearchDepth, 'a') + "b";
  // The output stored so far, as the count of chunks of any session but the searched one.
  const auto output_stored = [this] {
    auto conn = db::sqlite::Connection::open(db_path().string(), SQLITE_OPEN_READONLY);
    auto stmt = conn.prepare("SELECT COUNT(*) FROM transcript_chunks WHERE session_id <> 'old'");
    stmt.step();
    return stmt.int64(0);
  };
  struct Search {
    int64_t stored_before = 0;
    int64_t stored_after = 0;
  };
  std::atomic<bool> stop{false};
  std::atomic<size_t> searched{0};
  std::atomic<size_t> searched_over_output{0};
  std::atomic<uintmax_t> log_peak{0};
  std::mutex mutex;
  std::vector<std::string> failed;
  std::vector<Search> searches;
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      // Each search is awaited however long a loaded machine makes it, and each client makes at
      // least one: what is counted is searches answered, and a failed one is said.
      do {
        Search search{output_stored(), 0};
        const json::Value reply = call_waiting("transcript.search", {{"query", query}, {"limit", 5}});
        search.stored_after = output_stored();
        const std::lock_guard lock(mutex);
        // A refusal or no reply at all comes back as its text.
        if (reply.is_string()) {
          failed.push_back(json::compact(reply));
          continue;
        }
        ++searched;
        // Those begun before the session printed anything have nothing to show.
        if (search.stored_before > 0) {
          searches.push_back(search);
          ++searched_over_output;
        }
      } while (!stop);
    });
  }
  const std::string wal = db_path().string() + "-wal";
  std::thread watcher([&] {
    while (!stop) {
      std::error_code ec;
      const uintmax_t size = fs::file_size(wal, ec);
      if (!ec && size > log_peak) log_peak = size;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(1s);  // both searches under way
  // A burst until the log is past its restart length (8192 frames of 4 KiB and their headers),
  // not its full length, then a steady trickle.
  spawn_shell("stty -opost; while [ $(stat -c %s '" + wal +
              "') -lt 35000000 ]; do head -c 200000 /dev/zero | tr '\\0' x; echo; done; "
              "while :; do echo tick; sleep 0.05; done");
  // The burst's length is the machine's, and so are the searches': they are awaited, and only
  // capped. Searches go on past the restart length, until four begun once output was being
  // stored are answered.
  const uintmax_t restart_length = uintmax_t(kLogRestartPages) * 4096;
  const auto cap = Clock::now() + kBurstCap;
  while (log_peak < restart_length && Clock::now() < cap) std::this_thread::sleep_for(50ms);
  if (log_peak >= restart_length) std::this_thread::sleep_for(kSearchedAfterRestart);
  while (searched_over_output < 4 && Clock::now() < cap) std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& c : clients) c.join();
  watcher.join();
  EXPECT_EQ(failed, std::vector<std::string>{}) << "searches that failed";
  for (size_t i = 0; i < searches.size(); ++i)
    EXPECT_GT(searches[i].stored_after, searches[i].stored_before)
        << "no output stored while search " << i << " of " << searches.size() << " was under way (log peak "
        << (log_peak.load() >> 20) << " MiB)";
  EXPECT_GE(searches.size(), 4u) << "searches answered once output was being stored, of " << searched.load();
  EXPECT_GE(log_peak.load(), restart_length)
      << "the log never reached its restart length within the cap of " << kBurstCap.count() << " s";
}

// A kill and a delete reply done while another program holds the store, and the daemon stops
// before it is let go: the records go to the spool, the next daemon stores them first.
TEST_F(WriterTest, HeldEndsAcrossAStopAndARestartSayWhatTheRepliesSaid) {
  const pid_t daemon = start_ready();
  const std::string killed = spawn_shell("sleep 100")["id"];
  const std::string deleted = spawn_shell("sleep 100")["id"];

  hold_store();
  EXPECT_EQ(call("session.kill", {{"target", killed}}), json::Value({{"session_id", killed}, {"status", "stopped"}}));
  EXPECT_EQ(call("session.delete", {{"target", deleted}}), json::Value({{"deleted", true}, {"session_id", deleted}}));
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_EQ(wait_exit(daemon, 120000ms), 0) << log() << read_file(err_path());
  EXPECT_NE(log().find("final records; kept in"), std::string::npos) << log();
  struct stat st {};
  ASSERT_EQ(::lstat(spool().c_str(), &st), 0) << "the spool is written";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  release_store();

  start_ready();
  EXPECT_FALSE(row(deleted).has_value()) << "the deleted row stays deleted";
  EXPECT_EQ(row(killed)->status, "stopped");
  EXPECT_EQ(events_of("session.stopped", killed).size(), 1u);
  EXPECT_EQ(events_of("session.deleted", deleted).size(), 1u);
  EXPECT_FALSE(fs::exists(spool())) << "applied, the spool goes";
  EXPECT_NE(log().find("final records kept by the last daemon"), std::string::npos) << log();
}

// Requests queued behind a held store each wait for it once, within their own bound from when
// they reach the writer: six spawns are refused together once their bound has passed, each
// naming its program, and a send queued behind them is answered as typed within its own bound,
// where waits one after another would answer them 5 s apart, the send last, after 35 s.
TEST_F(WriterTest, RequestsBehindAHeldStoreEachWaitTheirOwnBoundOnce) {
  start_ready();
  const std::string typed_to = spawn_shell("read line; sleep 100")["id"];
  struct Answer {
    json::Value reply;
    std::chrono::milliseconds took;
  };
  const auto timed = [this](const std::string& kind, json::Value payload) {
    const auto begin = Clock::now();
    json::Value reply = call_waiting(kind, std::move(payload));
    return Answer{std::move(reply), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin)};
  };
  // Far above one bound (5 s) and far below the third of six waits in a row (15 s).
  constexpr auto kOneBoundAtMost = 11s;
  constexpr auto kBound = std::chrono::milliseconds(db::kBusyTimeoutMs);

  hold_store();
  std::vector<std::future<Answer>> spawns;
  for (int i = 0; i < 6; ++i)
    spawns.push_back(std::async(std::launch::async, [&, i] {
      return timed("session.spawn", {{"command", "sleep 100"}, {"engine", "shell"}, {"title", "queued " + std::to_string(i)}});
    }));
  std::this_thread::sleep_for(300ms);  // the spawns' rows are handed to the writer first
  std::future<Answer> sent =
      std::async(std::launch::async, [&] { return timed("session.send", {{"message", "x"}, {"target", typed_to}}); });
  for (auto& spawn : spawns) {
    const Answer answer = spawn.get();
    EXPECT_EQ(answer.reply, "spawn /bin/zsh: database is locked");
    EXPECT_GE(answer.took, kBound) << "refused before its bound";
    EXPECT_LT(answer.took, kOneBoundAtMost) << "it waited behind the others' waits";
  }
  const Answer send = sent.get();
  EXPECT_EQ(send.reply, json::Value({{"bytes", 2}, {"session_id", typed_to}}));
  EXPECT_LT(send.took, kOneBoundAtMost);
  release_store();

  EXPECT_TRUE(eventually([&] { return typed(typed_to) == std::vector<std::string>{"x"}; }, 30000ms));
  for (const auto& session : store().list_sessions()) EXPECT_FALSE(session.title.starts_with("queued")) << session.title;
}

// A kill or delete answered while another program holds the store is on disk from its reply
// on: the daemon killed at once, the next start records that end, not a stop at shutdown.
TEST_F(WriterTest, AnEndAnsweredWhileTheStoreIsHeldSurvivesASigkillRightAfterItsReply) {
  struct Case {
    const char* kind;
    bool deletes;
  };
  for (const Case& c : {Case{"session.kill", false}, Case{"session.delete", true}}) {
    SCOPED_TRACE(c.kind);
    const pid_t daemon = start_ready();
    const std::string id = spawn_shell("sleep 100")["id"];
    hold_store();
    const json::Value reply = call_waiting(c.kind, {{"hard", true}, {"target", id}});
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    EXPECT_EQ(reply, c.deletes ? json::Value({{"deleted", true}, {"session_id", id}})
                               : json::Value({{"session_id", id}, {"status", "killed"}}));
    EXPECT_EQ(wait_exit(daemon), -1);
    EXPECT_EQ(std::ranges::count(pids_, daemon), 0) << "killed, not still running: " << log();
    release_store();

    const pid_t next = start_ready();
    if (c.deletes) {
      EXPECT_FALSE(row(id).has_value()) << log();
      EXPECT_EQ(events_of("session.deleted", id).size(), 1u);
    } else {
      ASSERT_TRUE(row(id).has_value());
      EXPECT_EQ(row(id)->status, "killed") << log();
      EXPECT_EQ(events_of("session.killed", id).size(), 1u);
    }
    EXPECT_TRUE(events_of("session.stopped", id).empty()) << "not stopped again by the next start";
    EXPECT_FALSE(fs::exists(spool())) << log();
    call("daemon.shutdown");
    EXPECT_EQ(wait_exit(next), 0);
  }
}

// Sends of any size a request may carry, answered ok while another program holds the store:
// the spool the stopping daemon writes (past any fixed bound on reading it) is read whole and
// applied by the next one.
TEST_F(WriterTest, SendsAnsweredOkWhileTheStoreIsHeldSurviveAStopWhateverTheirSize) {
  const pid_t daemon = start_ready();
  const std::string id = spawn_shell("stty raw -echo; cat > /dev/null")["id"];
  constexpr int kSends = 5;
  constexpr size_t kSize = size_t(14) << 20;
  std::string message(kSize, 'x');

  const auto send = [&](const std::string& text) { return send_waiting(id, text); };
  hold_store();
  EXPECT_EQ(send("first"), json::Value({{"bytes", 5}, {"session_id", id}}));
  for (int i = 0; i < kSends; ++i) {
    message[0] = char('a' + i);
    EXPECT_EQ(send(message), json::Value({{"bytes", kSize}, {"session_id", id}}));
  }
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_EQ(wait_exit(daemon, 180000ms), 0) << log() << read_file(err_path());
  ASSERT_TRUE(fs::exists(spool())) << log();
  EXPECT_GT(fs::file_size(spool()), uintmax_t(kSends) * kSize);
  release_store();

  // The next daemon applies the 70 MiB spool before it answers: on a loaded machine, under the
  // sanitizers, that takes far longer than an ordinary start.
  start_ready({"--profile", kProfile}, {}, 180s);
  EXPECT_FALSE(fs::exists(spool())) << log();
  std::vector<std::string> typed;
  for (const auto& c : chunks(id))
    if (c.stream == "stdin") typed.push_back(c.chunk);
  ASSERT_EQ(typed.size(), size_t(kSends + 1)) << log();
  EXPECT_EQ(typed[0], "first");
  for (int i = 0; i < kSends; ++i) {
    message[0] = char('a' + i);
    EXPECT_TRUE(typed[i + 1] == message) << "send " << i << " stored as sent";
  }
  EXPECT_EQ(events_of("session.sent", id).size(), size_t(kSends + 1));
  // Each send's chunk and event, and the session's stop at the shutdown.
  EXPECT_NE(log().find("stored " + std::to_string(2 * (kSends + 1) + 2) + " final records kept by the last daemon"),
            std::string::npos) << log();
}

// Sends answered ok while another program holds the store are on disk from their reply on: a
// SIGKILL of the daemon at any step after it (before the stop, while the stop waits for the
// store, before and after it spools what is left, while it stores them once the store is let
// go) leaves each stored once by the next start, with its event.
TEST_F(WriterTest, SendsAnsweredOkSurviveASigkillAtEveryStepOfAStopOnce) {
  struct Step {
    const char* name;
    std::map<std::string, std::string> env;
    bool let_go;  // the store is let go once the stop began
  };
  const std::vector<Step> steps = {
      {"after the replies", {}, false},
      {"as the stop waits for the store", {{"VIMO_TEST_DIE_AT_STOP_STEP", "draining"}}, false},
      {"as the stop spools what is left", {{"VIMO_TEST_DIE_AT_STOP_STEP", "spooling"}}, false},
      {"once it spooled", {{"VIMO_TEST_DIE_AT_STOP_STEP", "spooled"}}, false},
      {"while the stop stores them", {{"VIMO_TEST_DIE_AT_KEPT_RECORD", "5"}}, true},
  };
  constexpr int kSends = 20;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    vimod_program_ = vimo::testing::tests_dir() / "vimod-with-faults";
    const pid_t daemon = start_ready({"--profile", kProfile}, step.env);
    // Its output is all stored before the store is held, so that no turn of the writer waits
    // on the store for output while the sends wait for their turns.
    const std::string id = spawn_shell("stty raw -echo; echo ready; exec cat > /dev/null")["id"];
    ASSERT_TRUE(stdout_contains(id, "ready"));
    // All at once: each reply waits for a turn of the writer, which waits out the store's busy
    // time-out, and one turn takes every send queued.
    std::vector<std::string> sent;
    for (int i = 0; i < kSends; ++i) sent.push_back("send " + std::to_string(i));
    std::vector<json::Value> replies(kSends);
    hold_store();
    {
      std::vector<std::thread> senders;
      for (int i = 0; i < kSends; ++i) senders.emplace_back([&, i] { replies[i] = send_waiting(id, sent[i]); });
      for (auto& t : senders) t.join();
    }
    for (int i = 0; i < kSends; ++i)
      ASSERT_EQ(replies[i], json::Value({{"bytes", sent[i].size()}, {"session_id", id}}));
    ASSERT_EQ(::kill(daemon, step.env.empty() ? SIGKILL : SIGTERM), 0);
    if (step.let_go) release_store();
    EXPECT_EQ(wait_exit(daemon, 120000ms), -1);
    EXPECT_EQ(std::ranges::count(pids_, daemon), 0) << "killed, not still running: " << log();
    release_store();

    vimod_program_ = vimod_path();
    const pid_t next = start_ready({"--profile", kProfile}, {}, 60s);
    std::vector<std::string> stored = typed(id);
    std::ranges::sort(stored);
    std::ranges::sort(sent);
    EXPECT_EQ(stored, sent) << "each once: " << log();
    EXPECT_EQ(events_of("session.sent", id).size(), size_t(kSends));
    EXPECT_FALSE(fs::exists(spool())) << log();
    call("daemon.shutdown");
    EXPECT_EQ(wait_exit(next), 0);
  }
}

// A start that dies while it applies the spool (or once it has, before the file goes) leaves
// each record applied once by the next start; the count logged is what was stored.
TEST_F(WriterTest, ASpooledRecordIsAppliedOnceWhereverTheStartApplyingItDies) {
  constexpr int kSessions = 10;
  constexpr int kPerSession = 100;  // a "stdin" chunk and its event each
  constexpr size_t kRecords = 2 * kSessions * kPerSession;
  const std::vector<size_t> die_at = {0, 1, kRecords / 2, kRecords - 1, kRecords + 1};  // the last: once committed
  fs::create_directories(profile_dir());
  for (const size_t at : die_at) {
    SCOPED_TRACE("dies at " + std::to_string(at));
    const std::string prefix = "d" + std::to_string(at) + "-";
    std::vector<json::Value> records;
    {
      db::RuntimeDb db = store();
      for (int s = 0; s < kSessions; ++s) {
        db::SessionRecord session;
        session.id = prefix + std::to_string(s);
        session.kind = "shell";
        session.title = "t";
        session.status = "stopped";
        session.command = "sleep";
        session.created_at = session.updated_at = timefmt::store_now();
        db.insert_session(session);
        for (int i = 0; i < kPerSession; ++i) {
          records.push_back(held_chunk(session.id, "stdin", "typed " + std::to_string(i), timefmt::now()).held);
          records.push_back(
              held_event(session.id, "session.sent", "message sent to session", {{"bytes", 7}}, timefmt::now()).held);
        }
      }
    }
    // Refused for good (no such session): logged, not counted as stored.
    records.insert(records.begin() + 3, held_chunk(prefix + "gone", "stdin", "lost", timefmt::now()).held);
    spool_held_records(spool(), records);

    vimod_program_ = vimo::testing::tests_dir() / "vimod-with-faults";
    start({"--profile", kProfile}, {{"VIMO_TEST_DIE_AT_HELD_RECORD", std::to_string(at)}});
    EXPECT_EQ(wait_exit(pids_.back(), 60000ms), -1) << "killed: " << log() << read_file(err_path());
    EXPECT_TRUE(fs::exists(spool()));
    vimod_program_ = vimod_path();

    const size_t logged_before = count_of(log(), "stored 2000 final records kept by the last daemon");
    // It answers once the spool is applied, which takes a loaded machine well past a plain start.
    const pid_t daemon = start_ready({"--profile", kProfile}, {}, 60s);
    EXPECT_FALSE(fs::exists(spool()));
    for (int s = 0; s < kSessions; ++s) {
      const std::string id = prefix + std::to_string(s);
      EXPECT_EQ(events_of("session.sent", id).size(), size_t(kPerSession)) << id;
      EXPECT_EQ(chunks(id).size(), size_t(kPerSession)) << id;
    }
    if (at > kRecords) {
      EXPECT_NE(log().find("were stored before; removed the file"), std::string::npos) << log();
    } else {
      EXPECT_EQ(count_of(log(), "stored 2000 final records kept by the last daemon"), logged_before + 1) << log();
    }
    call("daemon.shutdown");
    EXPECT_EQ(wait_exit(daemon), 0);
  }
}

// The spool read by a starting daemon, on the store itself.
class SpoolTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    fs::create_directories(profile_dir());
    db::RuntimeDb db = store();
    db::SessionRecord session;
    session.id = "s1";
    session.kind = "shell";
    session.title = "t";
    session.status = "running";
    session.command = "sleep";
    session.created_at = session.updated_at = timefmt::store_now();
    db.insert_session(session);
  }

  // A send's text and its event, kept together.
  static StoreWrite sent(const std::string& id, const std::string& text,
                         timefmt::TimePoint typed_at = timefmt::now()) {
    std::vector<StoreWrite> together;
    together.push_back(held_chunk(id, "stdin", text, typed_at));
    together.push_back(held_event(id, "session.sent", "message sent to session", {{"bytes", text.size()}}, typed_at));
    return held_together(std::move(together));
  }

  void spool_records(const std::vector<StoreWrite>& writes) {
    std::vector<json::Value> records;
    for (const StoreWrite& w : writes) records.push_back(w.held);
    spool_held_records(spool(), records);
  }
};

TEST_F(SpoolTest, RecordsAreAppliedInOrderAndTheSpoolGoes) {
  const auto at = timefmt::now();
  spool_records({held_status("s1", "killed", std::nullopt, at), held_event("s1", "session.killed", "killed", {{"signal", 9}}, at)});
  spool_records({held_chunk("s1", "stdin", "typed", timefmt::now()), held_deletion("s1", std::make_shared<std::atomic<bool>>())});
  db::RuntimeDb db = store();
  const int64_t before = db.list_events(1000).size();
  apply_held_records(db, spool());
  EXPECT_FALSE(fs::exists(spool()));
  EXPECT_FALSE(db.get_session("s1").has_value()) << "the deletion, spooled last, came last";
  const auto events = db.list_events(1000);
  ASSERT_EQ(int64_t(events.size()), before + 1);
  EXPECT_EQ(events.back().kind, "session.killed");
  EXPECT_EQ(events.back().created_at, timefmt::rfc3339_utc(at)) << "the time it happened";
}

TEST_F(SpoolTest, AStoreThatStillRefusesKeepsTheRestForTheNextStart) {
  const auto at = timefmt::now();
  spool_records({held_status("s1", "stopped", std::nullopt, at), held_event("s1", "session.stopped", "stopped", {}, at)});
  db::RuntimeDb db = store();
  db.never_wait_for_locks();
  hold_store();
  apply_held_records(db, spool());
  ASSERT_TRUE(fs::exists(spool()));
  release_store();
  apply_held_records(db, spool());
  EXPECT_FALSE(fs::exists(spool()));
  EXPECT_EQ(db.get_session("s1")->status, "stopped");
}

// A spool without its name is set aside whole; in one with it, only the lines that are not
// records are, as they were.
TEST_F(SpoolTest, ACorruptSpoolIsSetAsideNeverAppliedAndTheNextOneProceeds) {
  // Each spool has a name of its own: one applied is never applied again.
  int named = 0;
  const auto header = [&] { return "{\"spool\":\"5b0e3c4e-54a3-4b4c-9d1e-7f7f1b6e2a1" + std::to_string(named++) + "\"}\n"; };
  struct Case {
    std::string spool;
    std::string aside;
  };
  const std::vector<Case> corrupt = {
      {"{\"records\": [", "{\"records\": ["},                          // cut short, no name
      {"{\"records\": []}\n", "{\"records\": []}\n"},                   // no name
      {header() + "{\"write\": \"status\"}\n", "{\"write\": \"status\"}\n"},  // a record without its fields
      {header() + "{\"write\": \"shred\", \"session_id\": \"s1\"}\n",
       "{\"write\": \"shred\", \"session_id\": \"s1\"}\n"},             // no such record
      {header() + "[]\n", "[]\n"},                                         // an empty set
      {header() + "{\"write\": \"shred\", \"session_id\": \"s1\"}\n{\"wr",
       "{\"write\": \"shred\", \"session_id\": \"s1\"}\n{\"wr"},       // a bad record before a cut one
  };
  for (size_t i = 0; i < corrupt.size(); ++i) {
    SCOPED_TRACE(corrupt[i].spool);
    std::ofstream(spool()) << corrupt[i].spool;
    db::RuntimeDb db = store();
    apply_held_records(db, spool());
    EXPECT_FALSE(fs::exists(spool()));
    const fs::path aside = i == 0 ? fs::path(spool().string() + ".corrupt")
                                  : fs::path(spool().string() + ".corrupt." + std::to_string(i));
    EXPECT_EQ(read_file(aside), corrupt[i].aside) << "kept aside as it was";
    EXPECT_EQ(db.get_session("s1")->status, "running") << "nothing of it applied";
  }
  spool_records({held_status("s1", "stopped", std::nullopt, timefmt::now())});
  db::RuntimeDb db = store();
  apply_held_records(db, spool());
  EXPECT_EQ(db.get_session("s1")->status, "stopped");
}

// Lines in the middle of a spool that are not records (a disk that lost a part of it): every
// whole record around them is applied once, and only those lines are set aside, 0600.
TEST_F(SpoolTest, BadLinesInTheMiddleAreSetAsideAndEveryRecordAroundThemIsApplied) {
  std::vector<StoreWrite> sends;
  for (int i = 0; i < 8; ++i) sends.push_back(sent("s1", "typed " + std::to_string(i)));
  spool_records(sends);
  std::vector<std::string> lines;
  {
    std::istringstream in(read_file(spool()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 9u);
  lines[3] = lines[3].substr(0, lines[3].size() / 2);               // its end lost
  lines[6] = "{\"write\":\"shred\",\"session_id\":\"s1\"}";          // no such record
  std::string damaged;
  for (const std::string& line : lines) damaged += line + "\n";
  std::ofstream(spool(), std::ios::trunc) << damaged;

  db::RuntimeDb db = store();
  apply_held_records(db, spool());
  EXPECT_FALSE(fs::exists(spool()));
  std::vector<std::string> stored;
  for (const auto& c : db.transcript_tail("s1", 100)) stored.push_back(c.chunk);
  EXPECT_EQ(stored, (std::vector<std::string>{"typed 0", "typed 1", "typed 3", "typed 4", "typed 6", "typed 7"}));
  const fs::path aside = spool().string() + ".corrupt";
  EXPECT_EQ(read_file(aside), lines[3] + "\n" + lines[6] + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Records the daemon stored from the spool while it ran carry the mark of their line: a start
// applies only the lines after them, and applies them once.
TEST_F(SpoolTest, LinesStoredWhileTheDaemonRanAreNotAppliedAgain) {
  std::vector<StoreWrite> sends;
  for (int i = 0; i < 6; ++i) sends.push_back(sent("s1", "typed " + std::to_string(i)));
  std::vector<StoreWrite*> spooled;
  for (StoreWrite& w : sends) spooled.push_back(&w);
  {
    HeldRecordsSpool daemons(spool());
    ASSERT_EQ(daemons.append(spooled), std::nullopt);
    db::RuntimeDb db = store();
    for (int i = 0; i < 3; ++i) store_spooled(db, sends[i]);
  }
  ASSERT_TRUE(fs::exists(spool())) << "the daemon died before it removed the spool";
  db::RuntimeDb db = store();
  apply_held_records(db, spool());
  EXPECT_FALSE(fs::exists(spool()));
  std::vector<std::string> stored;
  for (const auto& c : db.transcript_tail("s1", 100)) stored.push_back(c.chunk);
  EXPECT_EQ(stored, (std::vector<std::string>{"typed 0", "typed 1", "typed 2", "typed 3", "typed 4", "typed 5"}));
  EXPECT_EQ(db.list_events(1000).size(), 6u);
}

// A spool whose last line was cut (a copy or a disk that lost its end): the whole lines before
// it are applied, and only the cut line is set aside, as it was.
TEST_F(SpoolTest, ACutLastLineIsSetAsideAndTheWholeRecordsBeforeItAreApplied) {
  std::vector<StoreWrite> writes;
  for (int i = 0; i < 19; ++i)
    writes.push_back(held_event("s1", "session.sent", "message sent to session", {{"bytes", i}}, timefmt::now()));
  writes.push_back(held_status("s1", "stopped", std::nullopt, timefmt::now()));
  spool_records(writes);
  const std::string cut = "{\"write\":\"event\",\"session_id\":\"s1\",\"kind\":\"session.se";
  std::ofstream(spool(), std::ios::app) << cut;
  db::RuntimeDb db = store();
  const size_t before = db.list_events(1000).size();
  apply_held_records(db, spool());
  EXPECT_FALSE(fs::exists(spool()));
  EXPECT_EQ(db.list_events(1000).size(), before + 19);
  EXPECT_EQ(db.get_session("s1")->status, "stopped");
  EXPECT_EQ(read_file(spool().string() + ".corrupt"), cut) << "the cut line, set aside as it was";
}

// A send's text and its event are spooled as one set: applied together with the time they were
// typed, or (a record of it refused for good) not at all.
TEST_F(SpoolTest, RecordsKeptTogetherAreAppliedTogetherWithTheirTime) {
  const auto typed_at = timefmt::now() - std::chrono::hours(1);
  spool_records({sent("gone", "to a session that is not there", typed_at), sent("s1", "typed", typed_at)});
  db::RuntimeDb db = store();
  apply_held_records(db, spool());
  EXPECT_FALSE(fs::exists(spool()));
  const auto events = db.list_events(1000);
  EXPECT_FALSE(std::ranges::any_of(events, [](const auto& e) { return e.subject_id == "gone"; }))
      << "an event of text that was not stored";
  std::vector<std::string> sent_at;
  for (const auto& e : events)
    if (e.kind == "session.sent") sent_at.push_back(e.created_at);
  EXPECT_EQ(sent_at, std::vector<std::string>{timefmt::rfc3339_utc(typed_at)});
  const auto chunks = db.transcript_tail("s1", 10);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].chunk, "typed");
  EXPECT_EQ(chunks[0].created_at, timefmt::rfc3339_utc(typed_at)) << "the time it was typed";
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
