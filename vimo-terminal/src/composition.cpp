/*
 * Merges a base character and a combining mark into one precomposed character through utf8proc, or
 * returns nothing when the pair has none.
 */
#include "vimo/core/composition.hpp"

#include <utf8proc.h>

namespace vimo::core::composition {

std::optional<char32_t> compose(char32_t base, char32_t mark) {
  utf8proc_uint8_t text[8];
  utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_int32_t(base), text);
  len += utf8proc_encode_char(utf8proc_int32_t(mark), text + len);
  if (len <= 0) return std::nullopt;
  // Decompose into a fixed buffer, then recompose: NFC without any allocation.
  constexpr utf8proc_option_t options = utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  utf8proc_int32_t buffer[16];
  utf8proc_ssize_t n = utf8proc_decompose(text, len, buffer, 16, options);
  if (n <= 0 || n > 16) return std::nullopt;
  n = utf8proc_normalize_utf32(buffer, n, options);
  // e with U+0301 composes to the single U+00E9; q with U+0301 stays two code points and is
  // refused.
  if (n != 1) return std::nullopt;
  return char32_t(buffer[0]);
}

}  // namespace vimo::core::composition
