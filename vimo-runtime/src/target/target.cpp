// Resolving a typed session target against the stored sessions.
#include "vimo/runtime/target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "vimo/error.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime {

namespace {

// "[ 01 , +2 ]" -> "01,+2": brackets and every white-space character removed.
std::string compact_target(std::string_view target) {
  const std::string_view trimmed = text::trim(target);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    const size_t start = i;
    const char32_t c = text::next_char(trimmed, i);
    if (c == '[' || c == ']' || text::is_white_space(c)) continue;
    out.append(trimmed.substr(start, i - start));
  }
  return out;
}

// An optional sign, then one or more ASCII digits, within the signed 64-bit range.
std::optional<int64_t> parse_decimal(std::string_view s) {
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  const std::string_view digits = !plus && s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::pair<int64_t, int64_t>> split_position(std::string_view compact, char separator) {
  const size_t at = compact.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const auto row = parse_decimal(compact.substr(0, at));
  const auto col = parse_decimal(compact.substr(at + 1));
  if (!row || !col) return std::nullopt;
  return std::make_pair(*row, *col);
}

// A session table shows a long id cut, with "..." after it: typed back, that names the ids
// that begin with what the table kept.
constexpr std::string_view kCutMark = "...";

bool names_id(std::string_view id, std::string_view target) {
  if (id.starts_with(target)) return true;
  return target.size() > kCutMark.size() && target.ends_with(kCutMark) &&
         id.starts_with(target.substr(0, target.size() - kCutMark.size()));
}

bool matches_lowered(const TargetCandidate& session, std::string_view target, std::string_view lowered_target) {
  if (names_id(session.id, target)) return true;
  return text::unicode_lower(session.title).find(lowered_target) != std::string::npos;
}

// The one session whose title is the target: the live one among them, or the only one.
// Several at once are left to the title rule, which then says that several match.
const TargetCandidate* exact_title(const std::vector<TargetCandidate>& sessions, std::string_view target) {
  const TargetCandidate* live = nullptr;
  const TargetCandidate* any = nullptr;
  size_t lives = 0;
  size_t all = 0;
  for (const auto& session : sessions) {
    if (session.title != target) continue;
    ++all;
    any = &session;
    if (session.live) {
      ++lives;
      live = &session;
    }
  }
  if (lives == 1) return live;
  return lives == 0 && all == 1 ? any : nullptr;
}

// How many matching titles an ambiguous target's error names, and how much of each.
constexpr size_t kTitlesNamed = 5;
constexpr size_t kTitleChars = 60;

// ` (titled "a", "b" and 3 more)`: enough to tell the matches apart, bounded whatever matched.
std::string titles_named(const std::vector<const TargetCandidate*>& matched) {
  std::string out = " (titled ";
  for (size_t i = 0; i < matched.size() && i < kTitlesNamed; ++i) {
    if (i > 0) out += ", ";
    const std::string_view title = matched[i]->title;
    const std::string_view cut = text::take_chars(title, kTitleChars);
    out += text::quoted(cut.size() < title.size() ? std::string(cut) + "..." : std::string(title));
  }
  if (matched.size() > kTitlesNamed) out += fmt::format(" and {} more", matched.size() - kTitlesNamed);
  return out + ")";
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> parse_grid_target(std::string_view target) {
  const std::string compact = compact_target(target);
  if (auto position = split_position(compact, ',')) return position;
  return split_position(compact, ':');
}

bool session_matches(const TargetCandidate& session, std::string_view target) {
  return matches_lowered(session, target, text::unicode_lower(target));
}

std::string resolve_target(const std::vector<TargetCandidate>& sessions, std::string_view typed) {
  const std::string_view target = text::trim(typed);
  // Blank names every id as its prefix: it names no session.
  if (target.empty()) throw Error(fmt::format("no session matches {}", text::quoted(target)));
  for (const auto& session : sessions)
    if (session.id == target) return session.id;

  if (const auto position = parse_grid_target(target)) {
    for (const auto& session : sessions)
      if (session.grid_row == position->first && session.grid_col == position->second) return session.id;
  }

  const std::string lowered_target = text::unicode_lower(target);
  std::vector<const TargetCandidate*> matched;
  for (const auto& session : sessions)
    if (matches_lowered(session, target, lowered_target)) matched.push_back(&session);

  // A session can always be named by its own title, whatever other titles contain it; but not
  // over another session whose id begins with the target, which is named just as well.
  if (const TargetCandidate* titled = exact_title(sessions, target)) {
    const auto other_id = [&](const TargetCandidate* s) { return s != titled && names_id(s->id, target); };
    if (std::none_of(matched.begin(), matched.end(), other_id)) return titled->id;
    std::erase_if(matched, [&](const TargetCandidate* s) { return s != titled && !other_id(s); });
  }
  if (matched.empty()) throw Error(fmt::format("no session matches {}", text::quoted(target)));
  if (matched.size() > 1)
    throw Error(fmt::format("multiple sessions match {}{}; use a longer id", text::quoted(target), titles_named(matched)));
  return matched.front()->id;
}

}  // namespace vimo::runtime
