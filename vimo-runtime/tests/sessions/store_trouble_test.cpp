// A store that cannot take writes for a while (its disk full, another connection holding it):
// output read meanwhile is held and stored once it can be, in order and with no hole, and
// what a request did (typed input, a stop) is replied as done and recorded later.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "vimo/runtime/db/sqlite.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/timefmt.hpp"

#include "sessions/sessions_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

// The daemon's store lives on a small file system of its own, which the tests fill and enlarge.
class StoreTroubleTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    fs::create_directories(store_fs());
    if (::mount("tmpfs", store_fs().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
      GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
    mounted_ = true;
  }

  void TearDown() override {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pids_.clear();
    if (mounted_) ::umount2(store_fs().c_str(), MNT_DETACH);
    SessionsTest::TearDown();
  }

  fs::path store_fs() const { return root_ / "rt"; }

  void resize(const std::string& size) {
    ASSERT_EQ(::mount("tmpfs", store_fs().c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()), 0)
        << std::strerror(errno);
  }

  // Takes every free page of the file system.
  void fill() {
    const fs::path filler = store_fs() / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void unfill() { fs::remove(store_fs() / "filler"); }

  uint64_t free_bytes() const {
    struct statvfs st {};
    return ::statvfs(store_fs().c_str(), &st) == 0 ? uint64_t(st.f_bavail) * st.f_frsize : 0;
  }

  bool mounted_ = false;
};

TEST_F(StoreTroubleTest, OutputReadWhileTheStoreIsFullIsStoredInOrderOnceItHasRoom) {
  start_ready();
  const fs::path go = root_ / "go";
  constexpr int kLines = 400000;  // about 2.7 MB each, several times what the store has room for
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i)
    ids.push_back(spawn_shell("stty -opost; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; seq 1 " +
                              std::to_string(kLines))["id"]);
  std::ofstream(go) << "go";
  ASSERT_TRUE(eventually([&] { return free_bytes() < 64 * 1024; }, 120000ms)) << free_bytes();
  std::this_thread::sleep_for(1s);  // the recorder keeps trying meanwhile
  resize("512m");

  for (const std::string& id : ids) {
    EXPECT_TRUE(eventually([&] { return stdout_text(id).size() >= seq_text(kLines).size(); }, 120000ms));
    EXPECT_TRUE(stdout_text(id) == seq_text(kLines)) << stdout_text(id).size() << " bytes stored";
    // Each hold is logged once, and so is its end.
    const size_t held = count_of(log(), "cannot store the output of session " + id + ": ");
    EXPECT_EQ(count_of(log(), "storing the output of session " + id + " again"), held) << log();
  }
  EXPECT_NE(log().find(": database or disk is full; holding it"), std::string::npos) << log();
}

// What can keep the store from taking writes for a while, and how it ends.
struct Trouble {
  const char* name;
  std::function<void()> begin;
  std::function<void()> end;
};

TEST_F(StoreTroubleTest, SendAndKillReplyWhatWasDoneAndAreRecordedOnceTheStoreTakesIt) {
  start_ready();
  resize("64m");
  const std::vector<Trouble> troubles = {
      {"full", [this] { fill(); }, [this] { unfill(); }},
      {"locked",
       [this] { hold_store(); },
       [this] { release_store(); }},
  };
  for (const Trouble& trouble : troubles) {
    SCOPED_TRACE(trouble.name);
    const std::string typed_to = spawn_shell("read line; sleep 100")["id"];
    const std::string stopped = spawn_shell("sleep 100")["id"];
    const auto pid = row(stopped)->pid;
    ASSERT_TRUE(pid.has_value());
    const std::string message = std::string("typed while ") + trouble.name;

    trouble.begin();
    EXPECT_EQ(call("session.send", {{"target", typed_to}, {"message", message}}),
              json::Value({{"bytes", message.size() + 1}, {"session_id", typed_to}}));
    EXPECT_EQ(call("session.kill", {{"target", stopped}}),
              json::Value({{"session_id", stopped}, {"status", "stopped"}}));
    EXPECT_TRUE(process_gone(*pid));
    trouble.end();

    const auto has_stdin = [&] {
      for (const auto& c : chunks(typed_to))
        if (c.stream == "stdin" && c.chunk == message) return true;
      return false;
    };
    EXPECT_TRUE(eventually(has_stdin, 60000ms));
    EXPECT_TRUE(eventually([&] { return row(stopped)->status == "stopped"; }, 60000ms));
    const auto sent = events_of("session.sent");
    EXPECT_TRUE(std::ranges::any_of(sent, [&](const auto& e) {
      return e.subject_id == typed_to && e.payload == json::Value({{"bytes", message.size() + 1}});
    }));
    const auto stops = events_of("session.stopped");
    EXPECT_TRUE(std::ranges::any_of(stops, [&](const auto& e) { return e.subject_id == stopped; }));
  }
}

// A delete and a program's death while the store is full: the delete replies what it did (the
// row goes once the store takes it), the dead program's row says how it ended once the store has
// room, and both stay so after a shutdown.
TEST_F(StoreTroubleTest, DeleteAndDeathOnAFullStoreAreRecordedOnceItHasRoom) {
  const pid_t daemon = start_ready();
  resize("64m");
  const std::string deleted = spawn_shell("sleep 100")["id"];
  const std::string dies = spawn_shell("sleep 100")["id"];
  const auto deleted_pid = row(deleted)->pid;
  const auto dies_pid = row(dies)->pid;
  ASSERT_TRUE(deleted_pid && dies_pid);

  fill();
  const Attempt removal = attempt("session.delete", {{"target", deleted}});
  EXPECT_TRUE(process_gone(*deleted_pid));
  ASSERT_EQ(::kill(pid_t(*dies_pid), SIGKILL), 0);
  EXPECT_TRUE(process_gone(*dies_pid));
  std::this_thread::sleep_for(1s);  // the store refuses meanwhile
  unfill();

  if (removal.error.empty()) {
    EXPECT_EQ(removal.data, json::Value({{"deleted", true}, {"session_id", deleted}}));
    EXPECT_TRUE(eventually([&] { return !row(deleted).has_value(); }, 60000ms)) << "the row goes once the store takes it";
  } else {
    EXPECT_TRUE(eventually([&] { return row(deleted) && row(deleted)->status == "killed"; }, 60000ms));
  }
  EXPECT_TRUE(eventually([&] { return row(dies)->status == "exited"; }, 60000ms)) << row(dies)->status;
  call("daemon.shutdown");
  EXPECT_EQ(wait_exit(daemon), 0);
  EXPECT_EQ(row(dies)->status, "exited");
  EXPECT_EQ(events_of("session.exited", dies).size(), 1u);
  if (removal.error.empty()) {
    EXPECT_FALSE(row(deleted).has_value());
    EXPECT_EQ(events_of("session.deleted", deleted).size(), 1u);
  }
}

// An exit the full store holds is stored later with the time of the exit, not of the write.
TEST_F(StoreTroubleTest, AnExitHeldByAFullStoreKeepsTheTimeOfTheExit) {
  start_ready();
  resize("64m");
  const std::string dies = spawn_shell("sleep 100")["id"];
  const auto pid = row(dies)->pid;
  ASSERT_TRUE(pid.has_value());
  const auto nanos = [](timefmt::TimePoint t) { return int64_t(t.time_since_epoch().count()); };

  fill();
  const int64_t killed_at = nanos(timefmt::now());
  ASSERT_EQ(::kill(pid_t(*pid), SIGKILL), 0);
  EXPECT_TRUE(process_gone(*pid));
  std::this_thread::sleep_for(3s);  // the store refuses meanwhile
  const int64_t room_at = nanos(timefmt::now());
  unfill();

  ASSERT_TRUE(eventually([&] { return events_of("session.exited", dies).size() == 1; }, 60000ms));
  ASSERT_TRUE(eventually([&] { return row(dies)->status == "exited"; }, 60000ms));
  const auto times = {events_of("session.exited", dies).front().created_at, row(dies)->updated_at};
  for (const std::string& stored : times) {
    const std::optional<int64_t> at = timefmt::parse_rfc3339_nanos(stored);
    ASSERT_TRUE(at.has_value()) << stored;
    EXPECT_GE(*at, killed_at) << stored;
    EXPECT_LT(*at, room_at) << stored << ": the time of the later write";
  }
}

// With the file system full, a kill, a delete and a small send answered ok stay done across a
// stop and the next start, once there is room again: their spool goes into room reserved before,
// and the send's text and event keep the time it was typed. A send too large for that room says
// its record is not yet kept instead of ok, and neither its text nor its event is kept.
TEST_F(StoreTroubleTest, AFullFileSystemNeverUndoesAnOkReply) {
  const pid_t daemon = start_ready();
  resize("64m");
  const std::string killed = spawn_shell("sleep 100")["id"];
  const std::string deleted = spawn_shell("sleep 100")["id"];
  const std::string typed_to = spawn_shell("stty raw -echo; cat > /dev/null")["id"];
  const std::string small_to = spawn_shell("stty raw -echo; cat > /dev/null")["id"];

  fill();
  EXPECT_EQ(call("session.kill", {{"target", killed}}), json::Value({{"session_id", killed}, {"status", "stopped"}}));
  EXPECT_EQ(call("session.delete", {{"target", deleted}}), json::Value({{"deleted", true}, {"session_id", deleted}}));
  // Whole microseconds, as the store keeps times.
  const int64_t before_send = int64_t(timefmt::now().time_since_epoch().count()) / 1000 * 1000;
  EXPECT_EQ(call("session.send", {{"target", small_to}, {"message", "small"}, {"enter", false}}),
            json::Value({{"bytes", 5}, {"session_id", small_to}}));
  const int64_t after_send = int64_t(timefmt::now().time_since_epoch().count());
  const std::string large(size_t(2) << 20, 'y');
  EXPECT_EQ(error_of("session.send", {{"target", typed_to}, {"message", large}, {"enter", false}}),
            "2097152 bytes were sent to session " + typed_to +
                ", but its record is not yet kept: the store refuses it for now and there is no room to keep it "
                "(No space left on device (os error 28))");
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_EQ(wait_exit(daemon, 120000ms), 0) << log() << read_file(err_path());
  EXPECT_NE(log().find("\"stream\":\"stdin\",\"write\":\"chunk\"},{\"at\":"), std::string::npos) << log();
  EXPECT_NE(log().find("\"write\":\"event\"}] of session " + typed_to +
                       " err=there is no room to keep it for the next start"),
            std::string::npos)
      << log();
  std::this_thread::sleep_for(20ms);  // the next start's clock is past the send's
  unfill();

  start_ready();
  EXPECT_FALSE(row(deleted).has_value()) << "the deleted row stays deleted";
  EXPECT_EQ(row(killed)->status, "stopped");
  EXPECT_EQ(events_of("session.stopped", killed).size(), 1u);
  EXPECT_EQ(events_of("session.deleted", deleted).size(), 1u);
  EXPECT_FALSE(fs::exists(db_path().parent_path() / "held-records.json")) << log();

  EXPECT_TRUE(events_of("session.sent", typed_to).empty()) << "an event of a send whose text was not kept";
  for (const auto& c : chunks(typed_to)) EXPECT_NE(c.stream, "stdin");
  const auto small_sent = events_of("session.sent", small_to);
  ASSERT_EQ(small_sent.size(), 1u);
  EXPECT_EQ(small_sent[0].payload, json::Value({{"bytes", 5}}));
  std::vector<std::string> typed_at;
  for (const auto& c : chunks(small_to))
    if (c.stream == "stdin") typed_at.push_back(c.created_at);
  ASSERT_EQ(typed_at, std::vector<std::string>{small_sent[0].created_at}) << "the text and its event, at one time";
  const std::optional<int64_t> at = timefmt::parse_rfc3339_nanos(typed_at[0]);
  ASSERT_TRUE(at.has_value()) << typed_at[0];
  EXPECT_GE(*at, before_send) << typed_at[0];
  EXPECT_LE(*at, after_send) << typed_at[0] << ": not the time of the next start";
}

// What a full store holds back is shown as it was answered: the list, the status and the events
// show the kill and the delete before the store has them, and so does the next daemon started
// while the file system is still full after a crash. Once there is room each is stored once, in
// order, whichever daemon stores it, and the one restarted after a crash ends nothing twice.
TEST_F(StoreTroubleTest, AFullStoreListsWhatItAnsweredAndStoresItOnceAcrossACrash) {
  pid_t daemon = start_ready();
  resize("64m");
  const std::string filler = spawn_shell("sleep 100")["id"];
  const std::string victim = spawn_shell("sleep 100")["id"];
  const std::string other = spawn_shell("sleep 100")["id"];

  fill();
  EXPECT_EQ(call("session.kill", {{"target", filler}}), json::Value({{"session_id", filler}, {"status", "stopped"}}));
  EXPECT_EQ(call("session.delete", {{"target", victim}}), json::Value({{"deleted", true}, {"session_id", victim}}));
  const auto shown = [&] {
    std::map<std::string, std::string> statuses;
    const json::Value listed = call("session.list");
    for (const auto& s : listed["sessions"]) statuses[s["id"]] = s["status"];
    return statuses;
  };
  const std::map<std::string, std::string> answered{{filler, "stopped"}, {other, "running"}};
  EXPECT_EQ(shown(), answered);
  const json::Value status = call("runtime.status");
  ASSERT_TRUE(status.contains("held_records")) << status;
  EXPECT_GE(status["held_records"]["records"].get<int64_t>(), 3) << status;
  EXPECT_NE(status["held_records"]["reason"].get<std::string>().find("full"), std::string::npos) << status;
  const auto held_events = [&](const std::string& kind, const std::string& id) {
    size_t n = 0;
    const json::Value listed = call("events.list", {{"limit", 500}});
    for (const auto& e : listed["events"])
      if (e["kind"] == kind && e["subject_id"] == id) ++n;
    return n;
  };
  EXPECT_EQ(held_events("session.stopped", filler), 1u);
  EXPECT_EQ(held_events("session.deleted", victim), 1u);

  // A crash, and a start while the file system is still full.
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  wait_exit(daemon);
  ::kill(-pid_t(*row(other)->pid), SIGKILL);
  daemon = start_ready();
  EXPECT_EQ(shown(), (std::map<std::string, std::string>{{filler, "stopped"}, {other, "stopped"}}));
  EXPECT_EQ(held_events("session.stopped", filler), 1u);
  EXPECT_EQ(held_events("session.deleted", victim), 1u);
  unfill();

  ASSERT_TRUE(eventually([&] { return !row(victim).has_value() && row(filler)->status == "stopped"; }, 60000ms));
  ASSERT_TRUE(eventually([&] { return !call("runtime.status").contains("held_records"); }, 60000ms));
  call("daemon.shutdown");
  EXPECT_EQ(wait_exit(daemon), 0);
  start_ready();
  EXPECT_FALSE(row(victim).has_value());
  EXPECT_EQ(row(filler)->status, "stopped");
  EXPECT_EQ(row(other)->status, "stopped");
  for (const auto& [kind, id] : std::vector<std::pair<std::string, std::string>>{
           {"session.stopped", filler}, {"session.deleted", victim}, {"session.stopped", other}})
    EXPECT_EQ(events_of(kind, id).size(), 1u) << kind << " " << id;
  EXPECT_TRUE(events_of("session.stopped", victim).empty());
  EXPECT_EQ(row(other)->status, "stopped");
  EXPECT_FALSE(fs::exists(db_path().parent_path() / "held-records.json")) << log();
}

class FaultyStoreTrouble : public StoreTroubleTest {
 protected:
  FaultyStoreTrouble() { vimod_program_ = vimo::testing::tests_dir() / "vimod-with-faults"; }
};

// A record the spool cannot take because its flush to disk failed says so, not that there was
// no room.
TEST_F(FaultyStoreTrouble, AFailedSpoolFlushNamesItsOwnCause) {
  start_ready({"--profile", kProfile}, {{"VIMO_TEST_SPOOL_FLUSH_EIO", "1"}});
  resize("64m");
  const std::string id = spawn_shell("sleep 100")["id"];
  fill();
  EXPECT_EQ(error_of("session.kill", {{"target", id}}),
            "session " + id +
                " stopped, but its record is not yet kept: the store refuses it for now and it could not be kept "
                "for the next start (Input/output error (os error 5))");
  unfill();
}

// A spool whose removal may not be on disk (its directory's flush failed) keeps the marks of its
// lines: should a crash bring it back, the next start applies none of them again.
TEST_F(FaultyStoreTrouble, ASpoolBackAfterACrashIsNotAppliedTwice) {
  pid_t daemon = start_ready({"--profile", kProfile}, {{"VIMO_TEST_SPOOL_REMOVAL_UNFLUSHED", "1"}});
  resize("64m");
  const std::string id = spawn_shell("sleep 100")["id"];
  const fs::path spool = db_path().parent_path() / "held-records.json";
  const fs::path copy = root_ / "spool-copy";
  fill();
  EXPECT_EQ(call("session.kill", {{"target", id}})["status"], "stopped");
  ASSERT_TRUE(fs::exists(spool));
  fs::copy_file(spool, copy);
  unfill();
  ASSERT_TRUE(eventually([&] { return events_of("session.stopped", id).size() == 1 && !fs::exists(spool); }, 60000ms));
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  wait_exit(daemon);
  fs::copy_file(copy, spool);  // as a crash before the directory reached the disk brings it back
  start_ready();
  EXPECT_EQ(events_of("session.stopped", id).size(), 1u) << log();
  EXPECT_EQ(row(id)->status, "stopped");
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
