#include "transforms/text_crusher/tag_protector.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "signals/multi_matcher.h"
#include "util/ascii.h"
#include "util/events.h"
#include "util/seeded_hash.h"
#include "util/utf8.h"

namespace wisp::text {
namespace {

constexpr std::array<std::string_view, 116> kHtmlNames = {
    "html",     "base",       "head",    "link",       "meta",   "style",    "title",
    "body",     "address",    "article", "aside",      "footer", "h1",       "h2",
    "h3",       "h4",         "h5",      "h6",         "header", "hgroup",   "main",
    "nav",      "section",    "search",  "blockquote", "dd",     "div",      "dl",
    "dt",       "figcaption", "figure",  "hr",         "li",     "menu",     "ol",
    "p",        "pre",        "ul",      "a",          "abbr",   "b",        "bdi",
    "bdo",      "br",         "cite",    "code",       "data",   "dfn",      "em",
    "i",        "kbd",        "mark",    "q",          "rp",     "rt",       "ruby",
    "s",        "samp",       "small",   "span",       "strong", "sub",      "sup",
    "time",     "u",          "var",     "wbr",        "area",   "audio",    "img",
    "map",      "track",      "video",   "embed",      "iframe", "object",   "param",
    "picture",  "portal",     "source",  "svg",        "math",   "canvas",   "noscript",
    "script",   "del",        "ins",     "caption",    "col",    "colgroup", "table",
    "tbody",    "td",         "tfoot",   "th",         "thead",  "tr",       "button",
    "datalist", "fieldset",   "form",    "input",      "label",  "legend",   "meter",
    "optgroup", "option",     "output",  "progress",   "select", "textarea", "details",
    "dialog",   "summary",    "slot",    "template",
};

bool is_ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_letter(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_name_start(unsigned char c) { return is_ascii_letter(c) || c == '_'; }
bool is_name_char(unsigned char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
         c == '_';
}
bool is_tag_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// `out` becomes `s` with ASCII letters lower-cased (tag names are ASCII by rule).
void assign_ascii_lower(std::string& out, std::string_view s) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(ascii_lower(s[i]));
}

// The first 80 characters of a block, for event previews.
std::string_view preview(std::string_view s) {
  size_t i = 0;
  for (int count = 0; count < 80 && i < s.size(); ++count) {
    size_t len = 1;
    utf8::decode(s.data() + i, s.size() - i, &len);
    i += len;
  }
  return s.substr(0, i);
}

// The smallest c >= 0 such that `base`, c in decimal and "_" do not occur in the text. Each
// occurrence of `base` names at most one counter, so the answer is at most their number: one
// pass, however many counters a hostile text spells out.
uint64_t first_free_counter(std::string_view text, std::string_view base) {
  std::vector<uint64_t> named;
  size_t occurrences = 0;
  for (size_t at = text.find(base); at != std::string_view::npos; at = text.find(base, at + 1)) {
    ++occurrences;
    const size_t digits = at + base.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digits || end == text.size() || text[end] != '_') continue;
    if (text[digits] == '0' && end - digits > 1) continue;  // no counter has leading zeros
    uint64_t c = 0;
    const auto res = std::from_chars(text.data() + digits, text.data() + end, c);
    if (res.ec == std::errc()) named.push_back(c);
  }
  std::vector<bool> taken(occurrences + 1, false);
  for (uint64_t c : named) {
    if (c <= occurrences) taken[c] = true;
  }
  uint64_t c = 0;
  while (taken[c]) ++c;
  return c;
}

// The placeholder prefix for a text: plain when the text holds no "{{WISP_TAG_", else the
// first level form "{{WISP_TAG_<l>_" (l below 16) it does not hold, else the fallback. Should
// the text hold the fallback too, the fallback followed by the first counter "<c>_" it does
// not hold. The prefix never occurs in the text, so no text of the input passes for a
// placeholder when the blocks are put back.
std::string choose_prefix(std::string_view text) {
  if (text.find(kTagPlaceholderPrefix) == std::string_view::npos) {
    return std::string(kTagPlaceholderPrefix);
  }
  std::string prefix(kTagPlaceholderPrefix);
  uint64_t counter = first_free_counter(text, kTagPlaceholderPrefix);
  if (counter >= 16) {
    if (text.find(kTagFallbackPrefix) == std::string_view::npos) {
      return std::string(kTagFallbackPrefix);
    }
    prefix = kTagFallbackPrefix;
    counter = first_free_counter(text, kTagFallbackPrefix);
  }
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, counter);
  prefix.append(digits, res.ptr);
  prefix += '_';
  return prefix;
}

// Finds the ">" that ends an opening tag whose attributes start at `from`: the first ">" outside
// single- or double-quoted strings. Many "<" inside one malformed stretch (an unclosed quote, no
// ">") must not each rescan it to the end. The quote state moves by a bijection at every byte
// (a quote swaps "outside" with its own string state and leaves the other alone), so two scans
// that differ in state at one position differ at every later one, and a new scan that starts
// outside quotes where an earlier failed scan was also outside is that scan's tail: it fails
// too. A failed scan is therefore kept as a cursor (at most three can exist, one per state)
// that is advanced to each later start; a scan is only walked when no cursor is outside there.
// Starts must increase from call to call. Linear in the text overall, constant memory.
class TagEndFinder {
 public:
  explicit TagEndFinder(std::string_view text) : text_(text) {}

  // Position of the closing ">", or npos when the tag never ends.
  size_t find(size_t from) {
    for (Cursor& c : failed_) {
      for (; c.pos < from; ++c.pos) c.state = step(c.state, text_[c.pos]);
      if (c.state == kOutside) return std::string_view::npos;
    }
    uint8_t state = kOutside;
    for (size_t i = from; i < text_.size(); ++i) {
      if (state == kOutside && text_[i] == '>') return i;
      state = step(state, text_[i]);
    }
    failed_.push_back({from, kOutside});
    return std::string_view::npos;
  }

 private:
  static constexpr uint8_t kOutside = 0, kDouble = 1, kSingle = 2;
  struct Cursor {
    size_t pos;
    uint8_t state;
  };

  static uint8_t step(uint8_t state, char c) {
    if (c == '"') return state == kOutside ? kDouble : state == kDouble ? kOutside : state;
    if (c == '\'') return state == kOutside ? kSingle : state == kSingle ? kOutside : state;
    return state;
  }

  std::string_view text_;
  std::vector<Cursor> failed_;
};

struct Span {
  size_t start;
  size_t end;
};

// Open custom tags, with an index by lower-cased name so that a closing tag finds its nearest
// opening tag without walking the stack.
class OpenTags {
 public:
  void push(const std::string& lower_name, size_t pos) {
    std::vector<size_t>& at = by_name_[lower_name];
    at.push_back(stack_.size());
    stack_.push_back({pos, &at});
  }

  // Pops the nearest open tag named `lower_name` and everything above it; its position, or
  // npos when none is open.
  size_t pop_to(const std::string& lower_name) {
    const auto it = by_name_.find(lower_name);
    if (it == by_name_.end() || it->second.empty()) return std::string_view::npos;
    const size_t index = it->second.back();
    const size_t pos = stack_[index].pos;
    while (stack_.size() > index) {
      stack_.back().same_name->pop_back();
      stack_.pop_back();
    }
    return pos;
  }

 private:
  struct Entry {
    size_t pos;
    std::vector<size_t>* same_name;  // unordered_map nodes keep their address
  };
  std::vector<Entry> stack_;
  std::unordered_map<std::string, std::vector<size_t>, SeededHash, std::equal_to<>> by_name_;
};

}  // namespace

namespace internal {
const std::vector<std::string_view>& html_tag_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v(kHtmlNames.begin(), kHtmlNames.end());
    std::sort(v.begin(), v.end());
    return v;
  }();
  return names;
}
}  // namespace internal

bool is_html_tag(std::string_view name) {
  const auto& names = internal::html_tag_names();
  if (std::binary_search(names.begin(), names.end(), name)) return true;
  if (std::none_of(name.begin(), name.end(), [](char c) { return is_ascii_upper(c); })) {
    return false;
  }
  std::string lower;
  assign_ascii_lower(lower, name);
  return std::binary_search(names.begin(), names.end(), std::string_view(lower));
}

ProtectedText protect_tags(std::string_view text) {
  ProtectedText out;
  if (text.find('<') == std::string_view::npos) {
    out.text = std::string(text);
    return out;
  }
  const size_t n = text.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<Span> spans;
  OpenTags open;
  TagEndFinder finder(text);
  std::string lower;

  size_t p = text.find('<');
  while (p != std::string_view::npos) {
    size_t next = p + 1;  // where the scan resumes when this "<" is not a tag
    const bool closing = p + 1 < n && s[p + 1] == '/';
    const size_t name_start = p + (closing ? 2 : 1);
    if (name_start < n && is_name_start(s[name_start])) {
      size_t name_end = name_start + 1;
      while (name_end < n && is_name_char(s[name_end])) ++name_end;
      if (name_end < n) {
        const std::string_view name = text.substr(name_start, name_end - name_start);
        size_t gt = std::string_view::npos;
        if (closing) {
          size_t i = name_end;
          while (i < n && is_tag_space(s[i])) ++i;
          if (i < n && s[i] == '>') gt = i;
        } else {
          gt = finder.find(name_end);
        }
        if (gt != std::string_view::npos) {
          next = gt + 1;
          if (!is_html_tag(name)) {
            assign_ascii_lower(lower, name);
            if (closing) {
              const size_t start = open.pop_to(lower);
              if (start != std::string_view::npos) {
                while (!spans.empty() && spans.back().start >= start) spans.pop_back();
                spans.push_back({start, gt + 1});
              }
            } else if (gt > name_end && s[gt - 1] == '/') {
              spans.push_back({p, gt + 1});
            } else {
              open.push(lower, p);
            }
          }
        }
      }
    }
    p = next < n ? text.find('<', next) : std::string_view::npos;
  }

  if (spans.empty()) {
    out.text = std::string(text);
    return out;
  }
  const std::string prefix = choose_prefix(text);
  out.blocks.reserve(spans.size());
  size_t copied = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& span = spans[i];
    out.text.append(text, copied, span.start - copied);
    std::string placeholder = prefix;
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, i);
    placeholder.append(digits, res.ptr);
    placeholder += "}}";
    out.text += placeholder;
    out.blocks.push_back(
        {std::move(placeholder), std::string(text.substr(span.start, span.end - span.start))});
    copied = span.end;
  }
  out.text.append(text, copied, std::string_view::npos);
  return out;
}

void report_lost_placeholder(std::string_view original, size_t compressed_length,
                             std::optional<std::string_view> request_id) {
  static constexpr std::string_view kMessage =
      "tag placeholder lost during compression \xe2\x80\x94 wrap discarded";
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, compressed_length);
  const std::string_view length(digits, static_cast<size_t>(res.ptr - digits));
  if (request_id) {
    emit_event(EventLevel::kError, kTagProtectorTarget, kMessage,
               {{"event", "tag_protector_placeholder_lost"},
                {"tag_preview", preview(original)},
                {"compressed_length", length},
                {"request_id", *request_id},
                {"action", "discarded_wrap"}});
  } else {
    emit_event(EventLevel::kError, kTagProtectorTarget, kMessage,
               {{"event", "tag_protector_placeholder_lost"},
                {"tag_preview", preview(original)},
                {"compressed_length", length},
                {"action", "discarded_wrap"}});
  }
}

std::vector<const ProtectedBlock*> live_restore_blocks(const std::vector<ProtectedBlock>& blocks) {
  std::vector<const ProtectedBlock*> live;
  live.reserve(blocks.size());
  for (const ProtectedBlock& block : blocks) {
    if (!block.placeholder.empty()) {
      live.push_back(&block);
      continue;
    }
    emit_event(EventLevel::kError, kTagProtectorTarget,
               "empty placeholder in restore blocks \xe2\x80\x94 skipped",
               {{"event", "tag_protector_empty_placeholder"},
                {"original_preview", preview(block.original)}});
  }
  return live;
}

std::string restore_tags(std::string_view compressed, const std::vector<ProtectedBlock>& blocks,
                         std::optional<std::string_view> request_id) {
  if (blocks.empty()) return std::string(compressed);
  const std::vector<const ProtectedBlock*> live = live_restore_blocks(blocks);
  if (live.empty()) return std::string(compressed);

  std::vector<std::string_view> patterns;
  patterns.reserve(live.size());
  for (const ProtectedBlock* block : live) patterns.push_back(block->placeholder);
  const std::optional<MultiMatcher> matcher =
      MultiMatcher::build(patterns, MatchKind::kLeftmostLongest, AsciiCase::kExact);
  if (!matcher) {
    for (const ProtectedBlock* block : live) {
      report_lost_placeholder(block->original, compressed.size(), request_id);
    }
    return std::string(compressed);
  }

  std::string out;
  out.reserve(compressed.size());
  std::vector<bool> seen(live.size(), false);
  size_t copied = 0;
  auto it = matcher->find_iter(compressed);
  while (const std::optional<PatternMatch> m = it.next()) {
    out.append(compressed, copied, m->start - copied);
    const std::string_view occurrence = compressed.substr(m->start, m->end - m->start);
    if (!seen[m->pattern]) {
      seen[m->pattern] = true;
      out += live[m->pattern]->original;
    } else {
      emit_event(EventLevel::kWarn, kTagProtectorTarget,
                 "duplicate placeholder occurrence left verbatim",
                 {{"event", "tag_protector_duplicate_placeholder"}, {"placeholder", occurrence}});
      out += occurrence;
    }
    copied = m->end;
  }
  out.append(compressed, copied, std::string_view::npos);
  for (size_t i = 0; i < live.size(); ++i) {
    if (!seen[i]) report_lost_placeholder(live[i]->original, compressed.size(), request_id);
  }
  return out;
}

}  // namespace wisp::text
