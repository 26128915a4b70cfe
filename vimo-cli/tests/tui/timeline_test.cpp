/*
 * Checks how daemon events become timeline text, either as readable blocks or as raw JSON lines. A
 * block starts with the event's time and label, followed by indented lines for whichever of
 * message, target and payload it has. timeline_text applies one of the two forms to a whole reply,
 * chosen by its first argument. The formatter has to give some text for any value, so many cases
 * are incomplete or mistyped events.
 */
#include <gtest/gtest.h>

#include "vimo/tui/model/timeline.hpp"

namespace {

using namespace vimo::cli::tui::model;
using vimo::json::parse;

// The clock is printed as written in the event's own offset, not converted: 11:26:53 at +02:00
// stays 11:26:53. A time without an offset is not accepted and shows dashes, which keep the
// columns aligned.
TEST(Timeline, FormatsEventLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind": "session.spawned", "message": "Spawned codex", "created_at": "2026-03-14T09:26:53.123Z"})",
       "03-14 09:26:53  Spawned session\n  Spawned codex"},
      {R"({"kind": "session.spawned", "created_at": "2026-03-14T11:26:53+02:00"})", "03-14 11:26:53  Spawned session"},
      {R"({"kind": "session.sent", "created_at": "2026-12-31T23:30:00-05:00"})", "12-31 23:30:00  Sent message"},
      {R"({"kind": "session.killed", "created_at": "2026-03-14T09:26:53"})", "-- --:--:--  Session stopped"},
      {R"({"kind": "session.stopped", "created_at": 5})", "-- --:--:--  session.stopped"},
      {R"({"kind": "workflow.accepted"})", "-- --:--:--  workflow.accepted"},
      {R"({"kind": ""})", "-- --:--:--  "},
      {R"({"message": ""})", "-- --:--:--  event"},
      {"42", "-- --:--:--  event"},
      {R"({"kind": "user.broadcast", "subject_id": ""})", "-- --:--:--  Notice\n  target "},
      {R"({"kind": "session.sent", "subject_id": "0f8e3a2c-1b2d-4c5e-8f90-123456789abc"})",
       "-- --:--:--  Sent message\n  target 0f8e3a2c"},
      {R"({"kind": "project.added", "payload": {"project": {"name": "Vimo", "root": "/src/v"}, "title": "t"}})",
       "-- --:--:--  Added project\n  project Vimo  /src/v"},
      {R"({"kind": "project.added", "payload": {"project": 3}})", "-- --:--:--  Added project\n  project unnamed  "},
      {R"({"kind": "user.broadcast", "payload": {"title": "Heads up", "body": "deploy at 5"}})",
       "-- --:--:--  Notice\n  Heads up: deploy at 5"},
      {R"({"kind": "user.broadcast", "payload": {"title": "Heads up", "body": ""}})", "-- --:--:--  Notice\n  Heads up"},
      {R"({"kind": "session.spawned", "payload": {"title": 4, "engine": "codex"}})",
       "-- --:--:--  Spawned session\n  engine codex  "},
      {R"({"kind": "session.spawned", "payload": {"engine": "shell", "cwd": "/tmp"}})",
       "-- --:--:--  Spawned session\n  engine shell  /tmp"},
      {R"({"kind": "kanban.moved", "payload": {}})", "-- --:--:--  Moved card"},
      {R"({"kind": "kanban.moved", "payload": null})", "-- --:--:--  Moved card"},
      {R"({"kind": "kanban.moved", "payload": {"lane": "done"}})", "-- --:--:--  Moved card"},
      {R"({"kind": "session.sent", "message": "hi", "subject_id": "abc", "payload": {"engine": "codex"},
           "created_at": "2026-01-02T03:04:05Z"})",
       "01-02 03:04:05  Sent message\n  hi\n  target abc\n  engine codex  "},
  };
  // Absent and empty differ by field. A missing kind reads "event" but an empty one stays empty;
  // an empty message adds no line, yet an empty subject still adds a target line. In the payload a
  // project or a title is shown if usable, and a title of the wrong type lets the engine line
  // appear instead. Missing parts leave their separator behind, hence the trailing spaces.
  for (const auto& [json, text] : cases) EXPECT_EQ(format_event_line(parse(json)), text) << json;
}

TEST(Timeline, LabelsEveryKnownKind) {
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"user.broadcast", "Notice"}, {"daemon.shutdown", "Runtime stopped"},
      {"daemon.shutdown_requested", "Shutdown requested"}, {"bootstrap.requested", "Bootstrap requested"},
      {"kanban.column_added", "Added lane"}, {"kanban.moved", "Moved card"}, {"advisor.relayed", "Advisor relay"},
      {"advisor.linked", "Advisor linked"}, {"project.added", "Added project"},
      {"project.selected", "Selected project"}, {"settings.updated", "Settings updated"},
      {"session.deleted", "Session deleted"}, {"session.killed", "Session stopped"},
      {"session.exited", "Session exited"}, {"session.sent", "Sent message"}, {"session.spawned", "Spawned session"},
      {"Session.Spawned", "Session.Spawned"},
  };
  // The match is exact, including case, and an unknown kind is returned unchanged, so a new kind
  // from the daemon is still visible.
  for (const auto& [kind, label] : labels) EXPECT_EQ(event_label(kind), label);
}

// The first event lists its keys out of order, nested ones too, so that the raw view has something
// to sort.
TEST(Timeline, TextInBothViews) {
  const auto two = parse(R"({"events": [
      {"subject_id": "s", "payload": {"b": 1, "a": [true, null]}, "message": "m", "kind": "session.sent",
       "id": 9, "created_at": "2026-01-02T03:04:05Z"},
      {"kind": "x"}]})");
  // A blank line separates events here, since one event can span several lines. The payload holds
  // nothing the readable form knows and leaves no trace.
  EXPECT_EQ(timeline_text(true, two), "01-02 03:04:05  Sent message\n  m\n  target s\n\n-- --:--:--  x");
  // One event per line with the keys sorted at each level, so the payload's "a" comes before "b"
  // and the same event gives the same text whatever order it arrived in.
  EXPECT_EQ(timeline_text(false, two),
            "{\"created_at\":\"2026-01-02T03:04:05Z\",\"id\":9,\"kind\":\"session.sent\",\"message\":\"m\","
            "\"payload\":{\"a\":[true,null],\"b\":1},\"subject_id\":\"s\"}\n{\"kind\":\"x\"}");
  // The placeholder belongs to the readable view; the raw view of an empty list is empty text.
  EXPECT_EQ(timeline_text(true, parse(R"({"events": []})")), "No timeline events yet.");
  EXPECT_EQ(timeline_text(false, parse(R"({"events": []})")), "");
  // A reply without an event list is not the same as an empty list: it gives no placeholder, so
  // the view does not claim there are no events.
  for (const char* odd : {"null", "[]", R"({"events": {}})", R"({"items": []})"}) {
    EXPECT_EQ(timeline_text(true, parse(odd)), "") << odd;
    EXPECT_EQ(timeline_text(false, parse(odd)), "") << odd;
  }
  EXPECT_EQ(json_lines(nullptr), "");
}

}  // namespace
