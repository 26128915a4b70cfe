/*
 * Turns the daemon's JSON replies into what the console lists: session and workflow rows, board
 * lanes with their cards, and projects. rebuild_rows is the centre: it gathers rows from three
 * replies, sorts them by status rank, time and title, and puts the selection back on the row it
 * was on. The TuiState methods read the rows and the selected index it leaves behind, and check
 * that index because the list may be empty. The lane, project and chunk functions keep no state
 * and work on one JSON value each.
 */
#include "vimo/tui/model/rows.hpp"

#include <algorithm>
#include <numeric>

#include "vimo/json.hpp"
#include "vimo/text.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/tui/model/panels.hpp"

namespace vimo::cli::tui::model {

std::string_view row_kind_label(RowKind kind) {
  switch (kind) {
    case RowKind::Pty: return "pty";
    case RowKind::Todo: return "todo";
    case RowKind::Eternal: return "eternal";
    case RowKind::Dispatch: return "dispatch";
  }
  // Reached only when kind holds a value outside the enumerators. The switch has no default, so a
  // compiler can warn when a new kind lacks a label.
  return "pty";
}

// The limit counts bytes, not characters. With seven ASCII bytes and then a two-byte character,
// byte 8 is a continuation byte, so the cut backs off to 7 and the result has seven bytes.
std::string short_id(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  size_t cut = 8;
  // Back off to the start of a character so the cut never splits one.
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return std::string(id.substr(0, cut));
}

// Whole seconds since the epoch, used to order rows by time. Text that does not parse gives 0, so
// such a row sorts as if it dated from 1970 instead of failing the list.
int64_t sort_key_of(std::string_view rfc3339) {
  const auto nanos = timefmt::parse_rfc3339_nanos(rfc3339);
  if (!nanos) return 0;
  int64_t secs = *nanos / 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need rounding down: -1.5 s in nanoseconds
  // divides to -1 with a negative remainder and becomes -2.
  if (*nanos % 1'000'000'000 < 0) --secs;
  return secs;
}

// Matches the exact lower-case words, unlike priority, which folds case and separators first.
bool is_live_status(std::string_view status) { return status == "running" || status == "waiting"; }

// Counts by the status text, not by the row's live flag.
size_t count_live(const std::vector<TuiRow>& rows) {
  return size_t(std::count_if(rows.begin(), rows.end(), [](const TuiRow& r) { return is_live_status(r.status); }));
}

// Rank for sorting, where a lower number comes nearer the top: 0 waits for the operator, 1 is
// working, 2 is about to start, 3 is everything else. Spaces, underscores and ASCII case are
// dropped first, so "Needs_Input" and "needs input" both become "needsinput" and rank 0.
int priority(const TuiRow& row) {
  std::string s;
  s.reserve(row.status.size());
  for (char c : row.status) {
    if (c == '_' || c == ' ') continue;
    s.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  if (s == "needsinput" || s == "awaitingreview" || s == "awaitingresponse") return 0;
  if (s == "running" || s == "dispatching") return 1;
  if (s == "ready" || s == "queued" || s == "pending" || s == "drafted" || s == "planning") return 2;
  return 3;
}


namespace {

// The one ordering rule shared by row_order and rebuild_rows. It takes finished keys, so the
// caller decides when to compute them; titles must already be lower-cased, because the comparison
// here is by bytes.
std::weak_ordering order_by(int pa, int pb, int64_t ka, int64_t kb, const std::string& ta, const std::string& tb) {
  if (pa != pb) return pa < pb ? std::weak_ordering::less : std::weak_ordering::greater;
  // Reversed on purpose against the rank above: the larger time counts as less, so newer rows come
  // first.
  if (ka != kb) return ka > kb ? std::weak_ordering::less : std::weak_ordering::greater;
  const int c = ta.compare(tb);
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// A member that is blank after trimming counts as absent, so callers can show their own fallback
// instead of an empty field.
std::optional<std::string> trimmed(const Value& v, std::string_view key) {
  const auto s = json::string_member(v, key);
  if (!s) return std::nullopt;
  const std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Works out both ranks and lower-cases both titles on every call. rebuild_rows sorts on the same
// keys computed beforehand, so a new sort key has to be added in both places.
std::weak_ordering row_order(const TuiRow& a, const TuiRow& b) {
  return order_by(priority(a), priority(b), a.sort_key, b.sort_key, text::unicode_lower(a.title), text::unicode_lower(b.title));
}

std::optional<SendTarget> TuiState::send_target() const {
  if (selected >= rows.size()) return std::nullopt;
  const TuiRow& row = rows[selected];
  if (!row.live || !row.target) return std::nullopt;
  switch (row.kind) {
    case RowKind::Pty: return SendTarget{SendTarget::Kind::Session, *row.target};
    case RowKind::Eternal: return SendTarget{SendTarget::Kind::Eternal, *row.target};
    case RowKind::Dispatch: return SendTarget{SendTarget::Kind::Dispatch, *row.target};
    case RowKind::Todo: return std::nullopt;
  }
  return std::nullopt;
}

// One row per element of the "sessions" array, in reply order; sorting is left to rebuild_rows. A
// reply without that array gives no rows and is not an error.
std::vector<TuiRow> session_rows(const Value& data) {
  std::vector<TuiRow> rows;
  const Value* sessions = json::array_member(data, "sessions");
  if (!sessions) return rows;
  rows.reserve(sessions->size());
  for (const Value& s : *sessions) {
    TuiRow row;
    const auto id = json::string_member(s, "id");
    // The prefix belongs to the row's identity only, while target keeps the bare id: session
    // "ab12" gets id "session:ab12" and target "ab12".
    row.id = "session:" + std::string(id.value_or(""));
    row.title = json::string_member_or(s, "title", "Untitled session");
    const auto status = json::string_member(s, "status");
    row.status = std::string(status.value_or("running"));
    row.project = trimmed(s, "project_root");
    row.target = std::string(id.value_or(""));
    row.sort_key = sort_key_of(json::string_member(s, "created_at").value_or(""));
    // A session without a status counts as live, in step with the "running" it is given above.
    row.live = !status || is_live_status(*status);
    row.kind = RowKind::Pty;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<RowRef> TuiState::selected_row() const {
  if (selected >= rows.size()) return std::nullopt;
  const TuiRow& r = rows[selected];
  return RowRef{r.kind, r.id, r.title};
}

// Title of the row the text was typed for, once that row has left the list. Rows match by kind and
// id, so a changed title does not count as gone, and the title returned is the remembered one.
std::optional<std::string> TuiState::typed_for_gone() const {
  if (!typed_for) return std::nullopt;
  const auto same = [&](const TuiRow& r) { return r.kind == typed_for->kind && r.id == typed_for->id; };
  if (std::any_of(rows.begin(), rows.end(), same)) return std::nullopt;
  return typed_for->title;
}

// The sessions reply decides whether there is a list at all: when it failed, the rows are emptied
// and its error is kept. A failed run reply only leaves its own rows out.
void rebuild_rows(TuiState& state, const Reply& sessions, const Reply& dispatch_runs, const Reply& eternal_runs) {
  if (!sessions.ok()) {
    // Stored only if a row is selected: on a second failure the list is already empty, and the
    // selection held from the first must survive.
    if (const auto row = state.selected_row()) state.held_selection = row;
    state.runtime_error = sessions.error;
    state.rows.clear();
    state.selected = 0;
    return;
  }
  state.runtime_error.reset();
  // The selection stays on its row (same kind and id) wherever the new order puts it, so
  // typed text never goes to a row the operator did not choose; a list that failed in between
  // does not lose it.
  std::optional<std::pair<RowKind, std::string>> kept;
  // Read before state.rows is replaced below. A row selected now wins over one held from a failed
  // reply.
  if (const auto row = state.selected_row()) kept.emplace(row->kind, row->id);
  else if (state.held_selection) kept.emplace(state.held_selection->kind, state.held_selection->id);
  // Dropped whether or not the row is found again, so a held selection is tried on one successful
  // rebuild only.
  state.held_selection.reset();
  std::vector<TuiRow> rows = session_rows(sessions.data);
  // The pairs carry pointers, so the replies are not copied. Dispatch rows are appended before
  // eternal ones, which settles their order when all sort keys are equal.
  for (auto [reply, kind] : {std::pair{&dispatch_runs, RowKind::Dispatch}, std::pair{&eternal_runs, RowKind::Eternal}}) {
    if (!reply->ok()) continue;
    for (TuiRow& r : workflow_rows(reply->data, kind)) rows.push_back(std::move(r));
  }
  // The sort keys are computed once; the sort is stable, so equal rows keep reply order.
  struct Key {
    int rank;
    int64_t time;
    std::string title;
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (const TuiRow& r : rows) keys.push_back(Key{priority(r), r.sort_key, text::unicode_lower(r.title)});
  // Indices are sorted instead of rows, so keys[i] keeps belonging to rows[i] throughout. An order
  // of 2, 0, 1 puts rows[2] first.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Key& ka = keys[a];
    const Key& kb = keys[b];
    return order_by(ka.rank, kb.rank, ka.time, kb.time, ka.title, kb.title) < 0;
  });
  std::vector<TuiRow> sorted;
  sorted.reserve(rows.size());
  // Each index occurs once in order, so no row is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  state.rows = std::move(sorted);
  if (kept) {
    const auto same = [&](const TuiRow& r) { return r.kind == kept->first && r.id == kept->second; };
    if (const auto it = std::find_if(state.rows.begin(), state.rows.end(), same); it != state.rows.end()) {
      state.selected = size_t(it - state.rows.begin());
      return;
    }
  }
  // Without a row to return to, the selection keeps its position, pulled back to the last row if
  // needed: position 5 in a list of 3 becomes 2. The empty case comes first because size() - 1
  // would wrap around.
  if (state.rows.empty()) state.selected = 0;
  else if (state.selected >= state.rows.size()) state.selected = state.rows.size() - 1;
}

// Text to append to the transcript for one chunk, or nothing when it carries no text. Output from
// "stdout" and "screen" passes through unchanged; other streams get their name in front.
std::optional<std::string> chunk_text(const Value& chunk) {
  // The daemon's text, laid out as the whole transcript shows it; a daemon from an earlier
  // build sends only the chunk's bytes, shown as they came.
  auto text = json::string_member(chunk, "text");
  if (!text) text = json::string_member(chunk, "chunk");
  if (!text || text->empty()) return std::nullopt;
  // A missing stream name becomes "out", which is not one of the two plain names, so that text is
  // shown with an "[out] " tag.
  const std::string_view stream = json::string_member(chunk, "stream").value_or("out");
  if (stream == "stdout" || stream == "screen") return std::string(*text);
  // The stream's name starts the record's own line, after the line end that ends the line
  // before it.
  const size_t at = text->starts_with('\n') ? 1 : 0;
  // A leading line end stays in front of the tag: stream "stderr" with "\nfail" gives "\n[stderr]
  // fail". The 3 in the reserved size is for the two brackets and the space.
  std::string out;
  out.reserve(stream.size() + 3 + text->size());
  out.append(text->substr(0, at)).append("[").append(stream).append("] ").append(text->substr(at));
  return out;
}

std::string run_summary(const TuiRow& row) {
  return row.title + "\nStatus: " + row.status + "\nProject: " + row.project.value_or("none") + "\nRun: " +
         row.target.value_or("") +
         "\n\nType a note and press Enter to accept or continue this workflow, or use /dispatch commands for "
         "explicit control.";
}

// Cards whose lane equals the key exactly, in reply order. A card without a lane is skipped, while
// other missing members get placeholders.
std::vector<BoardCard> lane_cards(const Value& cards, std::string_view lane_key) {
  std::vector<BoardCard> out;
  if (!cards.is_array()) return out;
  for (const Value& c : cards) {
    const auto lane = json::string_member(c, "lane");
    if (!lane || *lane != lane_key) continue;
    out.push_back(BoardCard{json::string_member_or(c, "session_id", ""), json::string_member_or(c, "title", "Untitled"),
                            json::string_member_or(c, "status", "")});
  }
  return out;
}

// The columns decide which lanes exist and in what order, so a card naming a lane that has no
// column appears nowhere. Without a cards array the lanes are still returned, empty.
std::vector<BoardLane> lanes_from_snapshot(const Value& data) {
  std::vector<BoardLane> lanes;
  const Value* columns = json::array_member(data, "columns");
  if (!columns) return lanes;
  // Gives the conditional below a lasting Value to refer to when there are no cards, and lets both
  // branches be references without a copy.
  static const Value kNoCards = Value::array();
  const Value* cards = json::array_member(data, "cards");
  for (const Value& col : *columns) {
    BoardLane lane;
    lane.key = json::string_member_or(col, "key", "");
    lane.title = json::string_member_or(col, "title", lane.key);
    lane.cards = lane_cards(cards ? *cards : kNoCards, lane.key);
    lanes.push_back(std::move(lane));
  }
  return lanes;
}

// An entry needs both id and root and is skipped without them; only the name has a placeholder.
std::vector<ProjectEntry> project_entries(const Value& array) {
  std::vector<ProjectEntry> out;
  if (!array.is_array()) return out;
  for (const Value& p : array) {
    const auto id = json::string_member(p, "id");
    const auto root = json::string_member(p, "root");
    if (!id || !root) continue;
    out.push_back(ProjectEntry{std::string(*id), json::string_member_or(p, "name", "unnamed"), std::string(*root)});
  }
  return out;
}

}  // namespace vimo::cli::tui::model
