// Python-compatible JSON text and item fingerprints.
//
// py_json_dumps writes a json::Value in the layout of Python's json.dumps: separators ", " and
// ": " (or "," and ":" when compact), keys optionally sorted by their UTF-8 bytes (equal to
// code-point order, Python's order), optional \u escapes for every character from U+007F up.
// Numbers are written as their stored text byte for byte (1.50, 1e5, -0, 1E+2 stay as read);
// apart from that the output equals Python's for the same value. The compact form (compact
// alone) is the one compact writer of the system; the canonical form (sort_keys + ensure_ascii)
// is what fingerprints hash.
//
// item_hash: the first 16 lower-case hex digits of the MD5 of the canonical text, so a value
// has one fingerprint whatever the order of its object keys.
//
// Nothing here fails on any value: the writer recurses only to a fixed depth and walks what
// lies deeper with an explicit stack, so even a value nested deeper than the reader allows
// cannot exhaust the call stack. Strings are expected to
// be valid UTF-8; under ensure_ascii a byte that does not start a well-formed sequence is
// written as \ufffd, without it bytes are copied unchanged. Thread-safe (no shared state).
#ifndef WISP_UTIL_PYJSON_H_
#define WISP_UTIL_PYJSON_H_

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_value.h"

namespace wisp {

struct PyJsonOptions {
  bool sort_keys = false;
  bool compact = false;
  bool ensure_ascii = false;
};

// The two combinations the system uses.
inline constexpr PyJsonOptions kPyJsonCanonical{
    .sort_keys = true, .compact = false, .ensure_ascii = true};
inline constexpr PyJsonOptions kPyJsonCompact{
    .sort_keys = false, .compact = true, .ensure_ascii = false};

// Appends the text of `value` to `out` (never clears it).
void py_json_dumps(const json::Value& value, std::string& out, PyJsonOptions options);

// Appends one JSON string literal, quotation marks included.
void py_json_escape_str(std::string_view text, std::string& out, bool ensure_ascii);

// "[" + the values in compact form separated by "," + "]"; "[]" for none.
std::string py_json_dumps_list(std::span<const json::Value> values);
std::string py_json_dumps_list(std::span<const json::Value* const> values);

// The length in bytes of the compact text of `value`, without keeping the text.
size_t py_json_compact_size(const json::Value& value);

// At most py_json_compact_size(value), equal to it when no string needs an escape: the text
// less its escapes, found without reading any string. `stack` is scratch space (any depth).
size_t py_json_compact_size_lower_bound(const json::Value& value,
                                        std::vector<const json::Value*>& stack);

// The compact text of one value, as a new string.
std::string compact_json(const json::Value& value);

// The compact text of one value in a buffer of the calling thread, valid until the thread's
// next call into this writer: for callers that copy the text on at once, it spares the copy
// into a string of their own.
std::string_view py_json_compact_view(const json::Value& value);

// Where the compact texts of some values lie in a text written earlier, found by the value's
// address: whoever wrote a value's text once hands out the texts of its parts from it instead
// of writing them again. The records stay true while the values live unchanged; a value whose
// place is not recorded is simply not found.
//
// The places are kept in address order and found by a search that starts where the caller's
// last one ended: callers look values up row after row, and the reader lays rows out in
// address order, so most lookups, found or not, read the next place or two. Any order stays
// logarithmic. Once indexed, it does not change: any number of threads may read it, each
// through its own KnownTexts (the cursor lives there).
class WrittenSpans {
 public:
  // Records that v's compact text is text[begin, end); each value once.
  void add(const json::Value* v, size_t begin, size_t end);
  // Room for n places, when about that many will be added.
  void reserve(size_t n) {
    keys_.reserve(n);
    places_.reserve(n);
  }
  // Puts the places added from the `from`th on in address order, when they are at most
  // kOrderedAlone; more are left for index().
  static constexpr size_t kOrderedAlone = 32;
  void order_from(size_t from);
  // Orders the places once every one is added, before the first find.
  void index();
  // Whether v's place is recorded (then in *begin and *end). The search starts at `cursor`
  // (any value will do: it only guides the search) and leaves it where this one ended.
  bool find(const json::Value* v, size_t& cursor, size_t* begin, size_t* end) const;
  size_t size() const { return keys_.size(); }

 private:
  struct Place {
    size_t begin;
    size_t end;
  };
  std::vector<uintptr_t> keys_;  // the values' addresses, ascending once indexed
  std::vector<Place> places_;    // places_[i] belongs to keys_[i]
};

// Recorded places over the text they lie in. Empty: nothing is known. Each copy searches from
// where its own last lookup ended.
struct KnownTexts {
  const WrittenSpans* spans = nullptr;
  std::string_view text;
  mutable size_t cursor = 0;  // a search hint only

  // The compact text of v when it is known, else an empty view (no compact text is empty).
  std::string_view find(const json::Value& v) const;
};

// The compact texts of `values` joined into one JSON array: "[", the texts separated by ",",
// "]". Value i's text starts at starts[i] and ends just before the next separator (the last
// one before the closing bracket). For every object among the values, the place of each
// member value that is an array or object with a text of 40 bytes or more, and of each such
// member of an object member, is recorded in `members` (indexed): a place costs 24 bytes, a
// shorter text is written again.
struct JoinedCompact {
  std::string text;
  std::vector<size_t> starts;
  WrittenSpans members;
};
JoinedCompact py_json_join_compact(std::span<const json::Value> values);

// 16 lower-case hex digits: the start of the MD5 hex digest of the canonical text.
std::string item_hash(const json::Value& value);

// item_hash of each value, in order: the texts are written into one buffer and their MD5s
// computed several at a time, which is far quicker than one item_hash call per value.
std::vector<std::string> item_hashes(std::span<const json::Value> values);

// item_hash of an object with the members named in `excluded` left out (an object whose
// members are all excluded hashes "{}"); any other value, or an empty set, gives item_hash.
std::string item_hash_over_fields(const json::Value& value, const std::set<std::string>& excluded);

// out[i] = the 16 hex digits of item_hash_over_fields(*values[i], excluded) read as a number,
// for many values at once (their texts are hashed several at a time). `out` must have at least
// values.size() elements.
void item_hash_words_over_fields(std::span<const json::Value* const> values,
                                 const std::set<std::string>& excluded, std::span<uint64_t> out);

}  // namespace wisp

#endif  // WISP_UTIL_PYJSON_H_
