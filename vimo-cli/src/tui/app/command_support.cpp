/*
 * Turns typed text into words and targets, and reply data into short display text. A command's
 * target is its argument if there is one, otherwise the selected row, which must also be the one
 * shown as chosen. When no target can be settled, an Error is thrown instead of a value returned.
 */
#include "tui/app/command_support.hpp"

#include <unistd.h>

#include <climits>

#include "vimo/json.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/app/commands.hpp"

namespace vimo::cli::tui::app {

using json::Value;

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  size_t pos = 0;
  size_t start = 0;
  while (pos < s.size()) {
    const size_t at = pos;
    if (vimo::text::is_white_space(vimo::text::next_char(s, pos))) {
      // Of two spaces in a row, the second finds at == start, so no empty word is added.
      if (at > start) words.emplace_back(s.substr(start, at - start));
      start = pos;
    }
  }
  if (s.size() > start) words.emplace_back(s.substr(start));
  return words;
}

std::string join_words(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < words.size() && i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

std::string first_chars(std::string_view s, size_t n) { return std::string(vimo::text::take_chars(s, n)); }

std::optional<std::string> current_dir_text() {
  std::string buf(PATH_MAX, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means only that the buffer is too small, so it doubles and tries again.
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  // Cuts at the terminating NUL; the buffer's unused tail would otherwise stay in the text.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return vimo::text::lossy_utf8(buf);
}

Value text_or_null(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

void require_shown(const TuiApp& app, const std::optional<std::string>& key) {
  if (key && !shown_as_chosen(app, key)) throw Error(std::string(kNothingShownToActOn));
}

std::string target_or_selected(std::string_view arg, const TuiApp& app) {
  const std::string_view t = vimo::text::trim(arg);
  if (!t.empty()) return std::string(t);
  const model::TuiState& s = app.state;
  // A command typed for a row that has gone since acts on no other row.
  if (const auto gone = s.typed_for_gone()) throw Error(*gone + " is gone; nothing was sent");
  if (s.selected < s.rows.size() && s.rows[s.selected].target) {
    require_shown(app, selected_row_key(app));
    return *s.rows[s.selected].target;
  }
  throw Error("No target provided and no row selected.");
}

std::string response_session_id(const Value& data) {
  std::optional<std::string_view> id;
  // A session_id member decides once it is present: session.id is not tried even if no string
  // comes of it.
  if (json::member(data, "session_id")) {
    id = json::string_member(data, "session_id");
  } else if (const Value* session = json::object_member(data, "session")) {
    id = json::string_member(*session, "id");
  }
  return id ? first_chars(*id, 8) : "session";
}

}  // namespace vimo::cli::tui::app
