// Multi-pattern substring matcher: finds which of a fixed set of byte patterns occurs in a
// text, with leftmost-first or leftmost-longest semantics, optionally folding ASCII letters.
//
// Used by the keyword detector, the log format and level matchers and the tag protector. The
// pattern lists are short, but a matcher runs over every line of large inputs, so the search
// skips ahead with a start filter (16 or 32 positions at a time from the patterns' first three
// bytes, and per position from their first two) and only walks the pattern trie where a pattern can
// begin; a small set's trie is one table of node x byte class, a few kB.
//
// Semantics of `find`: the match that starts leftmost wins; among the patterns that match at that
// start, leftmost-first takes the one given first and leftmost-longest the longest (equal
// patterns: the one given first). Iteration is non-overlapping, left to right: each search
// resumes at the end of the previous match.
//
// Cost: one pass over the text for the filter, plus a trie walk of at most the longest pattern's
// length at each position the filter lets through, so O(n x longest pattern) in the worst case.
// Memory is linear in the total pattern bytes.
//
// Thread-safety: a built matcher is immutable; any number of threads may search it at once.
// Failure: `build` returns nothing for an empty pattern or more than 2^32 - 1 pattern bytes; a
// search never fails.
#ifndef WISP_SIGNALS_MULTI_MATCHER_H_
#define WISP_SIGNALS_MULTI_MATCHER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace wisp {

enum class MatchKind : uint8_t { kLeftmostFirst, kLeftmostLongest };

// Whether ASCII letters match either case.
enum class AsciiCase : uint8_t { kExact, kFold };

// One match: the pattern's index in the build list and the byte range [start, end) of the text.
struct PatternMatch {
  uint32_t pattern = 0;
  size_t start = 0;
  size_t end = 0;

  bool operator==(const PatternMatch&) const = default;
};

class MultiMatcher {
 public:
  static std::optional<MultiMatcher> build(std::span<const std::string_view> patterns,
                                           MatchKind kind, AsciiCase ascii_case);
  // The matcher of one of the program's own word lists, which never holds an empty word:
  // failing to build is a violated invariant (InternalFailure with the message `what`).
  static MultiMatcher build_static(std::span<const std::string_view> patterns, MatchKind kind,
                                   AsciiCase ascii_case, const char* what);

  // The first match that starts at or after `from` (nothing when `from` is past the end).
  std::optional<PatternMatch> find(std::string_view text, size_t from = 0) const;

  // Whether any pattern occurs anywhere in the text; stops at the first occurrence found.
  bool is_match(std::string_view text) const;

  size_t pattern_count() const { return pattern_count_; }
  MatchKind kind() const { return kind_; }

  // Non-overlapping matches from the left: `while (auto m = it.next()) ...`. The iterator views
  // the text and the matcher; both must outlive it.
  class Iterator {
   public:
    Iterator(const MultiMatcher& matcher, std::string_view text) : m_(&matcher), text_(text) {}
    std::optional<PatternMatch> next();

   private:
    const MultiMatcher* m_;
    std::string_view text_;
    size_t pos_ = 0;
  };
  Iterator find_iter(std::string_view text) const { return Iterator(*this, text); }

 private:
  static constexpr uint32_t kNoNode = 0xffffffffu;
  static constexpr uint32_t kNoMatch = 0xffffffffu;

  struct Node {
    uint32_t edge_begin = 0;  // into edge_bytes_/edge_targets_, sorted by byte
    uint32_t edge_count = 0;
    uint32_t match = kNoMatch;  // pattern ending here (the first given, for equal patterns)
  };

  MultiMatcher() = default;

  // The steps of `build`, in order: the trie over folded bytes, its flat form, the root's
  // byte table, and the two start filters.
  using TrieLists = std::vector<std::vector<std::pair<unsigned char, uint32_t>>>;
  void build_trie(std::span<const std::string_view> patterns, TrieLists& kids,
                  std::vector<uint32_t>& match) const;
  void flatten_trie(TrieLists& kids, const std::vector<uint32_t>& match);
  void fill_root_table();
  void fill_dense_table();
  void fill_nibble_tables(std::span<const std::string_view> patterns, size_t min_len, bool fold);
  void fill_pair_filter(std::span<const std::string_view> patterns, bool fold);

  // Vector width of the start filter's block scan, read once per search.
  enum class ScanLevel : uint8_t { kPortable, kSsse3, kAvx2 };
  static ScanLevel scan_level();
  // Next position >= i at which a pattern may start (n when none).
  size_t next_candidate(const unsigned char* p, size_t n, size_t i, ScanLevel level) const;
  // Whether a pattern may start at i, judged by its first two bytes (first byte when a pattern
  // has only one).
  bool passes_pair_filter(const unsigned char* p, size_t n, size_t i) const;
  uint32_t child(uint32_t node, unsigned char folded) const;
  // The node after `node` on the raw byte, by the dense table (0: none) or by the edge lists
  // (kNoNode: none).
  template <bool kDense>
  uint32_t step(uint32_t node, unsigned char raw) const;
  // Best match starting exactly at `start`, or kNoMatch; *end receives its end.
  template <bool kDense>
  uint32_t match_at(const unsigned char* p, size_t n, size_t start, size_t* end) const;
  template <bool kDense>
  std::optional<PatternMatch> find_from(const unsigned char* p, size_t n, size_t from) const;
  template <bool kDense>
  bool any_from(const unsigned char* p, size_t n) const;

  // Vector start filter over 16 positions at a time: the first `width` bytes of each pattern
  // are filed into one of 8 buckets by nibble tables (one pair per byte offset); a position
  // passes when some bucket holds at every offset. Zero width: no vector filter.
  struct NibbleTables {
    int width = 0;
    uint8_t lo[3][16] = {};
    uint8_t hi[3][16] = {};
  };

  MatchKind kind_ = MatchKind::kLeftmostFirst;
  size_t pattern_count_ = 0;
  bool two_byte_filter_ = false;
  std::array<unsigned char, 256> fold_{};
  std::array<uint32_t, 256> root_next_{};  // indexed by the raw byte; the fold is applied
  std::array<bool, 256> start_byte_{};
  NibbleTables nibbles_;
  std::vector<uint64_t> pair_bits_;  // 2^16 bits over (byte, next byte), raw bytes
  std::vector<Node> nodes_;          // nodes_[0] is the root
  std::vector<unsigned char> edge_bytes_;
  std::vector<uint32_t> edge_targets_;
  // Transitions of small pattern sets as one table: row = node, column = byte class; 0 (the
  // root, never a target) marks no edge. Empty when the set is too large for it.
  static constexpr size_t kDenseCells = size_t{1} << 14;
  uint32_t class_count_ = 0;
  std::array<uint8_t, 256> classes_{};  // raw byte -> class, the fold applied
  std::vector<uint16_t> dense_;
};

}  // namespace wisp

#endif  // WISP_SIGNALS_MULTI_MATCHER_H_
