#pragma once
// Time texts used across the system.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vimo::timefmt {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint now();

// "2026-03-01T09:30:12.482113+00:00": the fraction has 0, 3, 6 or 9 digits, the shortest
// that holds the time exactly. This is the store's timestamp form.
std::string rfc3339_utc(TimePoint t);
inline std::string store_now() { return rfc3339_utc(now()); }

// Same fraction rule, with the suffix "Z".
std::string rfc3339_utc_z(TimePoint t);
// "%Y-%m-%dT%H:%M:%SZ": whole seconds, suffix "Z".
std::string utc_seconds_z(TimePoint t);

// Parses an RFC 3339 date-time ("Z" or a numeric offset, optional fraction); the instant in
// nanoseconds since the epoch, or nothing when the text does not follow the grammar.
std::optional<int64_t> parse_rfc3339_nanos(std::string_view s);

// The offset in seconds written in an RFC 3339 text, when it parses.
std::optional<int32_t> rfc3339_offset_seconds(std::string_view s);

}  // namespace vimo::timefmt
