#pragma once
// Canonical composition of a base character with one combining mark.
#include <optional>

namespace vimo::core::composition {

// The NFC form of base followed by mark, when that is exactly one character.
std::optional<char32_t> compose(char32_t base, char32_t mark);

}  // namespace vimo::core::composition
