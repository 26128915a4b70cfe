// Session control over the real socket: send, kill, delete, broadcast, list and the
// resolution of typed targets.
#include <future>

#include "sessions/sessions_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

// A shell that echoes every line it reads, until its input ends.
constexpr const char* kEchoLoop = "while read -r line; do print -r -- \"got:$line\"; done";

// Follows typed text on three ways: the byte count in the reply, the shell's echo in stdout, and
// the stored stdin chunks with their events.
TEST_F(SessionsTest, SendWritesTheTrimmedMessageWithOrWithoutEnter) {
  start_ready();
  const std::string id = spawn_shell(kEchoLoop)["id"];

  // The trimmed "hello there" has 11 bytes, and enter adds one, which gives 12.
  const json::Value sent = call("session.send", {{"target", id}, {"message", "  hello there \t"}});
  EXPECT_EQ(sent, json::Value({{"bytes", 12}, {"session_id", id}}));
  EXPECT_TRUE(stdout_contains(id, "got:hello there"));

  // Without enter the text waits in the line; a later line feed completes it. A string
  // "false" is no JSON false: it is refused, and nothing is typed.
  EXPECT_EQ(call("session.send", {{"target", id}, {"message", "abc"}, {"enter", false}})["bytes"], 3);
  // If the refused "xyz" had been typed, the line completed below would read "abcxyzdef".
  EXPECT_EQ(error_of("session.send", {{"target", id}, {"message", "xyz"}, {"enter", "false"}}),
            R"(field "enter" must be a boolean, not a string)");
  EXPECT_EQ(call("session.send", {{"target", id}, {"message", "def"}})["bytes"], 4);
  EXPECT_TRUE(stdout_contains(id, "got:abcdef"));

  std::vector<std::string> typed;
  for (const auto& c : chunks(id))
    if (c.stream == "stdin") typed.push_back(c.chunk);
  // The stored chunks hold the message without the enter byte that the replies count: "def" here,
  // but 4 bytes there.
  EXPECT_EQ(typed, (std::vector<std::string>{"hello there", "abc", "def"}));
  const auto events = events_of("session.sent");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].subject_id, id);
  EXPECT_EQ(events[0].message, "message sent to session");
  EXPECT_EQ(events[0].payload, json::Value({{"bytes", 12}}));
}

TEST_F(SessionsTest, SendRefusals) {
  start_ready();
  // The program "true" ends at once, but its row remains. The target therefore still resolves
  // below, and the refusal is about the session not being live.
  const std::string id = spawn_shell("true")["id"];
  EXPECT_EQ(error_of("session.send", json::Value::object()), "missing required string field \"target\"");
  // U+3000 is trimmed like an ordinary blank, so nothing is left and the message counts as
  // missing.
  EXPECT_EQ(error_of("session.send", {{"target", id}, {"message", " \u3000 "}}),
            "missing required string field \"message\"");
  EXPECT_EQ(error_of("session.send", {{"target", "zz-none"}, {"message", "x"}}), "no session matches \"zz-none\"");
  // Waits for the recorded end; before that the session could still be live and accept the text.
  ASSERT_TRUE(eventually([&] { return status_after_request(id) == "done"; }));
  EXPECT_EQ(error_of("session.send", {{"target", id}, {"message", "x"}}), "session " + id + " is not live");
  EXPECT_TRUE(events_of("session.sent").empty());
}

TEST_F(SessionsTest, KillSoftHardTwiceAndAfterExit) {
  start_ready();
  // `read x` blocks on input that never comes, so both shells live until they are killed.
  const json::Value a = spawn_shell("read x");
  const json::Value b = spawn_shell("read x");
  const std::string ida = a["id"], idb = b["id"];

  // `hard` is a JSON boolean.
  EXPECT_EQ(error_of("session.kill", {{"target", ida}, {"hard", 1}}), R"(field "hard" must be a boolean, not 1)");
  // Without "hard" the kill is soft: signal 15 and the status "stopped". A hard kill sends 9 and
  // gives "killed". The refused request above must not have ended the session, or this call would
  // fail.
  EXPECT_EQ(call("session.kill", {{"target", ida}}), json::Value({{"session_id", ida}, {"status", "stopped"}}));
  EXPECT_TRUE(process_gone(a["pid"]));
  // Ended, it is not signalled again, and its row and events stay as they are.
  EXPECT_EQ(error_of("session.kill", {{"target", ida}}), "session " + ida + " had already ended: stopped");
  EXPECT_EQ(call("session.kill", {{"target", idb}, {"hard", true}})["status"], "killed");
  EXPECT_TRUE(process_gone(b["pid"]));

  EXPECT_EQ(status_after_request(ida), "stopped");
  EXPECT_EQ(status_after_request(idb), "killed");
  const auto stopped = events_of("session.stopped");
  // Exactly one event, although the session was killed twice: the second request was refused.
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].payload, json::Value({{"signal", 15}}));
  EXPECT_EQ(stopped[0].message, "stopped");
  const auto killed = events_of("session.killed");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].payload, json::Value({{"signal", 9}}));

  // A program that exited keeps its status and exit code; no stop is recorded for it.
  const std::string idc = spawn_shell("exit 7")["id"];
  // A non-zero exit code gives "exited", where the program "true" ends as "done" in the other
  // tests. The wait matters: a kill sent too early would find the shell running and stop it.
  ASSERT_TRUE(eventually([&] { return status_after_request(idc) == "exited"; }));
  // Neither kind of kill may overwrite the exit code 7 with a status of its own.
  for (const bool hard : {false, true})
    EXPECT_EQ(error_of("session.kill", {{"target", idc}, {"hard", hard}}),
              "session " + idc + " had already ended: exited with exit code 7");
  EXPECT_EQ(row(idc)->status, "exited");
  EXPECT_EQ(row(idc)->exit_code, 7);
  EXPECT_TRUE(events_of("session.stopped", idc).empty());
  EXPECT_TRUE(events_of("session.killed", idc).empty());
}

TEST_F(SessionsTest, DeleteRemovesRowChunksAndCard) {
  start_ready();
  const json::Value session = spawn_shell("read x");
  const std::string id = session["id"];
  {
    // The inner block ends the life of this store handle before the daemon is asked to delete the
    // row.
    auto db = store();
    db.move_kanban_card(*db.get_session(id), "review");
  }
  // Makes sure that there is a card to lose; otherwise the count of 0 after the delete would prove
  // nothing.
  ASSERT_EQ(store().kanban_card_lanes().count(id), 1u);

  // Deleting a live session ends its program as well. With "hard" left out it sends signal 9, the
  // opposite of "session.kill", which is soft by default.
  EXPECT_EQ(call("session.delete", {{"target", id}}), json::Value({{"deleted", true}, {"session_id", id}}));
  EXPECT_TRUE(process_gone(session["pid"]));
  EXPECT_EQ(call("session.list")["sessions"], json::Value::array());
  EXPECT_TRUE(chunks(id).empty());
  EXPECT_EQ(store().kanban_card_lanes().count(id), 0u);
  const auto deleted = events_of("session.deleted");
  // The event outlives the row it refers to, so it is still found by its type after the session is
  // gone.
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].subject_id, id);
  EXPECT_EQ(deleted[0].payload, json::Value({{"hard", true}, {"signal", 9}}));
  EXPECT_EQ(error_of("session.delete", {{"target", id}}), "no session matches \"" + id + "\"");

  const std::string soft = spawn_shell("read x")["id"];
  call("session.delete", {{"target", soft}, {"hard", false}});
  EXPECT_EQ(events_of("session.deleted").back().payload, json::Value({{"hard", false}, {"signal", 15}}));
}

TEST_F(SessionsTest, BroadcastSelectsRunningSessionsByFilters) {
  start_ready();
  // No matching session is no error: the list of ids is just empty.
  EXPECT_EQ(call("session.broadcast", {{"message", "hi"}}), json::Value({{"sent", json::Value::array()}}));
  // Starts a shell whose payload fields can be replaced: update() overwrites equal keys, so the
  // "command" given for `done` takes the place of the echo loop.
  const auto shell = [&](json::Value extra) {
    json::Value payload = {{"engine", "shell"}, {"command", kEchoLoop}};
    payload.update(extra);
    return spawn(payload)["id"].get<std::string>();
  };
  // This session has the empty team name too, so its absence from the results shows that ended
  // sessions are left out even when the filter fits them.
  const std::string done = shell({{"command", "true"}, {"team_name", ""}});
  ASSERT_TRUE(eventually([&] { return status_after_request(done) == "done"; }));
  const std::string team_t = shell({{"team_name", "t"}, {"project_root", "/tmp"}});
  const std::string team_empty = shell({{"team_name", ""}});
  const std::string no_team = shell(json::Value::object());

  // An empty team is a real filter value. It selects sessions whose team name is "", but not
  // `no_team`, which has none.
  EXPECT_EQ(call("session.broadcast", {{"message", "x"}, {"team", ""}})["sent"], json::Value::array({team_empty}));
  EXPECT_EQ(call("session.broadcast", {{"message", "x"}, {"project_root", "/tmp"}})["sent"],
            json::Value::array({team_t}));
  // A filter that is no string is refused; without one the ids follow the store's newest-first order.
  json::Value store_order = json::Value::array();
  const json::Value listed = call("session.list");
  for (const auto& s : listed["sessions"])
    if (s["id"] != done) store_order.push_back(s["id"]);
  // " hey " is refused here because of the team and accepted in the next request, which has no
  // filter and reaches all three running sessions.
  EXPECT_EQ(error_of("session.broadcast", {{"message", " hey "}, {"team", 5}}), R"(field "team" must be a string, not 5)");
  EXPECT_EQ(call("session.broadcast", {{"message", " hey "}})["sent"], store_order);
  for (const auto& id : {team_t, team_empty, no_team}) EXPECT_TRUE(stdout_contains(id, "got:hey")) << id;
  EXPECT_EQ(stdout_text(done).find("hey"), std::string::npos);
  EXPECT_EQ(error_of("session.broadcast", json::Value::object()), "missing required string field \"message\"");
}

// Two sends to a program that takes its input slowly: the second waits for the first, so the
// program gets each message whole and in the order the "session.sent" events record.
TEST_F(SessionsTest, SendsToOneSessionKeepTheirOrder) {
  // The program must be slow to read, or the first send would finish at once and the second would
  // have nothing to wait for.
  start_ready();
  const fs::path typed = root_ / "typed";
  const fs::path ready = root_ / "ready";
  // Raw mode stops the terminal from editing, echoing or splitting the input into lines. The
  // `ready` file appears after that mode is set, and the second of sleep leaves the input unread
  // before cat takes over.
  const std::string id =
      spawn_shell("stty raw -echo; : > " + ready.string() + "; sleep 1; exec cat > " + typed.string())["id"];
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  const std::string first(150000, 'a'), second(20, 'b');
  // Runs on a thread of its own, since this call may block until the program starts to read.
  auto big = std::async(std::launch::async, [&] {
    return call("session.send", {{"target", id}, {"message", first}, {"enter", false}});
  });
  // Gives the first send time to begin while the program still sleeps: 200 ms of its one second.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(call("session.send", {{"target", id}, {"message", second}, {"enter", false}})["bytes"], 20);
  EXPECT_EQ(big.get()["bytes"], 150000);

  // The expected text comes from the recorded stream, not from `first + second`. The test thus
  // holds whichever send was accepted first, provided that the program got the same order.
  const std::string expected = stream_text(id, "stdin");
  // 150000 + 20 bytes: both messages must be recorded in full before the comparison means
  // anything.
  ASSERT_EQ(expected.size(), first.size() + second.size());
  ASSERT_TRUE(eventually([&] { return read_file(typed).size() >= expected.size(); }));
  // EXPECT_TRUE on the comparison keeps a failure from printing two texts of 150020 characters.
  EXPECT_TRUE(read_file(typed) == expected) << "each message reached the program whole, in the recorded order";
}

// Resolution over rows seeded with chosen times and positions, through "transcript.tail".
TEST_F(SessionsTest, TargetResolutionTable) {
  // Writes an ended session straight into the store. No program is needed, since "transcript.tail"
  // also resolves sessions that are not live.
  const auto seed = [&](const std::string& id, const std::string& title, std::optional<int64_t> row,
                        std::optional<int64_t> col, const std::string& created) {
    db::SessionRecord r;
    r.id = id;
    r.title = title;
    r.kind = "pty";
    r.status = "exited";
    r.command = "/bin/zsh";
    r.grid_row = row;
    r.grid_col = col;
    r.created_at = r.updated_at = created;
    store().insert_session(r);
  };
  start_ready();
  // The first two rows collide on purpose: one id is a prefix of the other, both titles contain
  // "server", and both sit at position 1, 2. The times, one second apart, decide which is newer.
  seed("abc123", "Build Server", 1, 2, "2026-01-01T00:00:01+00:00");
  seed("abc1234", "server logs", 1, 2, "2026-01-01T00:00:02+00:00");
  seed("def456", "Готово Ёлка", 3, 4, "2026-01-01T00:00:03+00:00");
  // This id looks like a position with a number too many and tests that such a target falls
  // through to the id prefix.
  seed("1,2,3x", "odd", std::nullopt, std::nullopt, "2026-01-01T00:00:04+00:00");

  // Shared positions and ambiguous titles differ: "1,2" silently takes the newer session, while
  // "server" is refused and lists the titles, newest first. A position may carry brackets, blanks,
  // a leading zero or a plus sign, so "[ 01 , +2 ]" reads as 1, 2.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"abc123", "abc123"},          // exact id beats the prefix of abc1234
      {"1,2", "abc1234"},            // the newer of two sessions at one position
      {"1:2", "abc1234"},
      {"[ 01 , +2 ]", "abc1234"},
      {"3,4", "def456"},
      {"1,2,3", "1,2,3x"},           // no position: an id prefix
      {"LOGS", "abc1234"},           // titles ignore case
      {"ёлка", "def456"},            // in every script
      {"def", "def456"},
      {"server", "error: multiple sessions match \"server\" (titled \"server logs\", \"Build Server\"); use a longer id"},
      {"DEF", "error: no session matches \"DEF\""},  // ids are case-sensitive
      {"9,9", "error: no session matches \"9,9\""},
      {"say \"hi\"", "error: no session matches \"say \\\"hi\\\"\""},
  };
  for (const auto& [target, expected] : table) {
    std::string got;
    // Turns a refusal into text with the prefix "error: ", so that one table can hold ids and
    // messages. Exceptions of other types still fail the test.
    try {
      got = call("transcript.tail", {{"target", target}})["session_id"];
    } catch (const client::RuntimeClientError& e) {
      got = "error: " + e.detail();
    }
    EXPECT_EQ(got, expected) << target;
  }
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
