// Which of a caller's context words occur inside a text.
//
// The diff and search compressors raise a hunk's or match's score by a bonus for every context
// word (repeats included) that its lower-cased text contains as a substring. Searching each
// word separately costs words x text; this matcher puts the words into one Aho-Corasick
// automaton and finds every word that occurs, overlapping ones included, in one pass over the
// text. Only the count of occurrences (up to a cap) matters, so a scan stops once the cap is
// met. Bytes are compared as given: callers lower-case both sides their own way first.
//
// Layout: the trie's nodes are numbered breadth-first, so a node's children are one run of
// consecutive nodes, sorted by the byte on their edge; a transition is a search of that run
// (a table for the root). No per-byte hashing; about 17 bytes per trie node.
//
// Cost: building is linear in the words' bytes (plus sorting the words); a scan is linear in
// the text plus the number of distinct words found (at most the cap). Memory is linear in the
// words' bytes.
// Thread-safety: a scan marks the words it met in the matcher, so one matcher serves one
// thread at a time (the compressors build one per call). Failure: `build` returns nothing for
// more than 2^32 - 2 bytes of words (as MultiMatcher::build does past its limit); a scan never
// fails.
#ifndef WISP_SIGNALS_CONTEXT_WORD_MATCHER_H_
#define WISP_SIGNALS_CONTEXT_WORD_MATCHER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wisp {

// The words of `text` between runs of Unicode white space, in order, repeats kept; views into
// `text`. A byte that does not start a valid UTF-8 sequence belongs to a word.
std::vector<std::string_view> white_space_words(std::string_view text);

// The context's words: the text lower-cased (Unicode) and split at runs of Unicode white
// space, in order, repeats kept. Views into `lowered`, which receives the lower-cased text.
std::vector<std::string_view> context_words(std::string_view context, std::string* lowered);

class ContextWordMatcher {
 public:
  // Words of at most `min_bytes` bytes are left out; each other word counts once per time
  // it is given. Nothing when the words kept hold 2^32 - 2 bytes or more.
  static std::optional<ContextWordMatcher> build(const std::vector<std::string_view>& words,
                                                 size_t min_bytes);
  // `build`, or a matcher that finds nothing when the words are too large: for callers to
  // whom words past the limit count as no words.
  static ContextWordMatcher build_or_empty(const std::vector<std::string_view>& words,
                                           size_t min_bytes);

  ContextWordMatcher(const ContextWordMatcher&) = delete;
  ContextWordMatcher& operator=(const ContextWordMatcher&) = delete;
  ContextWordMatcher(ContextWordMatcher&&) = default;
  ContextWordMatcher& operator=(ContextWordMatcher&&) = default;

  bool empty() const { return nodes_.size() == 1; }

  // The number of given words (repeats counted) that occur in `text` as substrings, or
  // `cap` when that many or more do.
  size_t count_found(std::string_view text, size_t cap);

 private:
  static constexpr uint32_t kNone = 0xffffffffu;

  struct Node {
    uint32_t first_child = 0;  // children: nodes first_child .. first_child + child_count - 1
    uint32_t child_count = 0;
    uint32_t fail = 0;
    uint32_t out = kNone;  // the entry in ends_ of the deepest word ending here or on the
                           // fail chain
  };

  // A node where given words end.
  struct End {
    uint32_t weight = 0;     // how many given words end there
    uint32_t next = kNone;   // the next entry on the node's fail chain
    uint64_t stamp = 0;      // the scan that last counted it
  };

  // The automaton of words within the size limit.
  explicit ContextWordMatcher(std::vector<std::string_view> kept);

  uint32_t child(uint32_t node, unsigned char byte) const;

  std::vector<Node> nodes_;            // breadth-first; nodes_[0] is the root
  std::vector<unsigned char> labels_;  // the byte on the edge into each node
  std::vector<End> ends_;
  std::array<uint32_t, 256> root_next_{};
  uint64_t scans_ = 0;
};

}  // namespace wisp

#endif  // WISP_SIGNALS_CONTEXT_WORD_MATCHER_H_
