// vimo-events' filter, its id reading and the cursor taken from what the filter kept.
#include "session_tools/event_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vimo::cli::session_tools;
namespace json = vimo::json;

// Events as the daemon's reply carries them, parsed by the strict reader (so integer types
// are those a real reply has), and one element that is not an event at all.
const json::Value kEvents = json::parse(R"([
  {"id":1,"kind":"session.spawned","subject_id":"abc-123","message":"spawned shell","payload":{}},
  {"id":2,"kind":"session.sent","subject_id":"abc-123","message":"sent 5 bytes"},
  {"id":3,"kind":"kanban.session_moved","subject_id":"def-456","message":"moved to Review"},
  {"id":4,"kind":"daemon.shutdown","subject_id":null,"message":"Daemon *stopped*"},
  7
])");

// The ids of the kept events ("x" for the element without one).
std::string kept_ids(const std::string& filter) {
  std::string ids;
  for (const json::Value& e : filter_events(&kEvents, filter)) {
    const auto id = event_id(e);
    ids += (ids.empty() ? "" : ",") + (id ? std::to_string(*id) : std::string("x"));
  }
  return ids;
}

TEST(EventFilter, KeepsTheMatchingEventsInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"*", "1,2,3,4,x"},
      {"", "1,2,3,4,x"},
      {" \t\n", "1,2,3,4,x"},
      {"\xe3\x80\x80", "1,2,3,4,x"},  // ideographic space
      {" *", "4"},                     // a substring, not a wildcard
      {"kind:", "1,2,3,4,x"},
      {"session:", "1,2,3,4,x"},
      {"kind:session", "1,2"},
      {"session", "1,2,3"},
      {"session:abc", "1,2"},
      {"session:def-456", "3"},
      {"kind:daemon.shutdown", "4"},
      {"bytes", "2"},
      {"456", "3"},
      {" session", ""},  // untrimmed
      {"SESSION", ""},
      {"Kind:session", ""},
      {"session.*", ""},
  };
  for (const auto& [filter, ids] : cases) {
    EXPECT_EQ(kept_ids(filter), ids) << "filter '" << filter << "'";
  }
  EXPECT_TRUE(filter_events(nullptr, "*").empty());
  const json::Value not_a_list = json::parse(R"({"id":1})");
  EXPECT_TRUE(filter_events(&not_a_list, "*").empty());
}

TEST(EventFilter, ReadsIdsWithinTheSigned64BitRange) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {R"({"id":5})", 5},
      {R"({"id":0})", 0},
      {R"({"id":-3})", -3},
      {R"({"id":9223372036854775807})", INT64_MAX},
      {R"({"id":-9223372036854775808})", INT64_MIN},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"({"id":18446744073709551615})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":5.0})", std::nullopt},
      {R"({"id":1e2})", std::nullopt},
      {R"({"id":"5"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([5])", std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    EXPECT_EQ(event_id(json::parse(text)), id) << text;
  }
}

TEST(EventFilter, CursorIsTheLargestIdOfTheKeptEvents) {
  const auto cursor = [](const char* text) {
    const json::Value events = json::parse(text);
    return largest_event_id(std::vector<json::Value>(events.begin(), events.end()));
  };
  EXPECT_EQ(cursor(R"([{"id":1},{"id":9223372036854775808},{"id":3},{"id":2.5}])"), 3);
  EXPECT_EQ(cursor(R"([{"id":-7},{"id":-2}])"), -2);
  EXPECT_EQ(cursor(R"([{"kind":"x"},5])"), 0);
  EXPECT_EQ(cursor("[]"), 0);
  // Only what passed the filter counts.
  EXPECT_EQ(largest_event_id(filter_events(&kEvents, "kind:session")), 2);
}

TEST(EventFilter, TextMembersOfOtherTypesReadEmpty) {
  const json::Value event = json::parse(R"({"kind":5,"subject_id":null,"message":"m"})");
  EXPECT_EQ(event_text(event, "kind"), "");
  EXPECT_EQ(event_text(event, "subject_id"), "");
  EXPECT_EQ(event_text(event, "message"), "m");
  EXPECT_TRUE(event_matches_filter(event, "session:"));
  EXPECT_FALSE(event_matches_filter(event, "session:a"));
}

}  // namespace
