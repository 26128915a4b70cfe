/*
 * Feeds JSON replies to the panel model and compares the rows, selection and texts it derives. The
 * inputs mix complete records with missing fields, wrong types and blank strings, which must yield
 * defaults or empty results instead of errors. Most checks are independent calls, but the project
 * status test carries one state through successive replies, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include "vimo/tui/model/panels.hpp"

namespace {

using namespace vimo::cli::tui::model;
using vimo::json::parse;

TEST(Panels, WorkflowRowsComposeTitlesAndDefaults) {
  // An entry that is not an object, such as "odd", still yields a row with the defaults, so the
  // rows stay in step with the runs. The project is trimmed, and a blank one becomes nullopt.
  const auto dispatch = workflow_rows(parse(R"({"runs": [
      {},
      {"id": "r1", "state": "planning", "feature": "Fix login", "mode": "wave", "layout": "stack",
       "project": "  /p/x  ", "created_at": "2025-01-01T02:00:00+02:00"},
      "odd",
      {"id": "r2", "state": "Stopped", "project": "   "},
      {"id": "r3", "state": "stopping"},
      {"id": "r4", "state": "done "}
  ]})"),
                                      RowKind::Dispatch);
  // 02:00 at offset +02:00 is midnight UTC, hence 1735689600. The flag after the time is false
  // only for r2: "Stopped" counts as finished whatever its case, while "done " with its trailing
  // space does not.
  const std::vector<TuiRow> expected = {
      {"workflow:", "Dispatch · DEFAULT · grid · Untitled workflow", "drafting", std::nullopt, "", 0, true, RowKind::Dispatch},
      {"workflow:r1", "Dispatch · WAVE · stack · Fix login", "planning", "/p/x", "r1", 1735689600, true, RowKind::Dispatch},
      {"workflow:", "Dispatch · DEFAULT · grid · Untitled workflow", "drafting", std::nullopt, "", 0, true, RowKind::Dispatch},
      {"workflow:r2", "Dispatch · DEFAULT · grid · Untitled workflow", "Stopped", std::nullopt, "r2", 0, false, RowKind::Dispatch},
      {"workflow:r3", "Dispatch · DEFAULT · grid · Untitled workflow", "stopping", std::nullopt, "r3", 0, true, RowKind::Dispatch},
      {"workflow:r4", "Dispatch · DEFAULT · grid · Untitled workflow", "done ", std::nullopt, "r4", 0, true, RowKind::Dispatch},
  };
  EXPECT_EQ(dispatch, expected);
  // Eternal titles keep the mode's case and leave out the layout, unlike Dispatch titles, which
  // put the mode in capitals.
  const auto eternal = workflow_rows(parse(R"({"runs": [{"id": "e", "mode": "Loop", "layout": "x", "feature": "Tests"}]})"),
                                     RowKind::Eternal);
  ASSERT_EQ(eternal.size(), 1u);
  EXPECT_EQ(eternal[0].title, "Eternal · Loop · Tests");
  EXPECT_EQ(eternal[0].kind, RowKind::Eternal);
  // Without a "runs" list, or with a reply that is not an object, there are no rows.
  EXPECT_TRUE(workflow_rows(parse(R"({"items": []})"), RowKind::Dispatch).empty());
  EXPECT_TRUE(workflow_rows(parse(R"([1])"), RowKind::Dispatch).empty());
}

// The whole state must match, ignoring case; surrounding spaces are not trimmed, and "stopping" is
// not yet finished.
TEST(Panels, IsFinished) {
  for (const char* s : {"done", "DONE", "Error", "exited", "killed", "failed", "StOpPeD"}) EXPECT_TRUE(is_finished(s)) << s;
  for (const char* s : {"", "running", "stopping", " done", "done ", "d\xC3\xB6ne"}) EXPECT_FALSE(is_finished(s)) << s;
}

// Keeps list, selection and active root between calls, because apply_project_status needs the old
// list to know which root was selected before it takes the new one.
struct Projects {
  std::vector<ProjectEntry> list;
  size_t selected = 0;
  std::optional<std::string> active;
  void apply(const std::string& json) { apply_project_status(list, selected, active, parse(json)); }
};

TEST(Panels, ApplyProjectStatusKeepsTheSelectionByRoot) {
  Projects p;
  p.apply(R"({"active": {"root": "/b", "name": "B"}, "projects": [
      {"id": "1", "root": "/a"}, {"id": "2", "root": "/b"}, {"id": "3", "root": "/c"}, {"id": "4", "root": "/d"}]})");
  EXPECT_EQ(p.selected, 1u);  // nothing was selected before: the active project
  EXPECT_EQ(p.active, "/b");
  p.selected = 3;
  p.apply(R"({"active": {"root": "/b"}, "projects": [
      {"id": "4", "root": "/d"}, {"id": "1", "root": "/a"}, {"id": "2", "root": "/b"}]})");
  EXPECT_EQ(p.selected, 0u);  // /d moved from 3 to 0
  p.apply(R"({"active": {"root": "/b"}, "projects": [{"id": "1", "root": "/a"}, {"id": "2", "root": "/b"}]})");
  EXPECT_EQ(p.selected, 1u);  // /d is gone: the active one
  // Index 0 stands for /a here. The next reply has neither /a nor an active project, so the
  // selection falls back to the first entry.
  p.selected = 0;
  p.apply(R"({"active": null, "projects": [{"id": "x", "root": "/x"}, {"id": "y", "root": "/y"}]})");
  EXPECT_EQ(p.selected, 0u);
  EXPECT_FALSE(p.active);
  // The active root is kept even though the reply lists no projects, and the selection returns to
  // 0 for the empty list.
  p.apply(R"({"active": {"root": "/y"}})");
  EXPECT_TRUE(p.list.empty());
  EXPECT_EQ(p.active, "/y");
  EXPECT_EQ(p.selected, 0u);
  p.apply(R"("not an object")");
  EXPECT_TRUE(p.list.empty());
  EXPECT_FALSE(p.active);
}

TEST(Panels, ProjectStatusText) {
  const std::string empty = "Profile projects\n\nActive: none\n\nProjects:\n  none yet\n\n";
  // Ids are cut to 8 characters, so "0123456789ab" shows as 01234567 and "abc" stays whole. The
  // entry 7 is listed as unnamed with an empty id and root, and an active value of the wrong type
  // still gets the active block instead of "none".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", empty},
      {R"({"active": null, "projects": []})", empty},
      {"null", empty},
      {R"({"active": {"name": "Vimo", "root": "/src/vimo"},
           "projects": [{"id": "0123456789ab", "name": "Vimo", "root": "/src/vimo"}, {"id": "abc"}, 7]})",
       "Profile projects\n\nActive:\n  Vimo\n  /src/vimo\n\nProjects:\n  Vimo  01234567\n    /src/vimo\n"
       "  unnamed  abc\n    \n  unnamed  \n    \n\n"},
      {R"({"active": "odd"})", "Profile projects\n\nActive:\n  unnamed\n  \n\nProjects:\n  none yet\n\n"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(project_status_text(parse(json)), text) << json;
}

TEST(Panels, PromptSessionTitle) {
  const std::string s72(72, 'a');
  EXPECT_EQ(prompt_session_title("codex", "  fix the build \n"), "codex: fix the build");
  EXPECT_EQ(prompt_session_title("shell", s72), "shell: " + s72);
  // Trimming comes before the length check: the 73 characters left are cut to 72 and "..." is
  // added. Exactly 72, as above, stay uncut.
  EXPECT_EQ(prompt_session_title("codex", " " + s72 + "b "), "codex: " + s72 + "...");
  // The limit counts characters, not bytes: 73 two-byte letters are cut to 72, which is 144 bytes.
  // Cutting at 72 bytes would keep only 36 letters.
  std::string wide;
  for (int i = 0; i < 73; ++i) wide += "é";
  EXPECT_EQ(prompt_session_title("codex", wide), "codex: " + wide.substr(0, 144) + "...");
}

}  // namespace
