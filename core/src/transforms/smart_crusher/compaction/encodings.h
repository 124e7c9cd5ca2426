// Text transforms behind the csv-schema column encodings.
//
// Each encoding turns a cell value into a shorter text and back: timestamps become deltas
// from the previous row, decimals become integers at a fixed scale, values sharing a prefix
// and suffix keep only their middle, and values sharing a head (text up to a separator) name
// the head by its index. The table compactor picks an encoding for a column only when its
// restore check built from these functions gives every value back; the csv-schema writer
// applies the same functions while it writes the cells.
//
// Pure functions over UTF-8 text; thread-safe. Failure is reported by an empty optional,
// never by an exception or a partial result; no input makes them fail otherwise.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_ENCODINGS_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_ENCODINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wisp::compaction {

// ---- Timestamps -------------------------------------------------------------------------

// A parsed timestamp: whole seconds since 1970-01-01T00:00:00Z and the zone suffix as
// written ("Z" or "+hh:mm"/"-hh:mm"). `zone` views the parsed text.
struct IsoTimestamp {
  int64_t instant = 0;
  std::string_view zone;
};

struct CivilDate {
  int64_t year = 0;
  unsigned month = 0;  // 1..12
  unsigned day = 0;    // 1..31
};

// Day number (days since 1970-01-01, negative before) of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
// The date of a day number.
CivilDate civil_from_days(int64_t days);

// "YYYY-MM-DDThh:mm:ss" followed by "Z" or "+hh:mm"/"-hh:mm"; nothing else is accepted.
std::optional<IsoTimestamp> parse_iso_timestamp(std::string_view text);
// Writes the instant in the zone given by `zone`; nothing for an invalid zone, an overflow
// or a local year outside 1 to 9999.
std::optional<std::string> render_iso_timestamp(int64_t instant, std::string_view zone);
// As above, appending to `out`; false (and `out` unchanged) where the above gives nothing.
bool append_iso_timestamp(int64_t instant, std::string_view zone, std::string& out);

// The previous timestamp of a column, carried from row to row while encoding.
struct TimestampDeltaState {
  bool has_previous = false;
  int64_t instant = 0;
  std::string zone;
};

// Appends the cell text of one value: the text itself when it does not parse or is the
// first timestamp, else the signed delta in seconds ("+60"), followed by "/" and the new
// zone when the zone changed ("+3600/+02:00").
void encode_timestamp_delta(TimestampDeltaState& state, std::string_view text, std::string& out);
std::string encode_timestamp_delta(TimestampDeltaState& state, std::string_view text);

// Every text must parse; the first stays whole and every other becomes a delta.
std::optional<std::vector<std::string>> encode_timestamp_column(
    const std::vector<std::string_view>& texts);
// Decodes one cell in row order, appending the restored text; false when it cannot be
// restored (a delta before any full timestamp, an overflow, a date out of range).
bool decode_timestamp_cell(TimestampDeltaState& state, std::string_view cell, std::string& out);
// The inverse of encode_timestamp_column; nothing when any cell cannot be restored.
std::optional<std::vector<std::string>> decode_timestamp_column(
    const std::vector<std::string>& cells);

// ---- Scaled decimals --------------------------------------------------------------------

// A column's scale is the number of fraction digits of its values: 1 to 6. Larger scales
// never occur and are refused.
inline constexpr uint64_t kMaxDecimalScale = 6;

// "-0.50" at scale 2 gives "-50"; nothing unless the text is an optional "-", digits, ".",
// and 1 to min(6, scale) digits.
std::optional<std::string> parse_scaled_decimal(std::string_view text, uint64_t scale);
// "150" at scale 2 gives "1.50", "5" at scale 3 gives "0.005".
std::optional<std::string> render_scaled_decimal(std::string_view integer_text, uint64_t scale);

// ---- Affixes ----------------------------------------------------------------------------

// The longest prefix and suffix shared by every text, both views into the first text, cut
// on character boundaries and never overlapping within the shortest text.
std::pair<std::string_view, std::string_view> common_affix(
    const std::vector<std::string_view>& texts);
std::string join_affix(std::string_view middle, std::string_view prefix, std::string_view suffix);

// ---- Heads ------------------------------------------------------------------------------

// Splits after the last occurrence of `separator`: ("a/b/", "c") for "a/b/c" and '/'.
std::optional<std::pair<std::string_view, std::string_view>> split_at_char(std::string_view text,
                                                                           char32_t separator);
// "3/users" for index 3, '/' and "users".
std::string join_numeric_prefix(uint64_t index, char32_t separator, std::string_view rest);
void append_numeric_prefix(std::string& out, uint64_t index, char32_t separator,
                           std::string_view rest);
// Leading decimal digits (fitting 64 bits) directly followed by `separator`.
std::optional<std::pair<uint64_t, std::string_view>> parse_numeric_prefix(std::string_view cell,
                                                                          char32_t separator);

}  // namespace wisp::compaction

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_ENCODINGS_H_
