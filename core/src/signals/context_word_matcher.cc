#include "signals/context_word_matcher.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "util/failure.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp {

std::vector<std::string_view> white_space_words(std::string_view text) {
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

std::vector<std::string_view> context_words(std::string_view context, std::string* lowered) {
  *lowered = unicode::to_lower(context);
  return white_space_words(*lowered);
}

inline uint32_t ContextWordMatcher::child(uint32_t node, unsigned char byte) const {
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

std::optional<ContextWordMatcher> ContextWordMatcher::build(
    const std::vector<std::string_view>& words, size_t min_bytes) {
  std::vector<std::string_view> kept;
  size_t total = 0;
  for (std::string_view word : words) {
    if (word.size() <= min_bytes) continue;
    kept.push_back(word);
    total += word.size();
    if (total >= kNone - 1) return std::nullopt;
  }
  return ContextWordMatcher(std::move(kept));
}

ContextWordMatcher ContextWordMatcher::build_or_empty(const std::vector<std::string_view>& words,
                                                      size_t min_bytes) {
  std::optional<ContextWordMatcher> built = build(words, min_bytes);
  if (built) return std::move(*built);
  return ContextWordMatcher({});
}

ContextWordMatcher::ContextWordMatcher(std::vector<std::string_view> kept) {
  // Sorted, the words below a trie node are one run, split among its children by their next
  // byte in byte order; building level by level numbers the nodes breadth-first. Each level
  // visits only the words still long enough, so the build is linear in the words' bytes.
  std::sort(kept.begin(), kept.end());
  size_t node_count = 1;
  for (size_t i = 0; i < kept.size(); ++i) {
    size_t common = 0;
    if (i > 0) {
      const size_t limit = std::min(kept[i].size(), kept[i - 1].size());
      while (common < limit && kept[i][common] == kept[i - 1][common]) ++common;
    }
    node_count += kept[i].size() - common;
  }
  nodes_.reserve(node_count);
  labels_.reserve(node_count);
  nodes_.emplace_back();
  labels_.push_back(0);

  struct Group {
    uint32_t node;
    uint32_t lo, hi;  // the words in kept below the node
  };
  std::vector<Group> level{{0, 0, static_cast<uint32_t>(kept.size())}};
  std::vector<Group> next_level;
  for (size_t depth = 0; !level.empty(); ++depth) {
    next_level.clear();
    for (const Group& group : level) {
      uint32_t i = group.lo;
      // Words that end here sort before the longer ones.
      while (i < group.hi && kept[i].size() == depth) ++i;
      if (i > group.lo) {
        nodes_[group.node].out = static_cast<uint32_t>(ends_.size());
        ends_.push_back(End{i - group.lo, kNone, 0});
      }
      nodes_[group.node].first_child = static_cast<uint32_t>(nodes_.size());
      while (i < group.hi) {
        const char byte = kept[i][depth];
        uint32_t j = i + 1;
        while (j < group.hi && kept[j][depth] == byte) ++j;
        next_level.push_back(Group{static_cast<uint32_t>(nodes_.size()), i, j});
        nodes_.emplace_back();
        labels_.push_back(static_cast<unsigned char>(byte));
        ++nodes_[group.node].child_count;
        i = j;
      }
    }
    level.swap(next_level);
  }

  root_next_.fill(kNone);
  for (uint32_t i = 0; i < nodes_[0].child_count; ++i) {
    root_next_[labels_[1 + i]] = 1 + i;
  }
  // Fail links in breadth-first order, so a node's fail target is final before its children.
  const auto n = static_cast<uint32_t>(nodes_.size());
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
      Node& node = nodes_[c];
      node.fail = target;
      if (node.out == kNone) {
        node.out = nodes_[target].out;
      } else {
        ends_[node.out].next = nodes_[target].out;
      }
    }
  }
}

size_t ContextWordMatcher::count_found(std::string_view text, size_t cap) {
  if (empty() || cap == 0) return 0;
  const uint64_t scan = ++scans_;
  size_t found = 0;
  uint32_t state = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    if (state == 0) {
      // At the root a byte that starts no word changes nothing (no word ends at the root):
      // skip to the next byte that starts one.
      if (nodes_[0].child_count == 1) {
        p = static_cast<const unsigned char*>(std::memchr(p, labels_[1], end - p));
        if (p == nullptr) break;
      } else {
        while (p != end && root_next_[*p] == kNone) ++p;
        if (p == end) break;
      }
    }
    const unsigned char byte = *p++;
    for (;;) {
      const uint32_t next = child(state, byte);
      if (next != kNone) {
        state = next;
        break;
      }
      if (state == 0) break;
      state = nodes_[state].fail;
    }
    // Every word ending here: this node's entry and those down its fail chain. An entry
    // counted in this scan already had the rest of its chain counted, so the walk stops there.
    for (uint32_t e = nodes_[state].out; e != kNone && ends_[e].stamp != scan;) {
      End& end = ends_[e];
      end.stamp = scan;
      found += end.weight;
      if (found >= cap) return cap;
      e = end.next;
    }
  }
  return found;
}

}  // namespace wisp
