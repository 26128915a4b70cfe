// Resolving a typed session target against the stored sessions.
#include <fmt/format.h>
#include <utf8proc.h>

#include <charconv>
#include <vimo/error.hpp>
#include <vimo/runtime/daemon/target.hpp>
#include <vimo/text.hpp>

namespace vimo::runtime::daemon {

namespace {

// "[ 01 , +2 ]" -> "01,+2": brackets and every white-space character removed.
std::string compact_target(std::string_view target) {
  const std::string_view trimmed = text::trim(target);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    const size_t start = i;
    const char32_t c = text::next_char(trimmed, i);
    // White space inside a number goes too, so "1 2,3" becomes "12,3" and reads as row 12, column
    // 3.
    if (c == '[' || c == ']' || text::is_white_space(c)) continue;
    out.append(trimmed.substr(start, i - start));
  }
  return out;
}

// An optional sign, then one or more ASCII digits, within the signed 64-bit range.
std::optional<int64_t> parse_decimal(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so the plus is stripped first. After a plus no
  // minus is allowed, which refuses "+-2".
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  const std::string_view digits = !plus && s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits beyond the 64-bit range set ec, so such a number is refused rather than clamped or
  // wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits at the first separator only: "1,2,3" leaves "2,3" as the column, which parse_decimal
// refuses.
std::optional<std::pair<int64_t, int64_t>> split_position(std::string_view compact, char separator) {
  const size_t at = compact.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const auto row = parse_decimal(compact.substr(0, at));
  const auto col = parse_decimal(compact.substr(at + 1));
  if (!row || !col) return std::nullopt;
  return std::make_pair(*row, *col);
}

bool is_cased(char32_t c) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT;
}

// Certain general categories count as a whole; the switch below adds single punctuation
// characters, such as the apostrophe, that those categories leave out.
bool is_case_ignorable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  switch (c) {
    case U'\'': case U'.': case U':': case U'\u00B7': case U'\u0387': case U'\u05F4': case U'\u2018':
    case U'\u2019': case U'\u2024': case U'\u2027': case U'\uFE13': case U'\uFE52': case U'\uFE55':
    case U'\uFF07': case U'\uFF0E': case U'\uFF1A':
      return true;
    default:
      return false;
  }
}

// A capital sigma ends a word when a cased letter comes before it and none after it
// (case-ignorable characters skipped on both sides).
bool is_final_sigma(const std::u32string& chars, size_t at) {
  bool cased_before = false;
  // Walks back to the nearest character that isn't ignorable and lets it alone decide. The i-- in
  // the condition keeps the unsigned index from wrapping at zero.
  for (size_t i = at; i-- > 0;) {
    if (is_case_ignorable(chars[i])) continue;
    cased_before = is_cased(chars[i]);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + 1; i < chars.size(); ++i) {
    if (is_case_ignorable(chars[i])) continue;
    return !is_cased(chars[i]);
  }
  return true;
}

// The id must start with the target exactly as typed, while the title may contain it anywhere in
// any case. An empty target matches every session. The caller passes the lowered form so that it
// isn't computed again for each session.
bool matches_lowered(const TargetCandidate& session, std::string_view target, std::string_view lowered_target) {
  if (std::string_view(session.id).starts_with(target)) return true;
  return unicode_lower(session.title).find(lowered_target) != std::string::npos;
}

bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(text::next_char(s, i));
  return out;
}

}  // namespace

// Lowers text one character at a time except where a character needs its neighbours or becomes
// two. ASCII input takes a short cut without decoding. A capital sigma depends on its place: the
// last letter of "ΟΔΟΣ" becomes "ς", but a sigma standing alone becomes "σ", as no cased letter
// precedes it.
std::string unicode_lower(std::string_view s) {
  if (is_ascii(s)) return text::ascii_lower(s);
  const std::u32string chars = decode(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // utf8proc_tolower returns a single code point, so this two-character result has to be written
    // by hand.
    if (c == U'\u0130') {  // capital I with dot above: "i" and a combining dot
      text::append_utf8(out, U'i');
      text::append_utf8(out, U'\u0307');
    } else if (c == U'\u03A3') {
      text::append_utf8(out, is_final_sigma(chars, i) ? U'\u03C2' : U'\u03C3');
    } else {
      text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// The comma is tried first, then the colon, so "[01,+2]" and "1:2" both give row 1, column 2.
std::optional<std::pair<int64_t, int64_t>> parse_grid_target(std::string_view target) {
  const std::string compact = compact_target(target);
  if (auto position = split_position(compact, ',')) return position;
  return split_position(compact, ':');
}

bool session_matches(const TargetCandidate& session, std::string_view target) {
  return matches_lowered(session, target, unicode_lower(target));
}

// Tries the strictest reading first: an exact id, then a grid position, then an id prefix or part
// of a title. An exact id therefore wins even when it is also the prefix of a longer one.
std::string resolve_target(const std::vector<TargetCandidate>& sessions, std::string_view target) {
  for (const auto& session : sessions)
    if (session.id == target) return session.id;

  // A target that parses as a position but fits no session falls through, so "10:30" can still
  // find a title containing it.
  if (const auto position = parse_grid_target(target)) {
    for (const auto& session : sessions)
      if (session.grid_row == position->first && session.grid_col == position->second) return session.id;
  }

  const std::string lowered_target = unicode_lower(target);
  const TargetCandidate* found = nullptr;
  for (const auto& session : sessions) {
    if (!matches_lowered(session, target, lowered_target)) continue;
    // A second matching session is an error rather than a silent choice of the first. One session
    // that matches by both id and title counts once.
    if (found) throw Error(fmt::format("multiple sessions match {}; use a longer id", text::quoted(target)));
    found = &session;
  }
  if (!found) throw Error(fmt::format("no session matches {}", text::quoted(target)));
  return found->id;
}

}  // namespace vimo::runtime::daemon
