// The advisor relay between real sessions: a shell executioner and a codex stand-in advisor.
#include "projects/projects_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;

// Turns echo off and says so in a file (typed words must not show up as output), waits for
// "go", then prints two lines, pauses, prints them again, pauses, prints a line wrapped in
// colour and title sequences, and waits for "more" before a last line.
std::string executioner_script(const fs::path& ready) {
  return "stty -echo; : > '" + ready.string() + "'; read go; printf 'one\\ntwo\\n'; sleep 1; "
         "printf 'one\\ntwo\\n'; sleep 1; printf '\\033[31mred\\033[0m \\033]0;title\\007plain\\n'; "
         "read more; printf 'after kill\\n'; read end";
}

std::string report(const std::string& executioner, const std::string& output) {
  return "[advisor-relay]\nexecutioner: " + executioner + "\nstatus: idle\noutput:\n" + output;
}

class Advisor : public ProjectsDaemonTest {
 protected:
  void SetUp() override {
    ProjectsDaemonTest::SetUp();
    start_daemon();
  }
  std::string input_of(const std::string& advisor) { return read_file(record_dir() / (advisor + ".input")); }
  std::vector<db::TranscriptChunkRecord> relayed_chunks(const std::string& advisor) {
    std::vector<db::TranscriptChunkRecord> out;
    for (auto& c : store().transcript_after(advisor, 0, 100000))
      if (c.stream == "advisor-relay") out.push_back(std::move(c));
    return out;
  }
};

TEST_F(Advisor, ReportsReachTheAdvisorOnceWithoutControlsUntilItIsKilled) {
  const std::string advisor = spawn({{"engine", "codex"}, {"prompt", "advise"}, {"title", "advisor"}});
  recorded(advisor, ".argc");
  const fs::path ready = record_dir() / "executioner.ready";
  const std::string executioner =
      spawn({{"engine", "shell"}, {"command", executioner_script(ready)}, {"title", "executioner"}});
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));

  EXPECT_EQ(call("advisor.link", {{"executioner_id", "executioner"}, {"advisor_id", advisor.substr(0, 8)}}),
            (Value{{"advisor_id", advisor}, {"executioner_id", executioner}}));
  const auto linked = events_of("advisor.linked");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].subject_id, executioner);
  EXPECT_EQ(linked[0].payload, (Value{{"advisor_id", advisor}}));

  call("session.send", {{"target", executioner}, {"message", "go"}});
  const std::string first = report(executioner, "one\ntwo");
  const std::string second = report(executioner, "red plain");
  // The repeated report of the second pause would arrive before the third one.
  ASSERT_TRUE(eventually([&] { return input_of(advisor).size() >= first.size() + second.size() + 2; }, 10000ms))
      << input_of(advisor);
  EXPECT_EQ(input_of(advisor), first + "\n" + second + "\n");

  // The relay stores its chunk and event after typing, so they may trail the typed input.
  ASSERT_TRUE(eventually([&] { return relayed_chunks(advisor).size() >= 2 && events_of("advisor.relayed").size() >= 2; }));
  const auto chunks = relayed_chunks(advisor);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].chunk, first);
  EXPECT_EQ(chunks[1].chunk, second);
  const auto relayed = events_of("advisor.relayed");
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].subject_id, executioner);
  EXPECT_EQ(relayed[0].message, "executioner output relayed to advisor");
  EXPECT_EQ(relayed[0].payload, (Value{{"advisor_id", advisor}, {"chars", first.size()}, {"status", "idle"}}));

  call("session.kill", {{"target", advisor}});
  call("session.send", {{"target", executioner}, {"message", "more"}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : store().transcript_tail(executioner, 50))
      if (c.chunk.find("after kill") != std::string::npos) return true;
    return false;
  }));
  call("session.send", {{"target", executioner}, {"message", "end"}});
  ASSERT_TRUE(eventually([&] { return call("session.list")["sessions"][0]["status"] == "done"; }));
  // The executioner's last pause and its end have been relayed to nobody.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events_of("advisor.relayed").size(), 2u);
  EXPECT_EQ(input_of(advisor), first + "\n" + second + "\n");
}

// An advisor whose terminal takes no input fills up; from then on its reports are dropped
// (logged once, no relay event) and the executioner's recording keeps up with its output.
TEST_F(Advisor, AnAdvisorThatNeverReadsDoesNotHoldUpTheRecording) {
  const fs::path ready = record_dir() / "advisor.ready", go = record_dir() / "go";
  const std::string advisor = spawn({{"engine", "shell"},
                                     {"command", "stty raw -echo; : > '" + ready.string() + "'; exec sleep 1000"},
                                     {"title", "advisor"}});
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  const std::string executioner =
      spawn({{"engine", "shell"},
             {"command", "x=$(printf '%3000s' '' | tr ' ' x); while [ ! -e '" + go.string() +
                             "' ]; do sleep 0.02; done; for i in {1..800}; do printf 'line %04d %s\n' $i $x; done; "
                             "printf 'all printed\n'; exec sleep 1000"},
             {"title", "executioner"}});
  call("advisor.link", {{"executioner_id", executioner}, {"advisor_id", advisor}});
  std::ofstream(go) << "go";

  const auto recorded_output = [&] {
    std::string out;
    for (const auto& c : store().transcript_after(executioner, 0, 1000000))
      if (c.stream == "stdout") out += c.chunk;
    return out;
  };
  ASSERT_TRUE(eventually([&] { return recorded_output().find("all printed") != std::string::npos; }, 15000ms))
      << recorded_output().size() << " bytes recorded";
  EXPECT_EQ(count_of(recorded_output(), "\r\nline "), 799u);
  EXPECT_EQ(log_count("advisor relay report dropped", 1), 1u) << log();
  // Only delivered reports are stored and announced.
  size_t relayed = 0;
  for (const auto& e : store().list_events(100000)) relayed += e.kind == "advisor.relayed";
  EXPECT_EQ(relayed, relayed_chunks(advisor).size());
}

// The relay sees the output as stored: a character cut by a pause arrives whole in the next report.
TEST_F(Advisor, ACharacterSplitAcrossReadsIsRelayedWhole) {
  const std::string advisor = spawn({{"engine", "codex"}, {"prompt", "advise"}, {"title", "advisor"}});
  recorded(advisor, ".argc");
  const fs::path ready = record_dir() / "executioner.ready";
  const std::string executioner =
      spawn({{"engine", "shell"},
             {"command", "stty -echo -opost; : > '" + ready.string() +
                             "'; read go; printf 'caf\\303'; read more; printf '\\251\\n'; read end"},
             {"title", "executioner"}});
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  call("advisor.link", {{"executioner_id", executioner}, {"advisor_id", advisor}});
  call("session.send", {{"target", executioner}, {"message", "go"}});
  const std::string first = report(executioner, "caf") + "\n";
  ASSERT_TRUE(eventually([&] { return input_of(advisor).size() >= first.size(); }, 10000ms)) << input_of(advisor);
  EXPECT_EQ(input_of(advisor), first);
  call("session.send", {{"target", executioner}, {"message", "more"}});
  const std::string both = first + report(executioner, "\u00e9") + "\n";
  ASSERT_TRUE(eventually([&] { return input_of(advisor).size() >= both.size(); }, 10000ms)) << input_of(advisor);
  EXPECT_EQ(input_of(advisor), both);
}

TEST_F(Advisor, LinkChecksBothSessionsInOrder) {
  insert_session("dead-1", "gone", "exited");
  const std::string live = spawn({{"engine", "shell"}, {"command", "sleep 30"}, {"title", "sleeper"}});
  const std::pair<Value, std::string> cases[] = {
      {{{"advisor_id", "x"}}, "missing required string field \"executioner_id\""},
      {{{"executioner_id", "x"}, {"advisor_id", " "}}, "missing required string field \"advisor_id\""},
      {{{"executioner_id", "nope"}, {"advisor_id", "also-nope"}}, "no session matches \"nope\""},
      {{{"executioner_id", "sleeper"}, {"advisor_id", live}}, "advisor.link requires two different sessions"},
      {{{"executioner_id", "dead-1"}, {"advisor_id", live}}, "executioner session dead-1 is not live"},
      {{{"executioner_id", live}, {"advisor_id", "gone"}}, "advisor session dead-1 is not live"},
  };
  for (const auto& [payload, message] : cases) EXPECT_EQ(error_message("advisor.link", payload), message) << payload;
  EXPECT_TRUE(events_of("advisor.linked").empty());
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
