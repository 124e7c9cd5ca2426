#include "transforms/smart_crusher/query_anchors.h"

#include <cstdint>

#include "util/ascii.h"
#include "util/failure.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::crusher {

namespace internal {
namespace {

// The query decoded once: code points and the byte offset of each (plus the end).
struct Decoded {
  std::vector<char32_t> cp;
  std::vector<size_t> off;
  std::vector<uint8_t> is_word;

  explicit Decoded(std::string_view text) {
    cp.reserve(text.size());
    off.reserve(text.size() + 1);
    is_word.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      size_t len = 0;
      const char32_t c = utf8::decode(text.data() + i, text.size() - i, &len);
      cp.push_back(c);
      off.push_back(i);
      is_word.push_back(unicode::is_word_char(c) ? 1 : 0);
      i += len;
    }
    off.push_back(text.size());
  }
  size_t size() const { return cp.size(); }
  bool word(size_t i) const { return i < cp.size() && is_word[i] != 0; }
  // \b before code point i.
  bool boundary(size_t i) const { return (i > 0 && word(i - 1)) != word(i); }
  Span span(size_t begin, size_t end) const { return Span{off[begin], off[end] - off[begin]}; }
};

bool ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex_digit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool host_char(char32_t c) { return ascii_alnum(c) || c == '-'; }
bool local_char(char32_t c) {
  return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool domain_char(char32_t c) { return ascii_alnum(c) || c == '.' || c == '-'; }
bool tld_char(char32_t c) { return ascii_letter(c) || c == '|'; }
bool quote(char32_t c) { return c == '\'' || c == '"'; }

// For every position, the end of the maximal run of `in_class` characters starting there
// (the position itself when its character is outside the class).
template <typename Pred>
std::vector<size_t> run_ends(const Decoded& d, Pred in_class) {
  std::vector<size_t> end(d.size() + 1);
  end[d.size()] = d.size();
  for (size_t i = d.size(); i-- > 0;) end[i] = in_class(d.cp[i]) ? end[i + 1] : i;
  return end;
}

constexpr size_t kNone = SIZE_MAX;

// Leftmost, non-overlapping matches of the form: a run of characters (its end in `run_end`)
// starting at a \b on a character that `starts` accepts, then `sep`, then a tail whose end
// `tail_end(sep position)` returns (kNone: no match). The tail depends only on where the
// separator is, and every start inside one run shares it, so it is worked out once per
// separator.
template <typename Start, typename TailEnd>
std::vector<Span> scan_separated(const Decoded& d, Start starts, const std::vector<size_t>& run_end,
                                 char32_t sep, TailEnd tail_end) {
  const size_t m = d.size();
  std::vector<Span> out;
  size_t memo_sep = kNone;
  size_t memo_end = kNone;
  for (size_t s = 0; s < m;) {
    if (starts(d.cp[s]) && d.boundary(s)) {
      const size_t at = run_end[s];
      if (at < m && d.cp[at] == sep) {
        if (at != memo_sep) {
          memo_sep = at;
          memo_end = tail_end(at);
        }
        if (memo_end != kNone) {
          out.push_back(d.span(s, memo_end));
          s = memo_end;
          continue;
        }
      }
    }
    ++s;
  }
  return out;
}

}  // namespace

std::vector<Span> scan_uuids(const Decoded& d) {
  std::vector<Span> out;
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  const size_t m = d.size();
  for (size_t s = 0; s + 36 <= m;) {
    bool ok = d.boundary(s);
    size_t j = s;
    for (size_t g = 0; ok && g < 5; ++g) {
      if (g > 0) ok = d.cp[j++] == '-';
      for (size_t k = 0; ok && k < kGroups[g]; ++k) ok = hex_digit(d.cp[j++]);
    }
    if (ok && d.boundary(s + 36)) {
      out.push_back(d.span(s, s + 36));
      s += 36;
    } else {
      ++s;
    }
  }
  return out;
}

std::vector<Span> scan_numeric_ids(const Decoded& d) {
  std::vector<Span> out;
  const size_t m = d.size();
  for (size_t s = 0; s < m;) {
    if (!unicode::is_decimal_digit(d.cp[s])) {
      ++s;
      continue;
    }
    size_t e = s;
    while (e < m && unicode::is_decimal_digit(d.cp[e])) ++e;
    // Digits are word characters, so no match can start or end inside the run.
    if (e - s >= 4 && d.boundary(s) && d.boundary(e)) out.push_back(d.span(s, e));
    s = e;
  }
  return out;
}

std::vector<Span> scan_hostnames(const Decoded& d) {
  const size_t m = d.size();
  const std::vector<size_t> host_end = run_ends(d, host_char);
  return scan_separated(d, ascii_alnum, host_end, '.', [&](size_t dot) -> size_t {
    const size_t b0 = dot + 1;
    if (b0 >= m || !ascii_alnum(d.cp[b0])) return kNone;
    const size_t e2 = host_end[b0];
    // Greedy: the longest second label, first with the optional ".tld", then without.
    if (e2 < m && d.cp[e2] == '.') {
      size_t c = e2 + 1;
      while (c < m && ascii_letter(d.cp[c])) ++c;
      if (c - (e2 + 1) >= 2 && d.boundary(c)) return c;
    }
    for (size_t b = e2; b > b0; --b) {
      if (d.boundary(b)) return b;
    }
    return kNone;
  });
}

std::vector<Span> scan_quoted(const Decoded& d) {
  const size_t m = d.size();
  std::vector<Span> out;
  for (size_t s = 0; s < m;) {
    if (quote(d.cp[s])) {
      size_t j = s + 1;
      while (j < m && !quote(d.cp[j]) && j - (s + 1) <= 50) ++j;
      const size_t r = j - (s + 1);
      if (r >= 1 && r <= 50 && j < m && quote(d.cp[j])) {
        out.push_back(d.span(s + 1, j));
        s = j + 1;
        continue;
      }
    }
    ++s;
  }
  return out;
}

std::vector<Span> scan_emails(const Decoded& d) {
  const size_t m = d.size();
  const std::vector<size_t> local_end = run_ends(d, local_char);
  const std::vector<size_t> tld_end = run_ends(d, tld_char);
  // last_boundary[i]: the largest position p <= i with \b at p, or kNone.
  std::vector<size_t> last_boundary(m + 1);
  for (size_t i = 0; i <= m; ++i) {
    last_boundary[i] = d.boundary(i) ? i : (i > 0 ? last_boundary[i - 1] : kNone);
  }
  return scan_separated(d, local_char, local_end, '@', [&](size_t at) -> size_t {
    const size_t d0 = at + 1;
    size_t d_end = d0;
    while (d_end < m && domain_char(d.cp[d_end])) ++d_end;
    // Greedy domain: the last dot first; then the longest top-level part ending at a \b.
    for (size_t j = d_end; j > d0 + 1;) {
      --j;
      if (d.cp[j] != '.') continue;
      const size_t t0 = j + 1;
      const size_t e = last_boundary[tld_end[t0]];
      if (e != kNone && e >= t0 + 2) return e;
    }
    return kNone;
  });
}

std::vector<Span> scan_uuids(std::string_view text) { return scan_uuids(Decoded(text)); }
std::vector<Span> scan_numeric_ids(std::string_view text) {
  return scan_numeric_ids(Decoded(text));
}
std::vector<Span> scan_hostnames(std::string_view text) { return scan_hostnames(Decoded(text)); }
std::vector<Span> scan_quoted(std::string_view text) { return scan_quoted(Decoded(text)); }
std::vector<Span> scan_emails(std::string_view text) { return scan_emails(Decoded(text)); }

}  // namespace internal

namespace {

// Unicode lower-casing, with a fast path for ASCII text.
void append_unicode_lower(std::string& out, std::string_view text) {
  if (is_ascii_text(text)) {
    append_ascii_lower(out, text);
  } else {
    unicode::append_lower(out, text);
  }
}

std::string lowered(std::string_view text) {
  std::string out;
  append_unicode_lower(out, text);
  return out;
}

// Characters of the text after trimming white space, at least `want`.
bool trimmed_has_at_least(std::string_view text, size_t want) {
  return utf8::count_scalars(unicode::strip(text)) >= want;
}

}  // namespace

QueryAnchorSet extract_query_anchors(std::string_view query) {
  QueryAnchorSet anchors;
  if (query.empty()) return anchors;
  auto text = [&](const internal::Span& s) { return query.substr(s.offset, s.length); };
  const internal::Decoded d(query);  // decoded once for all five scanners
  for (const auto& s : internal::scan_uuids(d)) anchors.insert(lowered(text(s)));
  for (const auto& s : internal::scan_numeric_ids(d)) anchors.insert(std::string(text(s)));
  for (const auto& s : internal::scan_hostnames(d)) {
    std::string h = lowered(text(s));
    if (h != "e.g" && h != "i.e") anchors.insert(std::move(h));
  }
  for (const auto& s : internal::scan_quoted(d)) {
    if (trimmed_has_at_least(text(s), 2)) anchors.insert(lowered(text(s)));
  }
  for (const auto& s : internal::scan_emails(d)) anchors.insert(lowered(text(s)));
  return anchors;
}

void python_repr(const json::Value& value, std::string& out) {
  switch (value.kind()) {
    case json::Kind::kNull:
      out += "None";
      return;
    case json::Kind::kBool:
      out += value.as_bool() ? "True" : "False";
      return;
    case json::Kind::kNumber:
      out += value.number_text();
      return;
    case json::Kind::kString:
      out += '\'';
      out += value.as_string();
      out += '\'';
      return;
    case json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& v : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        python_repr(v, out);
      }
      out += ']';
      return;
    }
    case json::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const json::Member& m : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += '\'';
        out += m.key;
        out += "': ";
        python_repr(m.value, out);
      }
      out += '}';
      return;
    }
  }
}

namespace {

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The longest run of ASCII letters and digits in `anchor` (the first of equal length).
std::string_view longest_alnum_run(std::string_view anchor) {
  std::string_view best;
  for (size_t i = 0; i < anchor.size();) {
    if (!ascii_alnum(anchor[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < anchor.size() && ascii_alnum(anchor[j])) ++j;
    if (j - i > best.size()) best = anchor.substr(i, j - i);
    i = j;
  }
  return best;
}

// Whether lower-casing the text could make ASCII letters of other characters: the Kelvin sign
// (to k) and capital I with dot above (to i and a combining dot) are the only ones.
bool has_ascii_lowering(std::string_view text) {
  return text.find("\xE2\x84\xAA") != std::string_view::npos ||
         text.find("\xC4\xB0") != std::string_view::npos;
}

}  // namespace

AnchorMatcher::AnchorMatcher(const QueryAnchorSet& anchors) {
  if (anchors.empty()) return;
  std::vector<std::string_view> patterns(anchors.begin(), anchors.end());
  // Anchors are never empty, so the matcher always builds.
  matcher_ = MultiMatcher::build_static(patterns, MatchKind::kLeftmostFirst, AsciiCase::kExact,
                                        "query anchor matcher must build");
  // A match of an anchor in the lower-cased rendering holds each of its runs of ASCII letters
  // and digits within one key, string, number or word of the rendering. Keys, strings and
  // numbers keep those runs whole in the compact text (escapes only replace other characters),
  // True and False are spelled there too, but None is null: an anchor whose longest run could
  // lie inside "none", or that has no run, needs every item rendered.
  std::vector<std::string_view> runs;
  for (std::string_view a : patterns) {
    const std::string_view run = longest_alnum_run(a);
    if (run.empty() || std::string_view("none").find(run) != std::string_view::npos) return;
    runs.push_back(run);
  }
  runs_ = MultiMatcher::build_static(runs, MatchKind::kLeftmostFirst, AsciiCase::kFold,
                                     "query anchor run matcher must build");
}

bool AnchorMatcher::matches(const json::Value& item, std::string& scratch,
                            std::optional<std::string_view> compact) const {
  if (!matcher_) return false;
  if (compact && runs_ && !has_ascii_lowering(*compact) && !runs_->is_match(*compact)) {
    return false;
  }
  rendered_.clear();
  python_repr(item, rendered_);
  scratch.clear();
  append_unicode_lower(scratch, rendered_);
  return matcher_->is_match(scratch);
}

bool item_matches_anchor(const json::Value& item, const QueryAnchorSet& anchors) {
  if (anchors.empty()) return false;
  std::string scratch;
  return AnchorMatcher(anchors).matches(item, scratch);
}

}  // namespace wisp::crusher
