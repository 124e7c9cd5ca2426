// Query anchors: the distinctive tokens of a caller's query (UUIDs, numbers of four or more
// digits, host and file names, quoted strings, e-mail addresses), and whether an array item
// mentions one of them.
//
// The five token patterns are hand-written scanners over the Unicode tables, each linear in
// the query however hostile it is (no backtracking engine). Matching renders an item in
// Python's str() style, lower-cases it and looks for any anchor as a byte substring.
// Pure functions; thread-safe; nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_QUERY_ANCHORS_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_QUERY_ANCHORS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/multi_matcher.h"
#include "transforms/smart_crusher/text_hash.h"
#include "util/json_value.h"

namespace wisp::crusher {

using QueryAnchorSet = OwnedTextSet;

QueryAnchorSet extract_query_anchors(std::string_view query);

// Appends the Python str()-style rendering of the value: None, True, False, numbers as
// stored, strings in single quotes without escaping, lists and dicts with ", " and ": ".
void python_repr(const json::Value& value, std::string& out);

// Tests many items against one anchor set: the anchors are compiled once. Not thread-safe
// (it reuses a rendering buffer): one per planner call.
class AnchorMatcher {
 public:
  explicit AnchorMatcher(const QueryAnchorSet& anchors);
  bool empty() const { return !matcher_.has_value(); }
  // Whether the item's lower-cased rendering contains an anchor. `scratch` is reused between
  // calls to save allocations. `compact`, when given, is the item's compact JSON text: an item
  // whose text cannot hold any anchor is then not rendered at all.
  bool matches(const json::Value& item, std::string& scratch,
               std::optional<std::string_view> compact = std::nullopt) const;

 private:
  std::optional<MultiMatcher> matcher_;
  // The longest run of ASCII letters and digits of each anchor, when every anchor has one that
  // the rendering can only hold where the compact text holds it too (not inside "none", which
  // a null renders as): a compact text without any of them cannot match.
  std::optional<MultiMatcher> runs_;
  mutable std::string rendered_;  // reused between calls; one matcher per thread
};

bool item_matches_anchor(const json::Value& item, const QueryAnchorSet& anchors);

namespace internal {
// The individual scanners, in match order: (byte offset, byte length) of each match, for
// the quoted pattern of its capture group.
struct Span {
  size_t offset;
  size_t length;
  bool operator==(const Span&) const = default;
};
std::vector<Span> scan_uuids(std::string_view text);
std::vector<Span> scan_numeric_ids(std::string_view text);
std::vector<Span> scan_hostnames(std::string_view text);
std::vector<Span> scan_quoted(std::string_view text);
std::vector<Span> scan_emails(std::string_view text);
}  // namespace internal

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_QUERY_ANCHORS_H_
