// Kanban requests: the board snapshot, moving a card, adding a column.
#include <map>
#include <string>
#include <vector>

#include "handlers.hpp"
#include "kanban_lane.hpp"
#include "payload.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {

json::Value text_or_null(const db::OptText& text) { return text ? json::Value(*text) : json::Value(nullptr); }

// The position as text, so row 2 and column 3 give "[2, 3]"; null when either half is missing.
json::Value grid_text(const db::SessionRecord& s) {
  if (!s.grid_row || !s.grid_col) return nullptr;
  return "[" + std::to_string(*s.grid_row) + ", " + std::to_string(*s.grid_col) + "]";
}

// A stored lane wins over the one derived from the status. A card without a stored lane therefore
// shows a lane that follows its session's status, and one with a stored lane keeps it whatever the
// status becomes.
json::Value card_view(const db::SessionRecord& s, const std::map<std::string, std::string>& lanes) {
  const auto stored = lanes.find(s.id);
  const std::string lane = stored != lanes.end() ? stored->second : lane_for_status(s.status);
  return {{"id", s.id},
          {"title", s.title},
          {"lane", lane},
          {"status", s.status},
          {"engine", text_or_null(s.engine)},
          {"agent", text_or_null(s.agent_name)},
          {"team", text_or_null(s.team_name)},
          {"grid", grid_text(s)},
          {"project_root", text_or_null(s.project_root)},
          {"session_id", s.id}};
}

}  // namespace

// All three reads are made in one with_db call and the JSON is built after it returns. Cards come
// from the session list, not from the stored lanes: a session without a lane still gets a card,
// and a lane whose session is not listed yields none.
json::Value kanban_snapshot(const Request& req) {
  struct Board {
    std::vector<db::KanbanColumnRecord> columns;
    std::map<std::string, std::string> lanes;
    std::vector<db::SessionRecord> sessions;
  };
  const Board board = req.state.with_db([](db::RuntimeDb& db) {
    Board b;
    b.columns = db.kanban_columns();
    b.lanes = db.kanban_card_lanes();
    b.sessions = db.list_sessions();
    return b;
  });
  json::Value columns = json::Value::array();
  for (const auto& c : board.columns) columns.push_back(c.to_json());
  json::Value cards = json::Value::array();
  for (const auto& s : board.sessions) cards.push_back(card_view(s, board.lanes));
  return {{"columns", std::move(columns)}, {"cards", std::move(cards)}};
}

asio::awaitable<json::Value> kanban_move(Request req) {
  const std::string target = required_string(req.payload, "target");
  const std::string lane = required_string(req.payload, "lane");
  const std::string id = resolve_session(req.state, target);
  // The id was resolved before this write runs, and the session may be deleted in between, so the
  // row is looked up again here. Throwing before the move leaves the board as it was.
  const db::SessionRecord session = co_await req.state.write([&](db::RuntimeDb& db) {
    auto found = db.get_session(id);
    if (!found) throw Error("no session matches " + text::quoted(id));
    db.move_kanban_card(*found, lane);
    // In the same write as the card: a failed append fails the request, the card stays.
    db.append_event("kanban.moved", found->id, "card moved", json::Value{{"lane", lane}});
    return *found;
  });
  co_return json::Value{{"session_id", session.id}, {"lane", lane}};
}

asio::awaitable<json::Value> kanban_add_column(Request req) {
  const std::string key = required_string(req.payload, "key");
  const std::string title = required_string(req.payload, "title");
  const std::string kind = optional_string(req.payload, "kind").value_or("custom");
  // Built once, as both the event's payload and the reply, so the two agree.
  const json::Value column = {{"key", key}, {"title", title}, {"kind", kind}};
  // Column and event go into one write, as for a moved card. The lambda takes key, title, kind and
  // column by reference; they are locals of this coroutine and live on while it waits for the
  // write.
  co_await req.state.write([&](db::RuntimeDb& db) {
    db.add_kanban_column(key, title, kind);
    db.append_event("kanban.column_added", std::nullopt, "column added", column);
  });
  co_return column;
}

}  // namespace vimo::runtime::daemon::handlers
