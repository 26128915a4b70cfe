/*
 * Pins down the exact text that the time and uuid functions write and accept. The time tests send
 * one fixed instant through the formatters, then parse texts back to nanoseconds. The uuid tests
 * check the shape of random ids and the reason given for each refused text. No state passes
 * between the tests, so their order is free.
 */
#include <gtest/gtest.h>

#include <set>

#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"

namespace tf = vimo::timefmt;

TEST(Time, StoreTimestampsUseTheShortestExactFraction) {
  const int64_t base = 1772357412;  // 2026-03-01T09:30:12Z
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 482113000 ns gives
  // .482113, while 1000 ns needs its leading zeros, .000001.
  const struct {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "2026-03-01T09:30:12+00:00"},
      {482000000, "2026-03-01T09:30:12.482+00:00"},
      {482113000, "2026-03-01T09:30:12.482113+00:00"},
      {482113001, "2026-03-01T09:30:12.482113001+00:00"},
      {1000, "2026-03-01T09:30:12.000001+00:00"},
  };
  for (const auto& c : cases) {
    // The product stays in int64_t: about 1.77e18 against a limit near 9.22e18.
    const tf::TimePoint t{std::chrono::nanoseconds(base * 1'000'000'000 + c.nanos)};
    EXPECT_EQ(tf::rfc3339_utc(t), c.text);
  }
  const tf::TimePoint t{std::chrono::nanoseconds(base * 1'000'000'000 + 5)};
  EXPECT_EQ(tf::utc_seconds_z(t), "2026-03-01T09:30:12Z");
  EXPECT_EQ(tf::rfc3339_utc_z(t), "2026-03-01T09:30:12.000000005Z");
}

TEST(Time, ParsesRfc3339WithOffsets) {
  EXPECT_EQ(tf::parse_rfc3339_nanos("2026-01-01T02:00:00+02:00"), tf::parse_rfc3339_nanos("2026-01-01T00:00:00Z"));
  EXPECT_EQ(tf::parse_rfc3339_nanos("1970-01-01T00:00:01.5Z"), 1'500'000'000);
  // The sign covers the minutes too: -(3600 + 1800) = -5400.
  EXPECT_EQ(tf::rfc3339_offset_seconds("2026-01-01T02:00:00-01:30"), -5400);
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-01-01 00:00", "2026-01-01T00:00:00", "x", "2026-01-01T00:00:00.Z"})
    EXPECT_FALSE(tf::parse_rfc3339_nanos(bad)) << bad;
}

TEST(Uuid, RandomVersion4Forms) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto b = vimo::uuid::random_v4();
    const std::string h = vimo::uuid::hyphenated(b);
    EXPECT_TRUE(vimo::uuid::is_hyphenated_lower(h)) << h;
    // Index 14 opens the third group (8+1+4+1) and holds the version; index 19 opens the fourth,
    // whose top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(h[14], '4');
    EXPECT_NE(std::string("89ab").find(h[19]), std::string::npos);
    EXPECT_EQ(vimo::uuid::simple(b).size(), 32u);
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ReadsEveryTextFormAndSaysWhyOthersFail) {
  const std::string id = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
  for (const std::string form : {"6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB", "6f1c2d3e4a5b4c6d8e7f0123456789ab",
                                 "{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab}",
                                 "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0123456789AB"}) {
    const vimo::uuid::UuidParse p = vimo::uuid::parse_uuid_text(form);
    ASSERT_TRUE(p.value) << form << ": " << p.reason;
    EXPECT_EQ(vimo::uuid::hyphenated(*p.value), id) << form;
  }
  // Lengths count bytes, so 35 ASCII characters and a two-byte é make 37. Positions count from 1
  // and include an opening brace, which puts the x at 37.
  const struct {
    std::string text;
    std::string reason;
  } bad[] = {
      {"", "invalid length 0, expected 32 or 36 characters (or a braced or urn:uuid: form)"},
      {"6f1c2d3e_4a5b-4c6d-8e7f-0123456789ab", "expected `-` at 9"},
      {"6f1c2d3e-4a5b-4c6d-8e7f-0123456789aé", "invalid length 37, expected 32 or 36 characters (or a braced or "
                                               "urn:uuid: form)"},
      {"6f1c2d3e-4a5b-4c6d-8e7f-0123456789é", "invalid character `é` at 35"},
      {"[6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab]", "expected a braced form `{...}`"},
      {"{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ax}", "invalid character `x` at 37"},
      {"uri:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "expected the prefix `urn:uuid:`"},
      {"6f1c2d3e4a5b4c6d8e7f0123456789a-", "invalid character `-` at 32"},
  };
  for (const auto& c : bad) {
    const vimo::uuid::UuidParse p = vimo::uuid::parse_uuid_text(c.text);
    EXPECT_FALSE(p.value) << c.text;
    EXPECT_EQ(p.reason, c.reason) << c.text;
  }
}
