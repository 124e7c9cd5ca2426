/*
 * Checks the encodings with table cases, calendar sweeps and seeded random columns. Each timestamp
 * text the parser accepts must render back identically. The day-number conversions must invert
 * each other far beyond years 1 to 9999. Delta columns are encoded and then decoded to the
 * original texts. The decimal, affix and head tests pin concrete inputs and outputs, including
 * UTF-8 edges.
 */
#include "transforms/smart_crusher/compaction/encodings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace wisp::compaction {
namespace {

TEST(IsoTimestamp, AcceptsOnlyTheExactForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refusals cover lowercase 't' and 'z', fractional seconds, a missing or compact zone, the
  // letter O among the digits, April 31, and the century leap rules for 1900 versus 2000.
  const Case cases[] = {
      {"2024-02-29T12:00:00Z", true},      {"2023-02-29T12:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},     {"0000-01-01T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},     {"2024-01-01T00:00:60Z", false},
      {"2024-01-01 00:00:00Z", false},     {"2024-01-01t00:00:00Z", false},
      {"2024-01-01T00:00:00.5Z", false},   {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01T00:00:00+23:59", true}, {"2024-01-01T00:00:00-00:60", false},
      {"2024-01-01T00:00:00", false},      {"2024-04-31T00:00:00Z", false},
      {"9999-12-31T23:59:59Z", true},      {"0001-01-01T00:00:00Z", true},
      {"2024-01-01T00:00:00z", false},     {"2024-01-01T00:00:00+0200", false},
      {"2024-01-01T00:00:00+02:00", true}, {"2O24-01-01T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},     {"2000-02-29T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_iso_timestamp(c.text).has_value(), c.ok) << c.text;
    if (c.ok) {
      auto ts = parse_iso_timestamp(c.text);
      EXPECT_EQ(render_iso_timestamp(ts->instant, ts->zone), std::string(c.text));
    }
  }
}

// A date is accepted exactly when the calendar round trip gives it back.
TEST(IsoTimestamp, AcceptsExactlyTheCalendarDates) {
  // Existence comes from the round trip: a day a month lacks, such as April 31, becomes another
  // date (May 1), so the fields differ. The years cover the century and 400-year rules and both
  // ends of the four-digit range.
  for (int year : {1, 4, 100, 400, 1900, 1970, 2000, 2023, 2024, 2100, 9996, 9999}) {
    SCOPED_TRACE("year " + std::to_string(year));
    for (unsigned month = 1; month <= 12; ++month) {
      for (unsigned day = 1; day <= 31; ++day) {
        CivilDate back = civil_from_days(days_from_civil(year, month, day));
        bool exists = back.year == year && back.month == month && back.day == day;
        auto padded = [](unsigned v, size_t width) {
          std::string d = std::to_string(v);
          return std::string(width - d.size(), '0') + d;
        };
        std::string text = padded(static_cast<unsigned>(year), 4) + "-" + padded(month, 2) + "-" +
                           padded(day, 2) + "T01:02:03Z";
        auto ts = parse_iso_timestamp(text);
        ASSERT_EQ(ts.has_value(), exists) << text;
        if (exists) {
          EXPECT_EQ(render_iso_timestamp(ts->instant, ts->zone), text);
        }
      }
    }
  }
}

TEST(IsoTimestamp, InstantAndZone) {
  auto a = parse_iso_timestamp("2024-01-01T02:00:00+02:00");
  auto b = parse_iso_timestamp("2024-01-01T00:00:00Z");
  ASSERT_TRUE(a && b);
  // The two texts are the same instant written in different zones, and 1704067200 is that instant
  // in seconds since the epoch.
  EXPECT_EQ(a->instant, b->instant);
  EXPECT_EQ(b->instant, 1704067200);
  EXPECT_NE(a->zone, b->zone);
  EXPECT_EQ(parse_iso_timestamp("1970-01-01T00:00:00Z")->instant, 0);
  EXPECT_EQ(parse_iso_timestamp("1969-12-31T23:59:59Z")->instant, -1);
}

TEST(IsoTimestamp, RenderRefusals) {
  EXPECT_FALSE(render_iso_timestamp(0, "+25:00"));
  EXPECT_FALSE(render_iso_timestamp(0, ""));
  EXPECT_FALSE(render_iso_timestamp(0, "z"));
  EXPECT_EQ(render_iso_timestamp(0, "+02:00"), "1970-01-01T02:00:00+02:00");
  // Year 5 is zero-padded; years 0 and 10000 are out of range.
  int64_t y5 = days_from_civil(5, 3, 1) * 86400;
  EXPECT_EQ(render_iso_timestamp(y5, "Z"), "0005-03-01T00:00:00Z");
  EXPECT_FALSE(render_iso_timestamp(days_from_civil(0, 12, 31) * 86400, "Z"));
  EXPECT_FALSE(render_iso_timestamp(days_from_civil(10000, 1, 1) * 86400, "Z"));
  // INT64_MAX overflows when the offset is added. With "Z" the addition passes, but the year lies
  // far beyond 9999.
  EXPECT_FALSE(render_iso_timestamp(INT64_MAX, "+01:00"));
  EXPECT_FALSE(render_iso_timestamp(INT64_MIN, "-01:00"));
  EXPECT_FALSE(render_iso_timestamp(INT64_MAX, "Z"));
}

TEST(CivilDate, RoundTripsOverAWideRange) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 11017 is the day number of 2000-03-01, and -719468 is 0000-03-01, the shift used inside the
  // conversions.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  CivilDate neg = civil_from_days(days_from_civil(-4713, 11, 24));
  EXPECT_EQ(neg.year, -4713);
  EXPECT_EQ(neg.month, 11u);
  EXPECT_EQ(neg.day, 24u);
  // Every day across +-1.2 million years, sampled, and consecutive days step by one.
  for (int64_t d = -438'000'000; d <= 438'000'000; d += 9973) {
    CivilDate c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d) << d;
    ASSERT_GE(c.month, 1u);
    ASSERT_LE(c.month, 12u);
    ASSERT_GE(c.day, 1u);
    ASSERT_LE(c.day, 31u);
  }
  int64_t prev = days_from_civil(-401, 1, 1);
  // First-of-month day numbers, including across year 0 and negative years, must be 28 to 31 days
  // apart.
  for (int64_t y = -401; y <= 401; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      int64_t d = days_from_civil(y, m, 1);
      if (!(y == -401 && m == 1)) {
        ASSERT_GE(d - prev, 28);
        ASSERT_LE(d - prev, 31);
      }
      prev = d;
    }
  }
  // Extremes do not overflow.
  CivilDate far = civil_from_days(INT64_MAX);
  EXPECT_GE(far.month, 1u);
  CivilDate near = civil_from_days(INT64_MIN);
  EXPECT_GE(near.month, 1u);
}

TEST(TimestampDelta, EncodesAndDecodesAColumn) {
  std::vector<std::string_view> col = {"2024-01-01T00:00:00Z", "2024-01-01T00:01:00Z",
                                       "2024-01-01T00:01:00Z", "2024-01-01T03:01:00+02:00",
                                       "2024-01-01T03:00:59+02:00"};
  auto enc = encode_timestamp_column(col);
  ASSERT_TRUE(enc);
  // The repeat gives "+0". 03:01+02:00 is 01:01Z, 3600 seconds after 00:01Z, and it carries the
  // new zone.
  EXPECT_EQ(*enc,
            (std::vector<std::string>{"2024-01-01T00:00:00Z", "+60", "+0", "+3600/+02:00", "-1"}));
  auto dec = decode_timestamp_column(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->size(), col.size());
  for (size_t i = 0; i < col.size(); ++i) EXPECT_EQ((*dec)[i], col[i]);
  EXPECT_FALSE(encode_timestamp_column({"2024-01-01T00:00:00Z", "nope"}));
}

TEST(TimestampDelta, UnparsableTextResetsTheState) {
  TimestampDeltaState st;
  EXPECT_EQ(encode_timestamp_delta(st, "2024-01-01T00:00:00Z"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(encode_timestamp_delta(st, "garbage"), "garbage");
  EXPECT_EQ(encode_timestamp_delta(st, "2024-01-01T00:00:05Z"), "2024-01-01T00:00:05Z");
  // After the reset, 00:00:05 is written whole rather than as "+5", and the delta resumes from it.
  EXPECT_EQ(encode_timestamp_delta(st, "2024-01-01T00:00:06Z"), "+1");
}

TEST(TimestampDelta, DecodeFailures) {
  using V = std::vector<std::string>;
  EXPECT_FALSE(decode_timestamp_column(V{"+60"}));                          // delta first
  EXPECT_FALSE(decode_timestamp_column(V{"2024-01-01T00:00:00Z", "60"}));   // no sign
  EXPECT_FALSE(decode_timestamp_column(V{"2024-01-01T00:00:00Z", "+"}));    // no digits
  EXPECT_FALSE(decode_timestamp_column(V{"2024-01-01T00:00:00Z", "+1/"}));  // empty zone
  EXPECT_FALSE(decode_timestamp_column(V{"2024-01-01T00:00:00Z", "+1/+25:00"}));
  // 2^63 does not fit as a positive delta. The next value parses, but adding it to the instant
  // overflows.
  EXPECT_FALSE(decode_timestamp_column(V{"2024-01-01T00:00:00Z", "+9223372036854775808"}));
  EXPECT_FALSE(decode_timestamp_column(V{"2024-01-01T00:00:00Z", "+9223372036854775807"}));
  EXPECT_FALSE(decode_timestamp_column(V{"9999-12-31T23:59:59Z", "+1"}));  // year 10000
  auto ok = decode_timestamp_column(V{"2024-01-01T00:00:00Z", "+1/Z", "-2/-01:30"});
  ASSERT_TRUE(ok);
  // 00:00:01Z minus 2 seconds is 23:59:59Z on the previous day, which reads 22:29:59 at -01:30.
  EXPECT_EQ((*ok)[2], "2023-12-31T22:29:59-01:30");
}

TEST(ScaledDecimal, ParseAndRenderTable) {
  struct Case {
    const char* text;
    uint64_t scale;
    const char* integer;  // nullptr: refused
  };
  // "1.5" at scale 7 and "1.1234567" at scale 7 are refused by the scale cap, not by their digits.
  const Case cases[] = {
      {"1.25", 2, "125"},        {"0.05", 2, "5"},           {"-0.50", 2, "-50"},
      {"0.00", 2, "0"},          {"-0.0", 1, "-0"},          {"1.5", 2, "150"},
      {"12.345", 2, nullptr},    {"1.", 2, nullptr},         {".5", 2, nullptr},
      {"+1.5", 2, nullptr},      {"1e3", 2, nullptr},        {"1.2.3", 2, nullptr},
      {"1.1234567", 7, nullptr}, {"1.123456", 6, "1123456"}, {"007.5", 1, "75"},
      {"1", 2, nullptr},         {"-", 1, nullptr},          {"1.5", 7, nullptr},
      {"", 1, nullptr},
  };
  for (const Case& c : cases) {
    auto got = parse_scaled_decimal(c.text, c.scale);
    if (c.integer == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      EXPECT_EQ(got, std::string(c.integer)) << c.text;
    }
  }
  struct RCase {
    const char* integer;
    uint64_t scale;
    const char* text;
  };
  const RCase rcases[] = {
      {"150", 2, "1.50"}, {"5", 3, "0.005"}, {"-50", 2, "-0.50"}, {"-0", 1, "-0.0"},
      {"0", 2, "0.00"},   {"12", 2, "0.12"}, {"123", 2, "1.23"},  {"x", 2, nullptr},
      {"", 2, nullptr},   {"-", 2, nullptr}, {"1-", 2, nullptr},
  };
  for (const RCase& c : rcases) {
    auto got = render_scaled_decimal(c.integer, c.scale);
    if (c.text == nullptr) {
      EXPECT_FALSE(got) << c.integer;
    } else {
      EXPECT_EQ(got, std::string(c.text)) << c.integer;
    }
  }
}

TEST(Affix, CommonAffix) {
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(common_affix({"user-1-x", "user-22-x"}), (P{"user-", "-x"}));
  EXPECT_EQ(common_affix({"aa", "aaa"}), (P{"aa", ""}));
  EXPECT_EQ(common_affix({"only"}), (P{"only", ""}));
  EXPECT_EQ(common_affix({}), (P{"", ""}));
  // "é" (C3 A9) and "è" (C3 A8) share only the lead byte: no partial character either side.
  EXPECT_EQ(common_affix({"\xC3\xA9x", "\xC3\xA8x"}), (P{"", "x"}));
  EXPECT_EQ(common_affix({"x\xC3\xA9", "x\xC3\xA8"}), (P{"x", ""}));
  // "ĩ" (C4 A9) and "é" (C3 A9) share the continuation byte at the end only.
  EXPECT_EQ(common_affix({"a\xC4\xA9", "b\xC3\xA9"}), (P{"", ""}));
  EXPECT_EQ(join_affix("7", "user-", "-x"), "user-7-x");
}

TEST(Head, SplitJoinParse) {
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(split_at_char("a/b/c", U'/'), (P{"a/b/", "c"}));
  EXPECT_EQ(split_at_char("abc/", U'/'), (P{"abc/", ""}));
  EXPECT_FALSE(split_at_char("abc", U'/'));
  // With a two-byte separator, the cut falls after both bytes.
  EXPECT_EQ(split_at_char("x\xC2\xB7y", U'\u00B7'), (P{"x\xC2\xB7", "y"}));
  EXPECT_EQ(join_numeric_prefix(3, U'/', "users"), "3/users");
  using N = std::pair<uint64_t, std::string_view>;
  EXPECT_EQ(parse_numeric_prefix("3/users", U'/'), (N{3, "users"}));
  EXPECT_EQ(parse_numeric_prefix("007/x", U'/'), (N{7, "x"}));
  EXPECT_EQ(parse_numeric_prefix("0/", U'/'), (N{0, ""}));
  EXPECT_FALSE(parse_numeric_prefix("/x", U'/'));
  EXPECT_FALSE(parse_numeric_prefix("3:x", U'/'));
  EXPECT_FALSE(parse_numeric_prefix("18446744073709551616/x", U'/'));
  EXPECT_EQ(parse_numeric_prefix("18446744073709551615/x", U'/'), (N{UINT64_MAX, "x"}));
}

TEST(Encodings, RandomTimestampColumnsRoundTrip) {
  // A fixed seed makes each run repeat. Steps of up to 100000 seconds either way move through
  // mixed zones, and any value the renderer refuses is skipped.
  std::mt19937_64 rng(7);
  const char* zones[] = {"Z", "+02:00", "-05:30", "+00:00"};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> texts;
    int64_t t = static_cast<int64_t>(rng() % 200'000'000'000ULL) - 60'000'000'000LL;
    for (int i = 0; i < 20; ++i) {
      t += static_cast<int64_t>(rng() % 200'000) - 100'000;
      auto r = render_iso_timestamp(t, zones[rng() % 4]);
      if (r) texts.push_back(*r);
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto enc = encode_timestamp_column(views);
    ASSERT_TRUE(enc);
    auto dec = decode_timestamp_column(*enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, texts);
  }
}

// Every text the parser takes decodes back unchanged from its cell, whatever the fields:
// written here field by field (not by the renderer), edge years, leap days and zones
// included, so the table compactor may rely on it.
TEST(Encodings, EveryParsedTimestampDecodesUnchanged) {
  std::mt19937_64 rng(13);
  const char* zones[] = {"Z", "+00:00", "-00:00", "+23:59", "-23:59", "+05:45", "-09:30"};
  auto digits = [](uint64_t v, size_t width) {
    std::string s(width, '0');
    for (size_t i = width; i-- > 0; v /= 10) s[i] = static_cast<char>('0' + v % 10);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> texts;
    while (texts.size() < 24) {
      // Years lean toward 1 to 3 and 9997 to 9999, and days toward 28 to 31, to reach the range
      // edges and month ends. Repeated texts exercise "+0", and "-00:00" against "+00:00"
      // exercises zone texts with equal offsets.
      uint64_t year =
          rng() % 4 == 0 ? (rng() % 2 ? 1 + rng() % 3 : 9997 + rng() % 3) : 1 + rng() % 9999;
      std::string t = digits(year, 4) + "-" + digits(1 + rng() % 12, 2) + "-" +
                      digits(rng() % 4 == 0 ? 28 + rng() % 4 : 1 + rng() % 31, 2) + "T" +
                      digits(rng() % 24, 2) + ":" + digits(rng() % 60, 2) + ":" +
                      digits(rng() % 60, 2) + zones[rng() % std::size(zones)];
      if (!parse_iso_timestamp(t)) continue;  // a day its month lacks
      texts.push_back(t);
      if (rng() % 5 == 0) texts.push_back(t);
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto enc = encode_timestamp_column(views);
    ASSERT_TRUE(enc);
    auto dec = decode_timestamp_column(*enc);
    ASSERT_TRUE(dec) << round;
    EXPECT_EQ(*dec, texts) << round;
  }
}

}  // namespace
}  // namespace wisp::compaction
