/*
 * Splits a context string into lower-cased words and counts how many of those words occur in a
 * text, using a byte trie with failure links that is built once and scanned many times.
 * context_words lower-cases into the caller's buffer and returns views into it. ContextWordMatcher
 * builds the trie from such words, then count_found walks each text byte through child and fail
 * links. Each scan bumps scans_ and stamps the nodes it counts, so a node's weight is added at
 * most once per scan; the stamps are the only state that changes after construction.
 */
#include "transforms/diff_context_match.h"

#include <string>
#include <utility>

#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::diff {

std::vector<std::string_view> context_words(std::string_view context, std::string* lowered) {
  *lowered = unicode::to_lower(context);
  const std::string_view text = *lowered;
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    const char32_t c = utf8::decode(text.data() + i, text.size() - i, &len);
    // A byte that fails to decode counts as a word byte, so invalid input stays inside a word
    // instead of splitting it.
    const bool space = !utf8::is_invalid(c, len) && unicode::is_white_space(c);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last word has no white space after it, so it is pushed here; a trailing space leaves start
  // at npos and nothing is added.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

ContextWordMatcher::ContextWordMatcher(const std::vector<std::string_view>& words,
                                       size_t min_bytes) {
  nodes_.emplace_back();
  // Each node's outgoing edges, kept only so the breadth-first pass below can visit children;
  // count_found looks edges up in edges_ alone.
  std::vector<std::vector<std::pair<unsigned char, uint32_t>>> children(1);
  for (std::string_view word : words) {
    // With min_bytes 2, "ab" is skipped and "abc" is kept; empty words are always skipped, so the
    // root never gets a weight.
    if (word.size() <= min_bytes) continue;
    uint32_t node = 0;
    for (char ch : word) {
      const auto byte = static_cast<unsigned char>(ch);
      uint32_t next = child(node, byte);
      if (next == kNone) {
        next = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        children.emplace_back();
        edges_.emplace((static_cast<uint64_t>(node) << 8) | byte, next);
        children[node].emplace_back(byte, next);
      }
      node = next;
    }
    // Repeats add up: "fix" given twice leaves weight 2 on its end node, and a match adds both.
    ++nodes_[node].weight;
  }
  // Fail links in breadth-first order, so a node's fail target is final before its children.
  std::vector<uint32_t> queue;
  queue.reserve(nodes_.size());
  for (const auto& [byte, c] : children[0]) {
    nodes_[c].fail = 0;
    queue.push_back(c);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t v = queue[head];
    const uint32_t f = nodes_[v].fail;
    // f is shallower than v, so it was dequeued earlier and its next_word is already final.
    nodes_[v].next_word = nodes_[f].weight > 0 ? f : nodes_[f].next_word;
    for (const auto& [byte, c] : children[v]) {
      uint32_t g = f;
      uint32_t target = child(g, byte);
      while (target == kNone && g != 0) {
        g = nodes_[g].fail;
        target = child(g, byte);
      }
      // The fail target is the deepest proper suffix reachable along v's fail chain, or the root
      // if there is none. For example, with words "abc" and "bc", the node for "abc" fails to the
      // node for "bc".
      nodes_[c].fail = (target == kNone || target == c) ? 0 : target;
      queue.push_back(c);
    }
  }
  // The root ends every next_word chain, so chain walks stop there.
  if (!nodes_.empty()) nodes_[0].next_word = kNone;
}

uint32_t ContextWordMatcher::child(uint32_t node, unsigned char byte) const {
  const auto it = edges_.find((static_cast<uint64_t>(node) << 8) | byte);
  return it == edges_.end() ? kNone : it->second;
}

size_t ContextWordMatcher::count_found(std::string_view text, size_t cap) {
  if (empty() || cap == 0) return 0;
  // The new value differs from every stamp left by earlier scans, so stale marks are ignored
  // without being cleared; nodes start at 0 and the first scan uses 1.
  const uint64_t scan = ++scans_;
  size_t found = 0;
  uint32_t state = 0;
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    uint32_t next = child(state, byte);
    while (next == kNone && state != 0) {
      state = nodes_[state].fail;
      next = child(state, byte);
    }
    state = next == kNone ? 0 : next;
    // Every word ending here: this node and its fail chain. A node counted in this scan
    // already had its whole chain counted, so the walk stops there.
    uint32_t t = nodes_[state].weight > 0 ? state : nodes_[state].next_word;
    while (t != kNone && nodes_[t].stamp != scan) {
      nodes_[t].stamp = scan;
      found += nodes_[t].weight;
      // Returning early leaves later nodes unstamped, which is harmless because the next scan uses
      // a new stamp.
      if (found >= cap) return cap;
      t = nodes_[t].next_word;
    }
  }
  return found;
}

}  // namespace wisp::diff
