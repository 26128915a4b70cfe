// vimo-events end to end against a real vimod: the listing in three modes, the filter, and
// following with its own stream connection until the daemon shuts down.
#include <gtest/gtest.h>

#include <sstream>

#include "session_tools/tools_test_support.hpp"
#include "vimo/cli/output.hpp"

namespace vimo::cli::session_tools::testing {
namespace {

// The expected output is built from what the daemon itself returns for events.list, so the tests
// need not know ids or times in advance. The limit of 500 is far above the few events a test
// makes.
class EventsToolTest : public ToolsTest {
 protected:
  // The stored events, oldest first.
  json::Value stored_events() { return call("events.list", {{"limit", 500}})["events"]; }
};

TEST_F(EventsToolTest, ListingInThreeModesAndFiltered) {
  start_daemon();
  const std::string id = spawn_cat("cat-e");
  ASSERT_EQ(run({"vimo-send", "cat-e", "one"}).status, 0);
  const json::Value all = stored_events();
  ASSERT_EQ(all.size(), 2u);  // spawned, sent
  // The second event alone, which both "--tail 1" and the filter kind:session.sent must leave.
  const json::Value sent = json::Value::array({all[1]});
  const struct {
    std::vector<std::string> argv;
    std::string out;
  } cases[] = {
      {{"vimo-events"}, json::compact(json::Value{{"events", all}}) + "\n"},
      {{"vimo-events", "--human", "*"}, json::pretty(json::Value{{"events", all}}) + "\n"},
      {{"vimo-events", "--toon", "--human", "kind:session.sent"},
       cli::output::json_text(sent, cli::output::OutputMode::Toon)},
      {{"vimo-events", "session:" + id.substr(0, 8)}, json::compact(json::Value{{"events", all}}) + "\n"},
      {{"vimo-events", "--tail", "1"}, json::compact(json::Value{{"events", sent}}) + "\n"},
      {{"vimo-events", "--tail", "0"}, "{\"events\":[]}\n"},
      {{"vimo-events", "--toon", "no such text"}, ""},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run(c.argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.argv.back();
  }
}

TEST_F(EventsToolTest, FollowPrintsEachNewMatchingEventOnceUntilTheDaemonStops) {
  start_daemon();
  const std::string id = spawn_cat("cat-f");
  ASSERT_EQ(run({"vimo-send", "cat-f", "listed"}).status, 0);
  // "listed" is already stored, so it has to come from the first listing; the two later sends have
  // to come through the stream.
  auto follower = start({"vimo-events", "--follow", "--toon", "kind:session.sent"});
  const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  // Waiting for the first line keeps the later sends out of the listing, so the hand-over from
  // listing to stream is really tested.
  ASSERT_TRUE(follower->wait_for_stdout([&](const std::string& s) { return lines(s) == 1; })) << follower->err();
  ASSERT_EQ(run({"vimo-send", "cat-f", "second"}).status, 0);
  ASSERT_EQ(run({"vimo-send", "cat-f", "third"}).status, 0);
  // The condition is "at least 3" so that a line printed twice ends the wait and then fails the
  // comparison below, not the wait itself.
  ASSERT_TRUE(follower->wait_for_stdout([&](const std::string& s) { return lines(s) >= 3; })) << follower->out();

  std::string expected;
  for (const auto& event : stored_events()) {
    if (event["kind"] != "session.sent") continue;
    expected += std::to_string(event["id"].get<int64_t>()) + "\tsession.sent\t" + id + "\t" +
                event["message"].get<std::string>() + "\n";
  }
  EXPECT_EQ(follower->out(), expected);
  std::istringstream in(follower->out());
  int64_t last = 0;
  for (std::string line; std::getline(in, line);) {
    // stoll stops at the tab after the id. Ids must rise strictly, so a repeated event fails here
    // as well.
    const int64_t event_id = std::stoll(line);
    EXPECT_GT(event_id, last) << follower->out();
    last = event_id;
  }

  stop_daemon();
  // The daemon closing the stream counts as a failure to the follower, hence status 1 and the
  // end-of-file text.
  EXPECT_EQ(follower->wait(), 1);
  EXPECT_EQ(follower->err(), "Error: failed to fill whole buffer\n");
  // Nothing arrived twice, and the shutdown events did not pass the filter.
  EXPECT_EQ(follower->out(), expected);
}

TEST_F(EventsToolTest, FollowWithAnEmptyListingStartsFromTheBeginning) {
  start_daemon();
  spawn_cat("cat-z");
  // Nothing is listed, so the cursor is 0 and the stream replays the whole log.
  auto follower = start({"vimo-events", "--follow", "--tail", "0"});
  ASSERT_TRUE(follower->wait_for_stdout([](const std::string& s) { return s.find("session.spawned") != std::string::npos; }))
      << follower->err();
  // Only the start is compared, because later events may already have been printed after the first
  // one.
  const json::Value first = stored_events()[0];
  EXPECT_TRUE(follower->out().starts_with(json::compact(first) + "\n")) << follower->out();
}

}  // namespace
}  // namespace vimo::cli::session_tools::testing
