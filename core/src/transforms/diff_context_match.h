// Which of the caller's context words occur inside a hunk's text.
//
// The diff compressor raises a hunk's score by a fixed bonus for every context word (repeats
// included) that the lower-cased hunk text contains as a substring. Searching each word
// separately costs words x text; this matcher puts the words into one Aho-Corasick automaton
// and finds every word that occurs, overlapping ones included, in one pass over the text.
// Only the count of occurrences (up to a cap) matters, so a scan stops once the cap is met.
//
// Cost: building is linear in the words' bytes; a scan is linear in the text plus the number
// of distinct words found (at most the cap). Memory is linear in the words' bytes.
// Thread-safety: a scan marks the words it met in the matcher, so one matcher serves one
// thread at a time (the compressor builds one per call). Nothing here fails.
#ifndef WISP_TRANSFORMS_DIFF_CONTEXT_MATCH_H_
#define WISP_TRANSFORMS_DIFF_CONTEXT_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wisp::diff {

// The context's words: the text lower-cased (Unicode) and split at runs of Unicode white
// space, in order, repeats kept. Views into `lowered`, which receives the lower-cased text.
std::vector<std::string_view> context_words(std::string_view context, std::string* lowered);

class ContextWordMatcher {
 public:
  // Words of at most `min_bytes` bytes are left out; each other word counts once per time
  // it is given.
  ContextWordMatcher(const std::vector<std::string_view>& words, size_t min_bytes);

  ContextWordMatcher(const ContextWordMatcher&) = delete;
  ContextWordMatcher& operator=(const ContextWordMatcher&) = delete;

  bool empty() const { return nodes_.size() == 1; }

  // The number of given words (repeats counted) that occur in `text` as substrings, or
  // `cap` when that many or more do.
  size_t count_found(std::string_view text, size_t cap);

 private:
  static constexpr uint32_t kNone = 0xffffffffu;

  struct Node {
    uint32_t fail = 0;
    uint32_t next_word = kNone;  // nearest node on the fail chain that ends a word
    uint32_t weight = 0;         // how many given words end here
    uint64_t stamp = 0;          // the scan that last counted this node
  };

  uint32_t child(uint32_t node, unsigned char byte) const;

  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, uint32_t> edges_;  // (node << 8 | byte) -> child
  uint64_t scans_ = 0;
};

}  // namespace wisp::diff

#endif  // WISP_TRANSFORMS_DIFF_CONTEXT_MATCH_H_
