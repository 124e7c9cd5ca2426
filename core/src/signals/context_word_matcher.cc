#include "signals/context_word_matcher.h"

#include <algorithm>
#include <string>

#include "util/failure.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp {

std::vector<std::string_view> context_words(std::string_view context, std::string* lowered) {
  *lowered = unicode::to_lower(context);
  const std::string_view text = *lowered;
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    const char32_t c = utf8::decode(text.data() + i, text.size() - i, &len);
    const bool space = !utf8::is_invalid(c, len) && unicode::is_white_space(c);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

ContextWordMatcher::ContextWordMatcher(const std::vector<std::string_view>& words,
                                       size_t min_bytes) {
  std::vector<std::string_view> kept;
  size_t total = 0;
  for (std::string_view word : words) {
    if (word.size() <= min_bytes) continue;
    kept.push_back(word);
    total += word.size();
    if (total >= kNone - 1) fail("context words too large for the matcher");
  }
  // In sorted order each word shares its longest trie prefix with the word before it, and
  // every new node is the last child of its parent, so the trie builds without lookups.
  std::sort(kept.begin(), kept.end());
  struct TrieNode {
    uint32_t first_child = kNone;
    uint32_t last_child = kNone;
    uint32_t next_sibling = kNone;
    uint32_t weight = 0;
    unsigned char label = 0;
  };
  std::vector<TrieNode> trie(1);
  trie.reserve(total + 1);
  std::vector<uint32_t> path(1, 0);  // the previous word's nodes, root first
  std::string_view previous;
  for (std::string_view word : kept) {
    size_t common = 0;
    const size_t limit = std::min(word.size(), previous.size());
    while (common < limit && word[common] == previous[common]) ++common;
    path.resize(common + 1);
    for (size_t i = common; i < word.size(); ++i) {
      const auto id = static_cast<uint32_t>(trie.size());
      TrieNode& parent = trie[path.back()];
      if (parent.last_child == kNone) {
        parent.first_child = id;
      } else {
        trie[parent.last_child].next_sibling = id;
      }
      parent.last_child = id;
      trie.push_back(TrieNode{});
      trie.back().label = static_cast<unsigned char>(word[i]);
      path.push_back(id);
    }
    ++trie[path.back()].weight;
    previous = word;
  }

  // Breadth-first renumbering: children become one sorted run.
  const size_t n = trie.size();
  nodes_.resize(n);
  labels_.resize(n);
  weights_.resize(n);
  stamps_.assign(n, 0);
  std::vector<uint32_t> order;
  order.reserve(n);
  order.push_back(0);
  for (size_t head = 0; head < order.size(); ++head) {
    const TrieNode& node = trie[order[head]];
    nodes_[head].first_child = static_cast<uint32_t>(order.size());
    labels_[head] = node.label;
    weights_[head] = node.weight;
    for (uint32_t c = node.first_child; c != kNone; c = trie[c].next_sibling) order.push_back(c);
    nodes_[head].child_count = static_cast<uint32_t>(order.size()) - nodes_[head].first_child;
  }
  trie = {};
  order = {};

  root_next_.fill(kNone);
  for (uint32_t i = 0; i < nodes_[0].child_count; ++i) {
    root_next_[labels_[1 + i]] = 1 + i;
  }
  // Fail links in breadth-first order, so a node's fail target is final before its children.
  for (uint32_t v = 0; v < n; ++v) {
    const Node parent = nodes_[v];
    for (uint32_t c = parent.first_child; c < parent.first_child + parent.child_count; ++c) {
      uint32_t target = 0;
      if (v != 0) {
        uint32_t g = parent.fail;
        for (;;) {
          const uint32_t t = child(g, labels_[c]);
          if (t != kNone) {
            target = t;
            break;
          }
          if (g == 0) break;
          g = nodes_[g].fail;
        }
      }
      nodes_[c].fail = target;
      nodes_[c].out = weights_[c] > 0 ? c : nodes_[target].out;
    }
  }
}

uint32_t ContextWordMatcher::child(uint32_t node, unsigned char byte) const {
  if (node == 0) return root_next_[byte];
  const Node& v = nodes_[node];
  const unsigned char* first = labels_.data() + v.first_child;
  if (v.child_count <= 8) {
    for (uint32_t i = 0; i < v.child_count; ++i) {
      if (first[i] == byte) return v.first_child + i;
    }
    return kNone;
  }
  const unsigned char* last = first + v.child_count;
  const unsigned char* it = std::lower_bound(first, last, byte);
  return (it != last && *it == byte) ? v.first_child + static_cast<uint32_t>(it - first) : kNone;
}

size_t ContextWordMatcher::count_found(std::string_view text, size_t cap) {
  if (empty() || cap == 0) return 0;
  const uint64_t scan = ++scans_;
  size_t found = 0;
  uint32_t state = 0;
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    for (;;) {
      const uint32_t next = child(state, byte);
      if (next != kNone) {
        state = next;
        break;
      }
      if (state == 0) break;
      state = nodes_[state].fail;
    }
    // Every word ending here: this node and its fail chain. A node counted in this scan
    // already had its whole chain counted, so the walk stops there.
    uint32_t t = nodes_[state].out;
    while (t != kNone && stamps_[t] != scan) {
      stamps_[t] = scan;
      found += weights_[t];
      if (found >= cap) return cap;
      t = nodes_[nodes_[t].fail].out;
    }
  }
  return found;
}

}  // namespace wisp
