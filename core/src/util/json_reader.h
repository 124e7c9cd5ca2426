// The strict JSON reader of the system.
//
// Reads exactly one RFC 8259 value with optional white space (space, tab, line feed, carriage
// return) around it into a json::Value. Numbers are checked against the RFC grammar and kept
// as their exact source text; objects keep first-insertion order, and a repeated key keeps its
// first position with the last value (as Python's json.loads). Refused: anything after the
// value, comments, NaN/Infinity, leading zeros, "1.", trailing commas, raw control characters
// in strings, escapes of lone surrogates, invalid UTF-8 in strings, a byte order mark, and
// nesting of arrays/objects deeper than kMaxDepth.
//
// Errors are values, never exceptions: ParseResult.error reads "{message} at line {l} column
// {c}". Lines and columns are 1-based; the column counts bytes (not characters) from the start
// of the line up to the byte where the error was found (for an unexpected end of input, the
// position just past the last byte).
//
// Time is linear in the input (duplicate keys of large objects are found through a hash
// index); stack use is bounded by kMaxDepth. Thread-safe: the only state kept between calls is
// a per-thread scratch stack.
#ifndef WISP_UTIL_JSON_READER_H_
#define WISP_UTIL_JSON_READER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "util/json_value.h"

namespace wisp::json {

// Deepest nesting of arrays and objects accepted: 128 levels read, 129 is an error. Every
// walker over values shares this budget.
inline constexpr size_t kMaxDepth = 128;

struct ParseResult {
  bool ok = false;
  Value value;        // null when !ok
  std::string error;  // empty when ok
};

ParseResult parse(std::string_view text);

// parse, but a string, number or member name longer than the value or name holds inline and
// written without escapes views `text` instead of a heap copy of its bytes (a name up to
// Key::kMaxBorrowed bytes): fewer allocations and less memory for a tree that lives within
// one call. The tree and its moves must not
// outlive `text`; copies of its values own their texts.
ParseResult parse_borrowing(std::string_view text);

// parse_borrowing, with the tree's arrays and objects (all but large ones) in `arena`: no heap
// call for each, and none to free them. The tree and its moves must outlive neither `text` nor
// `arena`.
ParseResult parse_borrowing(std::string_view text, TreeArena& arena);

}  // namespace wisp::json

#endif  // WISP_UTIL_JSON_READER_H_
