/*
 * Implements the column encodings declared in the header as pure text functions over small private
 * helpers. A timestamp is parsed by checking a fixed-width layout, turning the civil date into a
 * day number and then into seconds; rendering reverses this through civil_from_days. The delta
 * encoder and decoder share a TimestampDeltaState that must be fed cells in row order, so each
 * delta is taken from the previous instant and zone. Scaled decimals move the point by padding or
 * splitting digit strings, affixes are trimmed back to UTF-8 character starts, and numeric heads
 * pair a decimal index with a separator encoded as UTF-8.
 */
#include "transforms/smart_crusher/compaction/encodings.h"

#include <charconv>
#include <limits>

namespace wisp::compaction {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two or four ASCII digits at text[pos..pos+n) as a number; -1 when any is not a digit.
int digits_at(std::string_view text, size_t pos, size_t n) {
  // No bounds check: callers check the text length first. At most four digits are read, so the
  // value stays at or below 9999 and cannot overflow an int.
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (!is_digit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Offset of a zone suffix in seconds, or nullopt when it is neither "Z" nor "+hh:mm"/"-hh:mm"
// with hours 0-23 and minutes 0-59.
std::optional<int64_t> zone_offset(std::string_view zone) {
  // Only an uppercase "Z" is taken. "+00:00" and "-00:00" also give offset 0, but they remain
  // distinct zone texts for the callers.
  if (zone == "Z") return 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
    return std::nullopt;
  }
  int h = digits_at(zone, 1, 2);
  int m = digits_at(zone, 4, 2);
  if (h < 0 || m < 0 || h > 23 || m > 59) return std::nullopt;
  // For "-05:30": h=5, m=30, off=5*3600+30*60=19800, and -19800 is returned.
  int64_t off = int64_t{h} * 3600 + int64_t{m} * 60;
  return zone[0] == '-' ? -off : off;
}

// Floor division and the matching non-negative remainder.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so the quotient steps down by one when there is a
  // remainder and the signs differ. For example, -1/86400 truncates to 0 but floors to -1, which
  // puts the second before the epoch on day -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void append_signed_delta(std::string& out, int64_t delta) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, delta);
  // to_chars writes the '-' of a negative value itself, so only non-negative deltas get an
  // explicit '+', zero included ("+0"). parse_delta requires one of the two signs. The 24-byte
  // buffer holds the 20 characters of INT64_MIN.
  if (delta >= 0) out.push_back('+');
  out.append(buf, r.ptr);
}

// UTF-8 form of one separator character (at most 4 bytes).
struct Utf8Char {
  char bytes[4];
  size_t len;
  std::string_view view() const { return {bytes, len}; }
};

Utf8Char encode_char(char32_t c) {
  // Standard UTF-8 layout chosen by code point range, 1 to 4 bytes. For example, U+00B7 gives
  // 0xC0|(0xB7>>6)=C2 and 0x80|(0xB7&0x3F)=B7.
  Utf8Char u{};
  if (c < 0x80) {
    u.bytes[0] = static_cast<char>(c);
    u.len = 1;
  } else if (c < 0x800) {
    u.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    u.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    u.len = 2;
  } else if (c < 0x10000) {
    u.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    u.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    u.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    u.len = 3;
  } else {
    u.bytes[0] = static_cast<char>(0xF0 | (c >> 18));
    u.bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    u.bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    u.bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
    u.len = 4;
  }
  return u;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// True when offset `i` of `text` does not fall inside a UTF-8 sequence.
bool on_boundary(std::string_view text, size_t i) {
  // Offset 0 and any offset at or past the end count as boundaries. Any other offset is a boundary
  // unless its byte has the form 10xxxxxx, because cutting before such a byte would split a
  // character.
  return i == 0 || i >= text.size() || !is_continuation(static_cast<unsigned char>(text[i]));
}

}  // namespace

// ---- Timestamps -------------------------------------------------------------------------

namespace {

// Hinnant's algorithms, over any signed integer type wide enough for the inputs.
template <typename I>
I days_from_civil_t(I year, unsigned month, unsigned day) {
  // The year is shifted to start in March so that a leap day falls last, and era is the 400-year
  // cycle, floored for negative years. For 1970-01-01: y=1969, era=4, yoe=369, mp=10, doy=306,
  // doe=134685+92-3+306=135080, and 4*146097+135080-719468=0.
  I y = year - (month <= 2 ? 1 : 0);
  I era = (y >= 0 ? y : y - 399) / 400;
  I yoe = y - era * 400;                                 // [0, 399]
  I mp = month > 2 ? month - 3 : month + 9;              // March = 0
  I doy = (153 * mp + 2) / 5 + static_cast<I>(day) - 1;  // [0, 365]
  I doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;         // [0, 146096]
  return era * 146097 + doe - 719468;
}

template <typename I>
CivilDate civil_from_days_t(I days) {
  // Inverse of the above. Adding 719468 moves day 0 to 0000-03-01, and the year is advanced at the
  // end for January and February, which belong to the previous March-based year.
  I z = days + 719468;
  I era = (z >= 0 ? z : z - 146096) / 146097;
  I doe = z - era * 146097;                                       // [0, 146096]
  I yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  I y = yoe + era * 400;
  I doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  I mp = (5 * doy + 2) / 153;                       // [0, 11]
  unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{static_cast<int64_t>(y + (m <= 2 ? 1 : 0)), m, d};
}

// Within this magnitude every intermediate step fits 64 bits.
constexpr int64_t kSafe64 = int64_t{1} << 50;

}  // namespace

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Below 2^41 in magnitude, year times about 365 days stays under 2^50, so every int64 step fits.
  // Farther years run in 128 bits and are clamped on return.
  if (year > -kSafe64 / 512 && year < kSafe64 / 512) {
    return days_from_civil_t<int64_t>(year, month, day);
  }
  // Far years: 128-bit steps, the day number saturated to 64 bits.
  __int128 r = days_from_civil_t<__int128>(year, month, day);
  if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (r < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

CivilDate civil_from_days(int64_t days) {
  // Within +-2^50 days the shifted and multiplied values fit in int64. Beyond that, including
  // INT64_MIN and INT64_MAX, the 128-bit path keeps days + 719468 and the products from
  // overflowing.
  if (days > -kSafe64 && days < kSafe64) return civil_from_days_t<int64_t>(days);
  return civil_from_days_t<__int128>(days);
}

std::optional<IsoTimestamp> parse_iso_timestamp(std::string_view text) {
  // Length 20 means a "Z" suffix and length 25 means "+hh:mm" or "-hh:mm"; in both cases the zone
  // starts at offset 19.
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  int year = digits_at(text, 0, 4);
  int month = digits_at(text, 5, 2);
  int day = digits_at(text, 8, 2);
  int hour = digits_at(text, 11, 2);
  int minute = digits_at(text, 14, 2);
  int second = digits_at(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  // Year 0 is refused here, which matches the renderer's range of 1 to 9999.
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  // The day must exist in its month (proleptic Gregorian leap years).
  static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024-02-29 and 2000-02-29 pass, while 1900-02-29 fails: divisible by 100 but not by 400.
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (day > kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The zone views the caller's text, so the returned IsoTimestamp is usable only while that text
  // lives.
  std::string_view zone = text.substr(19);
  auto offset = zone_offset(zone);
  if (!offset) return std::nullopt;
  // Local time minus the offset gives UTC: 02:00 at +02:00 is 00:00Z. With years 1 to 9999 the sum
  // stays far inside 64 bits.
  int64_t instant = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - *offset;
  return IsoTimestamp{instant, zone};
}

bool append_iso_timestamp(int64_t instant, std::string_view zone, std::string& out) {
  auto offset = zone_offset(zone);
  if (!offset) return false;
  int64_t local;
  // Adding the offset gives local seconds. INT64_MAX with "+01:00" overflows here and is refused
  // before anything is written.
  if (__builtin_add_overflow(instant, *offset, &local)) return false;
  // Floor division keeps secs in [0, 86399] even for instants before the epoch.
  int64_t day = floor_div(local, 86400);
  int64_t secs = local - day * 86400;
  CivilDate d = civil_from_days(day);
  // The year is refused before any write, which keeps out unchanged on failure.
  if (d.year < 1 || d.year > 9999) return false;
  // Every field has a fixed width here: write the digits straight into one buffer.
  char buf[19];
  // Writes width digits right to left with zero padding, so year 5 becomes "0005".
  auto put = [&buf](size_t at, unsigned v, size_t width) {
    for (size_t i = width; i-- > 0;) {
      buf[at + i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(0, static_cast<unsigned>(d.year), 4);
  buf[4] = '-';
  put(5, d.month, 2);
  buf[7] = '-';
  put(8, d.day, 2);
  buf[10] = 'T';
  put(11, static_cast<unsigned>(secs / 3600), 2);
  buf[13] = ':';
  put(14, static_cast<unsigned>(secs / 60 % 60), 2);
  buf[16] = ':';
  put(17, static_cast<unsigned>(secs % 60), 2);
  out.append(buf, sizeof buf);
  out.append(zone);
  return true;
}

std::optional<std::string> render_iso_timestamp(int64_t instant, std::string_view zone) {
  std::string out;
  if (!append_iso_timestamp(instant, zone, out)) return std::nullopt;
  return out;
}

void encode_timestamp_delta(TimestampDeltaState& state, std::string_view text, std::string& out) {
  auto ts = parse_iso_timestamp(text);
  if (!ts) {
    // Unparsable text is copied through and clears the state, so the next timestamp is written
    // whole rather than as a delta across the gap.
    state.has_previous = false;
    out.append(text);
    return;
  }
  if (!state.has_previous) {
    out.append(text);
  } else {
    // Both instants lie within years 1 to 9999, so the difference cannot overflow.
    append_signed_delta(out, ts->instant - state.instant);
    // Compares zone texts, not offsets. A "+00:00" after "Z" still gets "/+00:00", so decoding
    // restores the exact suffix.
    if (ts->zone != state.zone) {
      out.push_back('/');
      out.append(ts->zone);
    }
  }
  // The zone is copied because ts->zone views the caller's text.
  state.has_previous = true;
  state.instant = ts->instant;
  state.zone.assign(ts->zone);
}

std::string encode_timestamp_delta(TimestampDeltaState& state, std::string_view text) {
  std::string out;
  encode_timestamp_delta(state, text, out);
  return out;
}

std::optional<std::vector<std::string>> encode_timestamp_column(
    const std::vector<std::string_view>& texts) {
  // Every text is checked first, so the whole column is either encoded or refused. Because nothing
  // then fails to parse, the state never resets and only the first cell is whole. An empty input
  // gives an empty vector.
  for (std::string_view t : texts) {
    if (!parse_iso_timestamp(t)) return std::nullopt;
  }
  std::vector<std::string> cells;
  cells.reserve(texts.size());
  TimestampDeltaState state;
  for (std::string_view t : texts) cells.push_back(encode_timestamp_delta(state, t));
  return cells;
}

namespace {

// A signed delta "+digits" or "-digits" that fits 64 bits.
std::optional<int64_t> parse_delta(std::string_view part) {
  // A sign is required and nothing but digits may follow it.
  if (part.size() < 2 || (part[0] != '+' && part[0] != '-')) return std::nullopt;
  uint64_t mag = 0;
  const char* b = part.data() + 1;
  const char* e = part.data() + part.size();
  for (const char* p = b; p < e; ++p) {
    if (!is_digit(*p)) return std::nullopt;
  }
  // from_chars reports an error for magnitudes beyond 2^64-1.
  auto r = std::from_chars(b, e, mag);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (part[0] == '+') {
    if (mag > kMax) return std::nullopt;
    return static_cast<int64_t>(mag);
  }
  // The negative side allows one more than the positive side: 2^63 maps to INT64_MIN, because
  // negating it as an int64 would overflow.
  if (mag > kMax + 1) return std::nullopt;
  return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
}

}  // namespace

// A cell is read as a delta when the part before '/' is a signed integer and the part after, if
// any, is a valid zone; otherwise it must be a whole timestamp. A whole timestamp starts with a
// digit, never a sign, so the two forms cannot be mistaken.
bool decode_timestamp_cell(TimestampDeltaState& state, std::string_view cell, std::string& out) {
  size_t slash = cell.find('/');
  std::string_view delta_part = cell.substr(0, slash);
  std::optional<std::string_view> zone_part;
  if (slash != std::string_view::npos) zone_part = cell.substr(slash + 1);
  auto delta = parse_delta(delta_part);
  if (delta && (!zone_part || zone_offset(*zone_part))) {
    // A delta before any whole timestamp cannot be restored.
    if (!state.has_previous) return false;
    int64_t instant;
    if (__builtin_add_overflow(state.instant, *delta, &instant)) return false;
    // Without a "/zone" part the previous zone still applies.
    std::string_view zone = zone_part ? *zone_part : std::string_view(state.zone);
    // State changes only after a successful append, so a refused cell (year 10000, say) leaves
    // both out and state as they were.
    if (!append_iso_timestamp(instant, zone, out)) return false;
    state.instant = instant;
    // The zone is copied because zone_part views the cell.
    if (zone_part) state.zone.assign(*zone_part);
    return true;
  }
  auto ts = parse_iso_timestamp(cell);
  if (!ts) return false;
  // A whole cell is appended exactly as written, not rendered again.
  out.append(cell);
  state.has_previous = true;
  state.instant = ts->instant;
  state.zone.assign(ts->zone);
  return true;
}

std::optional<std::vector<std::string>> decode_timestamp_column(
    const std::vector<std::string>& cells) {
  // One cell that cannot be restored discards the whole column.
  std::vector<std::string> out;
  out.reserve(cells.size());
  TimestampDeltaState state;
  for (const std::string& cell : cells) {
    std::string text;
    if (!decode_timestamp_cell(state, cell, text)) return std::nullopt;
    out.push_back(std::move(text));
  }
  return out;
}

// ---- Scaled decimals --------------------------------------------------------------------

std::optional<std::string> parse_scaled_decimal(std::string_view text, uint64_t scale) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view rest = negative ? text.substr(1) : text;
  size_t point = rest.find('.');
  // A point is required, with at least one digit on each side: "1.", ".5" and "1" are refused. A
  // second point ends up in frac and fails the digit check.
  if (point == std::string_view::npos || point == 0 || point + 1 >= rest.size()) {
    return std::nullopt;
  }
  std::string_view int_part = rest.substr(0, point);
  std::string_view frac = rest.substr(point + 1);
  for (char c : int_part) {
    if (!is_digit(c)) return std::nullopt;
  }
  for (char c : frac) {
    if (!is_digit(c)) return std::nullopt;
  }
  // A fraction longer than the scale would lose digits, so it is refused. "+1.5" already failed
  // above, since '+' is not a digit.
  if (scale > kMaxDecimalScale || frac.size() > scale) return std::nullopt;
  std::string digits;
  digits.reserve(int_part.size() + scale + 1);
  digits.append(int_part);
  digits.append(frac);
  // The fraction is padded to the scale: "1.5" at scale 2 becomes "150".
  digits.append(scale - frac.size(), '0');
  // Leading zeros are dropped: "007.5" at scale 1 gives "0075", then "75". All zeros give "0" and
  // keep any '-', so "-0.0" gives "-0" and renders back to "-0.0".
  size_t nz = digits.find_first_not_of('0');
  std::string out = negative ? "-" : "";
  if (nz == std::string::npos) {
    out.push_back('0');
  } else {
    out.append(digits, nz, std::string::npos);
  }
  return out;
}

std::optional<std::string> render_scaled_decimal(std::string_view integer_text, uint64_t scale) {
  bool negative = !integer_text.empty() && integer_text[0] == '-';
  std::string_view digits = negative ? integer_text.substr(1) : integer_text;
  if (digits.empty() || scale > kMaxDecimalScale) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::string out = negative ? "-" : "";
  // With more digits than the scale, the point goes before the last scale digits ("123", 2 gives
  // "1.23"). Otherwise zeros are padded after "0." ("5", 3 gives "0.005").
  if (digits.size() > scale) {
    out.append(digits.substr(0, digits.size() - scale));
    out.push_back('.');
    out.append(digits.substr(digits.size() - scale));
  } else {
    out.push_back('0');
    out.push_back('.');
    out.append(scale - digits.size(), '0');
    out.append(digits);
  }
  return out;
}

// ---- Affixes ----------------------------------------------------------------------------

std::pair<std::string_view, std::string_view> common_affix(
    const std::vector<std::string_view>& texts) {
  if (texts.empty()) return {};
  std::string_view first = texts[0];
  // Prefix and suffix start as the whole first text and only shrink as each later text is
  // compared.
  size_t prefix = first.size();
  size_t suffix = first.size();
  size_t shortest = first.size();
  for (size_t i = 1; i < texts.size(); ++i) {
    std::string_view t = texts[i];
    shortest = std::min(shortest, t.size());
    size_t p = 0;
    size_t pmax = std::min(prefix, t.size());
    while (p < pmax && t[p] == first[p]) ++p;
    prefix = p;
    size_t s = 0;
    size_t smax = std::min(suffix, t.size());
    while (s < smax && t[t.size() - 1 - s] == first[first.size() - 1 - s]) ++s;
    suffix = s;
  }
  while (prefix > 0 && !on_boundary(first, prefix)) --prefix;
  // The prefix has just been cut back so it ends where a character starts. The suffix gets the
  // same test at its own start: for "\xC3\xA9x" vs "\xC3\xA8x" the one-byte prefix ends before
  // continuation byte A9 and drops to 0.
  auto suffix_ok = [&](size_t s) { return on_boundary(first, first.size() - s); };
  while (suffix > 0 && !suffix_ok(suffix)) --suffix;
  size_t room = shortest > prefix ? shortest - prefix : 0;
  // Capping keeps prefix plus suffix within the shortest text, so every text has a middle. For
  // "aa" and "aaa": prefix 2, shortest 2, room 0, suffix 0. The cap can land inside a character,
  // hence the second trim.
  if (suffix > room) suffix = room;
  while (suffix > 0 && !suffix_ok(suffix)) --suffix;
  // Both parts view the first text and live only as long as it.
  return {first.substr(0, prefix), first.substr(first.size() - suffix)};
}

std::string join_affix(std::string_view middle, std::string_view prefix, std::string_view suffix) {
  std::string out;
  out.reserve(prefix.size() + middle.size() + suffix.size());
  out.append(prefix);
  out.append(middle);
  out.append(suffix);
  return out;
}

// ---- Heads ------------------------------------------------------------------------------

std::optional<std::pair<std::string_view, std::string_view>> split_at_char(std::string_view text,
                                                                           char32_t separator) {
  Utf8Char sep = encode_char(separator);
  // A one-byte separator (all that tables use) is looked for byte by byte: the general
  // search compares the whole separator at every position with a library call.
  size_t at = sep.len == 1 ? text.rfind(sep.bytes[0]) : text.rfind(sep.view());
  if (at == std::string_view::npos) return std::nullopt;
  size_t cut = at + sep.len;
  return std::make_pair(text.substr(0, cut), text.substr(cut));
}

void append_numeric_prefix(std::string& out, uint64_t index, char32_t separator,
                           std::string_view rest) {
  // 24 bytes hold the 20 digits of UINT64_MAX.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, index);
  out.append(buf, r.ptr);
  out.append(encode_char(separator).view());
  out.append(rest);
}

std::string join_numeric_prefix(uint64_t index, char32_t separator, std::string_view rest) {
  std::string out;
  append_numeric_prefix(out, index, separator, rest);
  return out;
}

std::optional<std::pair<uint64_t, std::string_view>> parse_numeric_prefix(std::string_view cell,
                                                                          char32_t separator) {
  size_t n = 0;
  while (n < cell.size() && is_digit(cell[n])) ++n;
  if (n == 0) return std::nullopt;
  uint64_t index = 0;
  // Digits beyond the uint64 range, such as 18446744073709551616, make from_chars fail. Leading
  // zeros are accepted ("007/x" gives 7), so joining a parsed result need not give the same text
  // back.
  auto r = std::from_chars(cell.data(), cell.data() + n, index);
  if (r.ec != std::errc()) return std::nullopt;
  Utf8Char sep = encode_char(separator);
  std::string_view after = cell.substr(n);
  // The separator must follow the digits directly. substr clamps a short tail, which then simply
  // compares unequal.
  if (after.substr(0, sep.len) != sep.view()) return std::nullopt;
  return std::make_pair(index, after.substr(sep.len));
}

}  // namespace wisp::compaction
