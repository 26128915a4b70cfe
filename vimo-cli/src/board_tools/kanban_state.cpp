/*
 * Turns the board's state file into typed records, and those records into the JSON that list
 * prints. read_kanban_state loads the bytes and passes them to decode_kanban_state, whose record
 * and list decoders share one Reader and fill the structs as it moves through the text. A board
 * that was never made comes out as an empty optional, while an unreadable or malformed file
 * throws. board_view gives the two results that do not throw different shapes, and it prints only
 * fields the decoders have stored.
 */
#include "board_tools/kanban_state.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "vimo/error.hpp"
#include "vimo/io.hpp"

namespace vimo::cli::disk {

namespace {

namespace fs = std::filesystem;
using json::Field;
using json::Reader;

// An explicit null ends as an empty optional, the same value the member already has when its key
// is absent.
std::optional<std::string> optional_string(Reader& r) {
  if (r.null()) return std::nullopt;
  return r.string();
}

// In each table entry the boolean says whether the key is required. The closing number is the
// count of entries, so adding a field means changing both the table and that number.
KanbanStateProject decode_project(Reader& r) {
  KanbanStateProject p;
  json::decode_record(r, "KanbanStateProject",
                      {
                          {"id", true, [&](Reader& r) { p.id = r.string(); }},
                          {"name", true, [&](Reader& r) { p.name = r.string(); }},
                          {"root", true, [&](Reader& r) { p.root = r.string(); }},
                      },
                      3);
  return p;
}

// The lambdas write into the local record by reference, which is sound because decode_record runs
// them before the function returns.
KanbanStateColumn decode_column(Reader& r) {
  KanbanStateColumn c;
  json::decode_record(r, "KanbanStateColumn",
                      {
                          {"id", true, [&](Reader& r) { c.id = r.string(); }},
                          {"columnKey", true, [&](Reader& r) { c.column_key = r.string(); }},
                          {"title", true, [&](Reader& r) { c.title = r.string(); }},
                          {"orderIndex", true, [&](Reader& r) { c.order_index = r.i64(); }},
                      },
                      4);
  return c;
}

// Only the shape of a card is checked. A columnKey that matches no column, or an unfamiliar
// status, still decodes and is printed as it stands.
KanbanStateCard decode_card(Reader& r) {
  KanbanStateCard c;
  // Every field counts in the array form, the optional ones too.
  json::decode_record(r, "KanbanStateCard",
                      {
                          {"id", true, [&](Reader& r) { c.id = r.string(); }},
                          {"text", true, [&](Reader& r) { c.text = r.string(); }},
                          {"columnKey", false, [&](Reader& r) { c.column_key = optional_string(r); }},
                          {"orderIndex", true, [&](Reader& r) { c.order_index = r.i64(); }},
                          {"status", true, [&](Reader& r) { c.status = r.string(); }},
                          {"agent", false, [&](Reader& r) { c.agent = optional_string(r); }},
                          {"createdAt", true, [&](Reader& r) { c.created_at = r.string(); }},
                      },
                      7);
  return c;
}

// A link on the way to the state file that leads nowhere: the board is somewhere that cannot
// be reached, not a board never made.
bool dangling_link_on_the_way(const fs::path& file) {
  // The error_code overloads keep a missing path from throwing. The code itself is not read,
  // because a path that does not exist is simply not a link and the loop moves on.
  std::error_code ec;
  const fs::path kanban = file.parent_path();
  // Looks at state.json, then kanban, then .vimo. symlink_status examines the link itself and
  // status follows it, so a .vimo link to a removed directory is a symlink by the first test and
  // absent by the second, which gives true. The project root is not examined.
  for (const fs::path& p : {file, kanban, kanban.parent_path()}) {
    if (fs::is_symlink(fs::symlink_status(p, ec)) && !fs::exists(fs::status(p, ec))) return true;
  }
  return false;
}

// Elements keep the order they have in the file; nothing sorts them by order_index. decode_one has
// to consume exactly one element, as the sequence continues from wherever it leaves the reader.
template <typename T, typename F>
std::vector<T> decode_list(Reader& r, std::string_view expected, F&& decode_one) {
  std::vector<T> out;
  r.seq(expected, [&] { out.push_back(decode_one(r)); });
  return out;
}

}  // namespace

// All four top-level keys are required, so a document without cards is an error, whereas an empty
// cards list is an ordinary board with no cards.
KanbanState decode_kanban_state(std::string_view text) {
  return json::decode(text, [](Reader& r) {
    KanbanState s;
    json::decode_record(
        r, "KanbanState",
        {
            {"generation", true, [&](Reader& r) { s.generation = r.i64(); }},
            {"project", true, [&](Reader& r) { s.project = decode_project(r); }},
            {"columns", true,
             [&](Reader& r) { s.columns = decode_list<KanbanStateColumn>(r, "a sequence", decode_column); }},
            {"cards", true, [&](Reader& r) { s.cards = decode_list<KanbanStateCard>(r, "a sequence", decode_card); }},
        },
        4);
    return s;
  });
}

std::optional<KanbanState> read_kanban_state(const std::filesystem::path& project_root) {
  const std::filesystem::path file = project_root / ".vimo/kanban" / "state.json";
  // Read and decode failures share this wrapper, so both name the file.
  const auto unreadable = [&](const std::string& reason) {
    return Error("cannot read Kanban state file " + file.string() + ": " + reason);
  };
  std::string bytes;
  try {
    bytes = io::read_file(file);
  } catch (const io::IoError& e) {
    // No file, or no directory to hold one: the board has not been made yet.
    if (e.kind() == io::IoKind::Os && (e.code() == ENOENT || e.code() == ENOTDIR) && !dangling_link_on_the_way(file))
      return std::nullopt;
    // Reached by errors such as a refused permission, and also by ENOENT when a dangling link
    // explains it.
    throw unreadable(e.message());
  }
  // A zero-byte file is not treated as a missing one: it gets this far, and empty text is not
  // valid JSON, so it is reported as unreadable.
  try {
    return decode_kanban_state(bytes);
  } catch (const json::ParseError& e) {
    throw unreadable(e.text());
  }
}

}  // namespace vimo::cli::disk

namespace vimo::cli::board_tools {

namespace {

// Keeps the key in the output with a null value, so readers of the JSON find the same keys on
// every card.
json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value column_view(const disk::KanbanStateColumn& c) {
  return {{"id", c.id}, {"columnKey", c.column_key}, {"title", c.title}, {"orderIndex", c.order_index}};
}

json::Value card_view(const disk::KanbanStateCard& c) {
  return {{"id", c.id},
          {"text", c.text},
          {"columnKey", text_or_null(c.column_key)},
          {"orderIndex", c.order_index},
          {"status", c.status},
          {"agent", text_or_null(c.agent)},
          {"createdAt", c.created_at}};
}

}  // namespace

json::Value board_view(const std::optional<disk::KanbanState>& state) {
  if (!state) {
    // This view has a note and no project, the reverse of the normal one. The note is what tells
    // them apart, since a real board may also have generation 0 and empty lists.
    return {{"generation", 0},
            {"columns", json::Value::array()},
            {"cards", json::Value::array()},
            {"note", std::string(kNotInitializedNote)}};
  }
  // Starting from an explicit array makes a board without columns print [] where a default value
  // would print null.
  json::Value columns = json::Value::array();
  for (const auto& c : state->columns) columns.push_back(column_view(c));
  json::Value cards = json::Value::array();
  for (const auto& c : state->cards) cards.push_back(card_view(c));
  return {{"generation", state->generation},
          {"project", {{"id", state->project.id}, {"name", state->project.name}, {"root", state->project.root}}},
          {"columns", std::move(columns)},
          {"cards", std::move(cards)}};
}

}  // namespace vimo::cli::board_tools
