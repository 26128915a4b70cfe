/*
 * Converts between nanosecond time points and RFC 3339 text. Formatting splits a time into UTC
 * calendar fields and a non-negative nanosecond remainder, then joins date, fraction and a UTC
 * suffix. Parsing goes through one strict parser, from which the public functions take either the
 * UTC instant or the written offset.
 */
#include "vimo/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>

namespace vimo::timefmt {

TimePoint now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimePoint(std::chrono::nanoseconds(int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

namespace {

struct Split {
  std::tm tm{};
  int64_t nanos = 0;
};

Split split(TimePoint t) {
  const int64_t total = t.time_since_epoch().count();
  int64_t secs = total / 1'000'000'000;
  int64_t nanos = total % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with 999999999 ns, that is 23:59:59.999999999 on 1969-12-31.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  Split s;
  const time_t tt = static_cast<time_t>(secs);
  gmtime_r(&tt, &s.tm);
  s.nanos = nanos;
  return s;
}

// Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 500000000 gives ".500" and 250000
// gives ".000250".
std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string date_time(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last. For 1970-01-01, y is 1969, era 4, yoe 369,
  // doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years, which occur because January and February of year 0 count as
  // year -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// nanos is the instant in UTC with the offset already removed; offset is in seconds, positive east
// of UTC.
struct Parsed {
  int64_t nanos;
  int32_t offset;
};

std::optional<Parsed> parse(std::string_view s) {
  size_t i = 0;
  // Moves i only when all n digits are present. lit likewise consumes nothing on a mismatch, so
  // alternatives can be tried in turn.
  auto digits = [&](size_t n, int64_t& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, se;
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return std::nullopt;
  if (!(lit('T') || lit('t') || lit(' '))) return std::nullopt;
  if (!digits(2, h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, se)) return std::nullopt;
  // The month is checked first because days_in_month uses it as an array index.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(mo))) return std::nullopt;
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  int64_t nanos = 0;
  if (lit('.')) {
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, without rounding. Shorter fractions are scaled
      // up below, so ".5" becomes 500000000.
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int32_t offset = 0;
  if (lit('Z') || lit('z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = static_cast<int32_t>(sign * (oh * 3600 + om * 60));
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Local time minus offset gives UTC: 1970-01-01T01:00:00+01:00 is 3600 - 3600 = 0.
  const int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                       h * 3600 + mi * 60 + se - offset;
  return Parsed{secs * 1'000'000'000 + nanos, offset};
}

}  // namespace

std::string rfc3339_utc(TimePoint t) {
  const Split s = split(t);
  return date_time(s.tm) + fraction(s.nanos) + "+00:00";
}

std::string rfc3339_utc_z(TimePoint t) {
  const Split s = split(t);
  return date_time(s.tm) + fraction(s.nanos) + "Z";
}

// Drops the fraction, which always rounds toward the earlier second, even before 1970.
std::string utc_seconds_z(TimePoint t) { return date_time(split(t).tm) + "Z"; }

std::optional<int64_t> parse_rfc3339_nanos(std::string_view s) {
  auto p = parse(s);
  if (!p) return std::nullopt;
  return p->nanos;
}

// The whole timestamp must be valid, not just its suffix. "Z" gives 0 and "-05:30" gives -19800.
std::optional<int32_t> rfc3339_offset_seconds(std::string_view s) {
  auto p = parse(s);
  if (!p) return std::nullopt;
  return p->offset;
}

}  // namespace vimo::timefmt
