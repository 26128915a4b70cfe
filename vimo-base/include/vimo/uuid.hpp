#pragma once
// Random (version 4) UUIDs from the kernel's entropy source, their text forms, and reading
// a UUID back from text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vimo::uuid {

using Bytes = std::array<uint8_t, 16>;

// Throws vimo::Error when the entropy source fails.
Bytes random_v4();
// 8-4-4-4-12 lower-case hexadecimal.
std::string hyphenated(const Bytes& b);
// 32 lower-case hexadecimal digits.
std::string simple(const Bytes& b);

inline std::string new_v4() { return hyphenated(random_v4()); }
inline std::string new_v4_simple() { return simple(random_v4()); }

// True for the hyphenated lower-case form of any UUID.
bool is_hyphenated_lower(const std::string& s);

// A UUID in any of its text forms: 36 characters hyphenated, 32 hexadecimal digits, the
// hyphenated form in braces, or "urn:uuid:" and the hyphenated form; digits in either case.
// The reason it is not one, otherwise.
struct UuidParse {
  std::optional<Bytes> value;
  std::string reason;
};
UuidParse parse_uuid_text(std::string_view text);

}  // namespace vimo::uuid
