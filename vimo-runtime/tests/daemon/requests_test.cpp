// Requests answered by a real vimod: status, versions, kinds, events and settings.
#include <regex>
#include <thread>

#include "daemon/daemon_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;

// Puts requests to a running vimod over its socket and compares the replies with exact expected
// values. The fixture starts the daemon before each test body, so every test can count on one that
// answers. exchange and request_raw expose the reply as sent, errors included, while call returns
// only the data and throws on a refusal, which error_message turns into text to compare. Many
// tests also look into the store directly, so that what was saved is checked apart from what was
// answered.
class Requests : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    start_ready();
  }
  // Gives the detail of the error that call throws. When call succeeds, the failure is recorded
  // without a throw and "" is returned, so a loop over cases goes on to the next one.
  std::string error_message(std::string_view kind, Value payload) {
    try {
      call(kind, std::move(payload));
    } catch (const client::RuntimeClientError& e) {
      // Checked here so that every test that uses this helper also pins the error code.
      EXPECT_EQ(e.code(), "runtime_error");
      return e.detail();
    }
    ADD_FAILURE() << kind << " did not fail";
    return "";
  }
};

// The reply is compared as text and not as parsed JSON, so key order, spacing, an unexpected field
// or a missing "error":null would each fail it. The runtime id and schema version are read from
// the store and the code because they are not fixed values.
TEST_F(Requests, StatusReplyHasItsFieldsInSortedOrder) {
  const std::string reply = exchange(frame(R"({"request_id":"r1","version":1,"kind":"runtime.status","payload":{}})"));
  const std::string runtime_id = store().runtime_id();
  const std::string expected_body =
      R"({"request_id":"r1","version":1,"ok":true,"data":{"active_project":null,"db":")" + db_path().string() +
      R"(","live_sessions":0,"profile":"p","runtime_id":")" + runtime_id + R"(","schema_version":)" +
      std::to_string(db::kSchemaVersion) + R"(,"socket":")" + socket_path().string() + R"("},"error":null})";
  // The expected body is framed by the same helper as the request, so the framing bytes are
  // compared too.
  EXPECT_EQ(reply, frame(expected_body));
}

// regex_match has to cover the whole log, so a second line, or any text before or after this one,
// fails the test.
TEST_F(Requests, StartUpLogsOneListeningLine) {
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vimod listening profile=p socket=(\S+) db=(\S+)\n)");
  std::smatch m;
  const std::string text = log();
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  EXPECT_EQ(m[1].str(), socket_path().string());
  EXPECT_EQ(m[2].str(), db_path().string());
}

// A refusal still carries the caller's request_id, and has an error in place of data.
TEST_F(Requests, OtherVersionsAreRefusedWithoutReconciling) {
  const auto resp = request_raw(R"({"request_id":"v2","version":2,"kind":"runtime.status"})");
  EXPECT_EQ(resp.request_id, "v2");
  EXPECT_FALSE(resp.ok);
  EXPECT_FALSE(resp.data.has_value());
  ASSERT_TRUE(resp.error.has_value());
  EXPECT_EQ(resp.error->code, "bad_version");
  EXPECT_EQ(resp.error->message, "protocol version 2 is not supported by vimod 1");
}

// The near misses differ from real kinds in case, by a trailing space and by one added letter, so
// a lookup that folds case, trims or matches prefixes would fail here.
TEST_F(Requests, KindsMatchByteForByte) {
  for (const std::string kind : {"Runtime.status", "runtime.status ", "events.streams", "nothing"}) {
    // compact turns the kind into a quoted JSON string. The version is left out, and the complaint
    // is still about the kind, so a missing version is no error.
    const auto resp = request_raw(R"({"request_id":"k","kind":)" + json::compact(kind) + "}");
    ASSERT_TRUE(resp.error.has_value()) << kind;
    EXPECT_EQ(resp.error->code, "runtime_error");
    EXPECT_EQ(resp.error->message, "unknown runtime request kind: " + kind);
    EXPECT_FALSE(resp.data.has_value());
  }
}

// The array form is positional: request id, version, kind, payload, where the payload may be left
// off the end. The object form may omit the version and carry an unknown member, here "extra".
TEST_F(Requests, ArrayFormAndDefaultsAreServed) {
  const auto array_form = request_raw(R"(["r9", 1, "runtime.status", {}])");
  EXPECT_EQ(array_form.request_id, "r9");
  EXPECT_TRUE(array_form.ok);
  ASSERT_TRUE(array_form.data.has_value());
  EXPECT_EQ((*array_form.data)["profile"], "p");
  const auto no_payload = request_raw(R"(["r10", 1, "runtime.status"])");
  EXPECT_TRUE(no_payload.ok);
  const auto object_form = request_raw(R"({"kind":"settings.get","request_id":"r11","extra":[1]})");
  EXPECT_TRUE(object_form.ok);
  EXPECT_EQ(object_form.request_id, "r11");
}

// With ids 1 to 10 stored, a limit of 3 gives 8, 9, 10: the newest are chosen, then listed oldest
// first. A limit of 0 means no events and not the default. The literal ids rely on a store that
// holds no events when the test begins.
TEST_F(Requests, EventsListKeepsTheNewestInOrder) {
  for (int i = 1; i <= 10; ++i) call("events.notify", {{"title", "n" + std::to_string(i)}});
  auto ids = [&](Value payload) {
    std::vector<int64_t> out;
    const Value reply = call("events.list", std::move(payload));
    for (const auto& e : reply["events"]) out.push_back(e["id"].get<int64_t>());
    return out;
  };
  EXPECT_EQ(ids({{"limit", 3}}), (std::vector<int64_t>{8, 9, 10}));
  EXPECT_EQ(ids({{"limit", 0}}), std::vector<int64_t>{});
  EXPECT_EQ(ids(nullptr).size(), 10u);
}

// Of 90 events, 80 come back when no limit is given, and all 90 for a limit of 1000, so 80 is the
// default and not an upper bound.
TEST_F(Requests, EventsListCapsItsLimit) {
  for (int i = 0; i < 90; ++i) call("events.notify", {{"title", "t"}});
  EXPECT_EQ(call("events.list")["events"].size(), 80u);
  EXPECT_EQ(call("events.list", {{"limit", 1000}})["events"].size(), 90u);
}

// A member of another type, or a number out of its range, is refused with its name and what it
// was, before anything is done; null counts as absent.
TEST_F(Requests, MembersOfTheWrongTypeAreRefusedNamingThem) {
  // Written straight into the store as an exited session, so the transcript and session requests
  // below have a target without a program being run.
  db::SessionRecord row;
  row.id = row.title = "old";
  row.kind = "pty";
  row.status = "exited";
  row.command = "/bin/sh";
  row.created_at = row.updated_at = "2024-01-01T00:00:00+00:00";
  store().insert_session(row);
  // The unsigned range applies to limit and the signed one to after_cursor. The case of 1 << 63 is
  // 9223372036854775808, one more than the signed maximum. A number that does not fit, 2.5
  // included, is answered with the range, a value of another type only with the word integer.
  const std::string kUnsigned = "an integer from 0 to 18446744073709551615";
  const std::string kSigned = "an integer from -9223372036854775808 to 9223372036854775807";
  const struct {
    const char* kind;
    Value payload;
    std::string expected;
  } cases[] = {
      {"events.list", {{"limit", "5"}}, R"(field "limit" must be an integer, not a string)"},
      {"events.list", {{"limit", -1}}, R"(field "limit" must be )" + kUnsigned + ", not -1"},
      {"events.list", {{"limit", 2.5}}, R"(field "limit" must be )" + kUnsigned + ", not 2.5"},
      {"transcript.tail", {{"target", "old"}, {"text", "yes"}}, R"(field "text" must be a boolean, not a string)"},
      {"transcript.read", {{"target", "old"}, {"after_cursor", "x"}},
       R"(field "after_cursor" must be an integer, not a string)"},
      {"transcript.read", {{"target", "old"}, {"after_cursor", uint64_t{1} << 63}},
       R"(field "after_cursor" must be )" + kSigned + ", not 9223372036854775808"},
      {"transcript.read", {{"target", "old"}, {"limit", Value::array()}},
       R"(field "limit" must be an integer, not an array)"},
      {"session.read", {{"target", "old"}, {"raw", 1}}, R"(field "raw" must be a boolean, not 1)"},
      {"events.notify", {{"title", "x"}, {"severity", 7}}, R"(field "severity" must be a string, not 7)"},
      {"events.notify", {{"title", "x"}, {"body", Value::object()}}, R"(field "body" must be a string, not an object)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.kind, c.payload), c.expected) << c.kind << " " << c.payload;
  // The stream's own members, in its one error frame.
  const auto stream = request_raw(R"({"request_id":"s","version":1,"kind":"events.stream","payload":{"poll_ms":"fast"}})");
  ASSERT_TRUE(stream.error.has_value());
  EXPECT_EQ(stream.error->message, R"(field "poll_ms" must be an integer, not a string)");
  // The two refused notifies had a usable title, "x", so an event would be listed here if the
  // title were stored before the other members were checked.
  EXPECT_TRUE(call("events.list", {{"limit", nullptr}})["events"].empty()) << "a refused notify stored nothing";
  EXPECT_EQ(call("transcript.read", {{"target", "old"}, {"after_cursor", nullptr}, {"text", nullptr}})["chunks"],
            Value::array());
}

// Only the title is trimmed, both in the message and in the payload. A null body becomes "", while
// a body of " b " keeps its spaces and an unusual severity such as "LOUD" is stored as given.
TEST_F(Requests, NotifyStoresATrimmedTitleWithDefaults) {
  const Value reply = call("events.notify", {{"title", "  hello there \n"}, {"body", nullptr}});
  EXPECT_EQ(reply["kind"], "user.broadcast");
  const auto events = call("events.list")["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], reply["id"]);
  EXPECT_EQ(events[0]["kind"], "user.broadcast");
  EXPECT_EQ(events[0]["message"], "hello there");
  EXPECT_EQ(events[0]["subject_id"], nullptr);
  EXPECT_EQ(events[0]["payload"],
            Value({{"body", ""}, {"severity", "info"}, {"source", "runtime"}, {"title", "hello there"}}));
  call("events.notify", {{"title", "x"}, {"body", " b "}, {"severity", "LOUD"}});
  // A limit of 1 picks the newest event, the one just stored.
  EXPECT_EQ(call("events.list", {{"limit", 1}})["events"][0]["payload"],
            Value({{"body", " b "}, {"severity", "LOUD"}, {"source", "runtime"}, {"title", "x"}}));
}

// A title of the wrong type gets the same message as an absent or blank one, unlike severity and
// body, whose errors name the type. A payload that is an array counts as having no title.
TEST_F(Requests, NotifyWithoutAUsableTitleFailsAndStoresNothing) {
  for (const Value& payload : {Value(nullptr), Value({{"title", "   "}}), Value({{"title", 5}}), Value::array()}) {
    EXPECT_EQ(error_message("events.notify", payload), "missing required string field \"title\"") << payload;
  }
  EXPECT_TRUE(call("events.list")["events"].empty());
}

// The value need not be an object: a string, a number, an array and false all come back unchanged,
// and each set replaces the whole previous value.
TEST_F(Requests, SettingsRoundTripAsOpaqueValues) {
  EXPECT_EQ(call("settings.get"), Value({{"settings", nullptr}}));
  for (const Value& value : {Value("dark"), Value(3.5), Value::array({1, "a", nullptr}), Value(false)}) {
    EXPECT_EQ(call("settings.set", {{"settings", value}}), Value({{"settings", value}}));
    EXPECT_EQ(call("settings.get"), Value({{"settings", value}}));
  }
  // A request with neither settings nor changes is accepted and replaces the stored false with
  // null, which is kept as the JSON text null.
  EXPECT_EQ(call("settings.set", {{"other", 1}}), Value({{"settings", nullptr}}));
  EXPECT_EQ(store().meta("tui_settings"), "null");
  EXPECT_EQ(call("settings.get"), Value({{"settings", nullptr}}));
}

// Keys are sorted at every depth, alpha before zeta and a before b, while the array keeps its
// order. The event tells that settings changed but carries none of their content.
TEST_F(Requests, SettingsAreStoredCompactWithSortedKeys) {
  call("settings.set", json::parse(R"({"settings": {"zeta": 1, "alpha": {"b": 2, "a": [1, 2]}}})"));
  EXPECT_EQ(store().meta("tui_settings"), R"({"alpha":{"a":[1,2],"b":2},"zeta":1})");
  const auto last = call("events.list", {{"limit", 1}})["events"][0];
  EXPECT_EQ(last["kind"], "settings.updated");
  EXPECT_EQ(last["message"], "TUI settings updated");
  EXPECT_EQ(last["payload"], Value({{"source", "tui"}}));
}

// Changes name only their keys: the stored record keeps every other key, also when many
// clients change keys at the same moment, and the reply is the record as stored.
TEST_F(Requests, SettingsChangesMergeOverTheStoredRecordInOneStep) {
  // k0 exists beforehand, so one client overwrites a key, 0 to 100, while the other eleven add
  // theirs.
  call("settings.set", {{"settings", {{"kept", "yes"}, {"k0", 0}}}});
  constexpr int kClients = 12;
  std::vector<std::thread> clients;
  // Each client changes a key of its own. If reading, merging and storing were not one step, two
  // clients could start from the same record and the later write would drop the other's key.
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([this, i] { call("settings.set", {{"changes", {{"k" + std::to_string(i), i + 100}}}}); });
  for (auto& t : clients) t.join();
  Value want{{"kept", "yes"}};
  for (int i = 0; i < kClients; ++i) want["k" + std::to_string(i)] = i + 100;
  EXPECT_EQ(call("settings.get"), Value({{"settings", want}}));

  // A null in changes is stored as the key's value and does not remove the key. An empty changes
  // object is accepted and answers with the record as it stands.
  want["kept"] = nullptr;
  EXPECT_EQ(call("settings.set", {{"changes", {{"kept", nullptr}}}}), Value({{"settings", want}}));
  EXPECT_EQ(call("settings.set", {{"changes", Value::object()}}), Value({{"settings", want}}));
  EXPECT_EQ(call("events.list", {{"limit", 1}})["events"][0]["kind"], "settings.updated");

  // A stored value that is not an object, or does not parse, has no keys to keep.
  for (const std::string stored : {"[1,2]", "\"dark\"", "{not json"}) {
    // Replaced behind the daemon's back: if it merged over a copy it remembered, the first pass
    // would bring back the earlier k keys.
    store().set_meta("tui_settings", stored);
    EXPECT_EQ(call("settings.set", {{"changes", {{"a", 1}}}}), Value({{"settings", {{"a", 1}}}})) << stored;
    EXPECT_EQ(store().meta("tui_settings"), R"({"a":1})") << stored;
  }
}

// The last case has two valid members that ask for 2 and 3. It is refused rather than one being
// preferred, and a stays 1.
TEST_F(Requests, BadSettingsChangesAreRefusedAndStoreNothing) {
  call("settings.set", {{"settings", {{"a", 1}}}});
  const std::vector<std::pair<Value, std::string>> cases{
      {{{"changes", Value::array({1})}}, "settings changes must be an object"},
      {{{"changes", "a=2"}}, "settings changes must be an object"},
      {{{"changes", {{"a", 2}}}, {"settings", {{"a", 3}}}}, "settings.set takes either settings or changes, not both"},
  };
  for (const auto& [payload, message] : cases) EXPECT_EQ(error_message("settings.set", payload), message) << payload;
  EXPECT_EQ(store().meta("tui_settings"), R"({"a":1})");
}

// The second text begins with a complete JSON value, [1], so it only reads as null when text after
// the first value is rejected too.
TEST_F(Requests, UnreadableStoredSettingsReadAsNull) {
  store().set_meta("tui_settings", "{not json");
  EXPECT_EQ(call("settings.get"), Value({{"settings", nullptr}}));
  store().set_meta("tui_settings", "[1] [2]");
  EXPECT_EQ(call("settings.get"), Value({{"settings", nullptr}}));
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
