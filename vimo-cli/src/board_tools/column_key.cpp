#include "board_tools/column_key.hpp"

#include "vimo/text.hpp"
#include "vimo/uuid.hpp"

namespace vimo::cli::board_tools {

namespace {

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

std::string column_key_slug(std::string_view title) {
  const std::string_view trimmed = text::trim(title);
  std::string slug;
  size_t pos = 0;
  while (pos < trimmed.size()) {
    const char32_t c = text::next_char(trimmed, pos);
    // Each character that is not a letter or digit, however many bytes it takes, is one
    // hyphen; a run of them collapses into one.
    if (is_ascii_alnum(c)) {
      slug += static_cast<char>(ascii_lower(c));
    } else if (slug.empty() || slug.back() != '-') {
      slug += '-';
    }
  }
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "col-" + uuid::new_v4_simple().substr(0, 8);
  const size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

}  // namespace vimo::cli::board_tools
