#include "relevance/bm25.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/ascii.h"
#include "util/decimal_text.h"
#include "util/seeded_hash.h"
#include "util/unicode.h"
#include "util/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wisp {
namespace {

// The constant inverse document frequency.
constexpr double kLn2 = 0.6931471805599453;
// A matched term longer than this many bytes earns the long-term bonus.
constexpr size_t kLongTermBytes = 7;
constexpr double kLongTermBonus = 0.3;
// Matched terms a batch score keeps per item.
constexpr size_t kBatchTerms = 5;

constexpr uint8_t kHex = 1;
constexpr uint8_t kDigit = 2;
constexpr uint8_t kTokenChar = 4;  // [a-zA-Z0-9_]; also exactly the ASCII word characters

constexpr auto kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kHex | kDigit | kTokenChar;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kTokenChar | (c <= 'f' ? kHex : 0);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kTokenChar | (c <= 'F' ? kHex : 0);
  t['_'] = kTokenChar;
  return t;
}();

inline uint8_t byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// 8-4-4-4-12 hex digits joined by hyphens, starting at p.
bool uuid_at(const char* p, size_t n) {
  if (n < 36 || p[8] != '-' || p[13] != '-') return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? p[i] != '-' : !(byte_class(p[i]) & kHex)) return false;
  }
  return true;
}

// True when the character at i is a word character (false at the end and for bad bytes).
bool word_char_at(const char* p, size_t n, size_t i) {
  if (i >= n) return false;
  if (static_cast<unsigned char>(p[i]) < 0x80) return byte_class(p[i]) & kTokenChar;
  size_t len;
  const char32_t c = utf8::decode(p + i, n - i, &len);
  return !utf8::is_invalid(c, len) && unicode::is_word_char(c);
}

// End of the run of decimal digits (Nd) starting at i, and its length in characters.
size_t digit_run_end(const char* p, size_t n, size_t i, size_t* count) {
  size_t chars = 0;
  while (i < n) {
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      if (!(byte_class(p[i]) & kDigit)) break;
      ++i;
    } else {
      size_t len;
      const char32_t c = utf8::decode(p + i, n - i, &len);
      if (utf8::is_invalid(c, len) || !unicode::is_decimal_digit(c)) break;
      i += len;
    }
    ++chars;
  }
  *count = chars;
  return i;
}

// Hash of a token for the query table, keyed per process. Tokens up to 16 bytes (nearly
// all) take one keyed 128-bit multiply over their whole bytes; longer ones the keyed SipHash.
uint64_t token_hash(std::string_view t) {
  static const uint64_t k0 = seeded_hash("bm25 token key 0") | 1;
  static const uint64_t k1 = seeded_hash("bm25 token key 1") | 1;
  if (t.size() > 16) return seeded_hash(t);
  unsigned char buf[16] = {};
  std::memcpy(buf, t.data(), t.size());
  uint64_t a, b;
  std::memcpy(&a, buf, 8);
  std::memcpy(&b, buf + 8, 8);
  const unsigned __int128 m =
      static_cast<unsigned __int128>(a ^ k0) * static_cast<unsigned __int128>(b ^ k1 ^ t.size());
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

double clamp_unit(double s) { return std::fmax(0.0, std::fmin(s, 1.0)); }

struct RawScore {
  double score = 0.0;
  size_t matched = 0;
  bool any_long = false;
};

// Scores one document of dl tokens whose query-term hits (term positions, one per token
// that is a query term) are given; sorts hits. Only the terms the document holds are
// visited, so a long context costs nothing per item.
RawScore term_score(size_t dl_count, std::span<size_t> hits, const Bm25Query& query, double k1,
                    double b, double avgdl, std::vector<std::string>* kept, size_t keep) {
  RawScore r;
  if (dl_count == 0 || query.empty()) return r;
  const double dl = static_cast<double>(dl_count);
  const double avg = avgdl > 0 ? avgdl : dl;
  // Terms are stored in byte order, so position order is the order of the additions.
  std::sort(hits.begin(), hits.end());
  const double norm = ((dl * b) / avg + (1 - b)) * k1;
  for (size_t h = 0; h < hits.size();) {
    const size_t i = hits[h];
    size_t next = h + 1;
    while (next < hits.size() && hits[next] == i) ++next;
    const double tfd = static_cast<double>(next - h);
    h = next;
    const std::string_view t = query.term(i);
    if (kept && r.matched < keep) kept->emplace_back(t);
    ++r.matched;
    r.any_long = r.any_long || t.size() > kLongTermBytes;
    r.score += static_cast<double>(query.count(i)) * (((k1 + 1) * tfd * kLn2) / (tfd + norm));
  }
  return r;
}

void collect_hits(std::span<const std::string_view> doc, const Bm25Query& query,
                  std::vector<size_t>& hits) {
  for (std::string_view token : doc) {
    const ptrdiff_t at = query.find(token);
    if (at >= 0) hits.push_back(static_cast<size_t>(at));
  }
}

}  // namespace

namespace {

// The first byte in [i, n) that is not an ASCII letter, digit or '_', or n. Eight bytes at a
// time: each byte's range tests run on its low seven bits, which cannot carry into the next
// byte, and a byte with the high bit set always stops.
size_t token_run_end(const char* p, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
  // High bit of each byte of x (seven-bit bytes) set where the byte lies in [lo, hi].
  auto in_range = [](uint64_t x, unsigned char lo, unsigned char hi) {
    return (x + kOnes * (0x80 - lo)) & ~(x + kOnes * (0x80 - hi - 1)) & kHighs;
  };
  while (std::endian::native == std::endian::little && n - i >= 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    const uint64_t low = v & kLows;
    const uint64_t letter = in_range(low | (kOnes * 0x20), 'a', 'z');
    const uint64_t digit = in_range(low, '0', '9');
    const uint64_t underscore = ~((low ^ (kOnes * '_')) + kLows) & kHighs;
    const uint64_t stop = (v & kHighs) | (~(letter | digit | underscore) & kHighs);
    if (stop != 0) return i + static_cast<size_t>(std::countr_zero(stop)) / 8;
    i += 8;
  }
  while (i < n && (byte_class(p[i]) & kTokenChar)) ++i;
  return i;
}

// Calls sink(start, length) for each token of `s`, in text order. `s` is lower-cased, or is
// ASCII: lowering ASCII changes no token's bounds, only the case of its letters.
template <typename Sink>
void scan_tokens(std::string_view s, Sink&& sink) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  bool prev_word = false;  // for \b: whether the character before i is a word character
  // At a digit after a non-word character: a run of four or more digits that ends at \b is
  // one token; true when it was taken. Forced inline so that i and prev_word stay in registers.
  auto take_number = [&]() __attribute__((always_inline)) {
    size_t count;
    const size_t end = digit_run_end(p, n, i, &count);
    if (count < 4 || word_char_at(p, n, end)) return false;
    sink(p + i, end - i);
    i = end;
    prev_word = true;
    return true;
  };
  while (i < n) {
    const unsigned char byte = static_cast<unsigned char>(p[i]);
    if (byte < 0x80) {
      const uint8_t cls = kByteClass[byte];
      if (!(cls & kTokenChar)) {
        prev_word = false;
        ++i;
        continue;
      }
      if ((cls & kHex) && n - i >= 36 && p[i + 8] == '-' && uuid_at(p + i, n - i)) {
        sink(p + i, 36);
        i += 36;
        prev_word = true;
        continue;
      }
      if ((cls & kDigit) && !prev_word && take_number()) continue;
      const size_t j = token_run_end(p, i + 1, n);
      sink(p + i, j - i);
      i = j;
      prev_word = true;
      continue;
    }
    size_t len;
    const char32_t c = utf8::decode(p + i, n - i, &len);
    const bool valid = !utf8::is_invalid(c, len);
    if (valid && !prev_word && unicode::is_decimal_digit(c) && take_number()) continue;
    prev_word = valid && unicode::is_word_char(c);
    i += len;
  }
}

}  // namespace

void bm25_tokenize_lowered(std::string_view s, std::vector<std::string_view>& tokens) {
  scan_tokens(s, [&](const char* p, size_t n) { tokens.emplace_back(p, n); });
}

std::vector<std::string> bm25_tokenize(std::string_view text) {
  const std::string lowered = unicode::to_lower(text);
  std::vector<std::string_view> views;
  bm25_tokenize_lowered(lowered, views);
  return std::vector<std::string>(views.begin(), views.end());
}

Bm25Query::Bm25Query(std::string_view context) : lowered_(unicode::to_lower(context)) {
  std::vector<std::string_view> tokens;
  bm25_tokenize_lowered(lowered_, tokens);
  std::sort(tokens.begin(), tokens.end());
  for (size_t i = 0; i < tokens.size();) {
    size_t j = i + 1;
    while (j < tokens.size() && tokens[j] == tokens[i]) ++j;
    terms_.emplace_back(tokens[i], j - i);
    i = j;
  }
  size_t cap = 8;
  while (cap < 2 * terms_.size()) cap *= 2;
  slots_.assign(cap, 0);
  mask_ = cap - 1;
  for (size_t t = 0; t < terms_.size(); ++t) {
    uint64_t at = token_hash(terms_[t].first) & mask_;
    while (slots_[at] != 0) at = (at + 1) & mask_;
    slots_[at] = t + 1;
    const std::string_view term = terms_[t].first;  // tokens are never empty
    length_bits_ |= uint64_t{1} << std::min<size_t>(term.size(), 63);
    const unsigned char first = static_cast<unsigned char>(term[0]);
    if (first < 0x80 && !may_start_with(first)) {
      if (lead_count_ < kMaxLeads) leads_[lead_count_] = first;
      ++lead_count_;
    }
    first_byte_bits_[first >> 6] |= uint64_t{1} << (first & 63);
  }
}

ptrdiff_t Bm25Query::find(std::string_view token) const {
  if (token.empty() || !(length_bits_ >> std::min<size_t>(token.size(), 63) & 1)) return -1;
  const unsigned char first = static_cast<unsigned char>(token[0]);
  if (!(first_byte_bits_[first >> 6] >> (first & 63) & 1)) return -1;
  uint64_t at = token_hash(token) & mask_;
  while (const size_t slot = slots_[at]) {
    if (terms_[slot - 1].first == token) return static_cast<ptrdiff_t>(slot - 1);
    at = (at + 1) & mask_;
  }
  return -1;
}

ptrdiff_t Bm25Query::find_folded(std::string_view token, std::string& scratch) const {
  if (token.empty() || !may_hold(token.size(), ascii_lower(static_cast<unsigned char>(token[0])))) {
    return -1;
  }
  scratch.clear();
  append_ascii_lower(scratch, token);
  return find(scratch);
}

Bm25TermScore bm25_term_score(std::span<const std::string_view> doc_tokens, const Bm25Query& query,
                              double k1, double b, double avgdl) {
  Bm25TermScore out;
  std::vector<size_t> hits;
  collect_hits(doc_tokens, query, hits);
  out.score =
      term_score(doc_tokens.size(), hits, query, k1, b, avgdl, &out.matched_terms, SIZE_MAX).score;
  return out;
}

double Bm25Scorer::adjust(double raw, const std::vector<std::string>& matched) const {
  double s = raw;
  if (normalize) s = std::fmin(s / max_score, 1.0);
  for (const std::string& t : matched) {
    if (t.size() > kLongTermBytes) {
      s = std::fmin(s + kLongTermBonus, 1.0);
      break;
    }
  }
  return s;
}

RelevanceScore Bm25Scorer::score(std::string_view item, std::string_view context) const {
  const Bm25Query query(context);
  const std::string lowered = unicode::to_lower(item);
  std::vector<std::string_view> doc;
  bm25_tokenize_lowered(lowered, doc);
  Bm25TermScore raw = bm25_term_score(doc, query, k1, b, 0.0);
  const std::vector<std::string>& m = raw.matched_terms;

  RelevanceScore out;
  if (m.empty()) {
    out.reason = "BM25: no term matches";
  } else if (m.size() == 1) {
    out.reason = "BM25: matched '" + m[0] + "'";
  } else {
    out.reason = "BM25: matched ";
    append_decimal(out.reason, m.size());
    out.reason += " terms (";
    for (size_t i = 0; i < 3 && i < m.size(); ++i) {
      if (i) out.reason += ", ";
      out.reason += m[i];
    }
    out.reason += m.size() >= 4 ? "...)" : ")";
  }
  out.score = clamp_unit(adjust(raw.score, m));
  raw.matched_terms.resize(std::min<size_t>(m.size(), 10));
  out.matched_terms = std::move(raw.matched_terms);
  return out;
}

namespace {

// Whether tokenising `s` can depend on its characters past ASCII: a decimal digit (it can join
// a number run) or a character that lower-cases into ASCII (only the Kelvin sign and capital I
// with dot do). Other characters are never token bytes, before or after lower-casing, and
// whether they are word characters cannot change a token: a run of ASCII digits that a word
// character follows or precedes is the same run of token bytes either way.
bool non_ascii_may_tokenise(std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // ASCII is passed over eight bytes at a time, straight to the first byte past it.
    if (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      const uint64_t high = v & 0x8080808080808080ull;
      if (high == 0) {
        i += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        i += static_cast<size_t>(std::countr_zero(high)) / 8;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    const char32_t c = utf8::decode(s.data() + i, n - i, &len);
    if (!utf8::is_invalid(c, len) &&
        (unicode::is_decimal_digit(c) || c == U'\u212A' || c == U'\u0130')) {
      return true;
    }
    i += len;
  }
  return false;
}

// One bit per byte of a text, set where the byte is an ASCII letter, digit or '_'. Where SSE2
// is there, sixteen bytes at a time (the tail read as the text's last sixteen bytes, or, in a
// text shorter than that, copied into a block of zeros, which are no token bytes); else eight at a
// time, their flags gathered into one byte by a multiply (the flags sit eight bits apart, so no two
// products meet; the range tests run on each byte's low seven bits, which cannot carry into the
// next byte). A byte past ASCII is never a token byte. False, with the bits unfinished, when the
// text holds characters past ASCII that tokenising depends on: the quick tokenisation cannot take
// it. `uuid` tells whether the text holds a UUID (not necessarily where a token starts).
bool plain_token_bits(std::string_view s, std::vector<uint64_t>& bits, bool& uuid,
                      std::span<const unsigned char> leads, std::vector<uint64_t>* lead_bits) {
  const size_t n = s.size();
  bits.assign(n / 64 + 1, 0);
  uint64_t past_ascii = 0;
  uint64_t hyphens = 0;  // nonzero when the text holds a '-'
  size_t i = 0;
#if defined(__SSE2__)
  // Each lead as a block of sixteen; missing ones repeat the first, or are 0 (no token byte).
  __m128i lead_v[Bm25Query::kMaxLeads];
  for (size_t k = 0; k < Bm25Query::kMaxLeads; ++k) {
    const unsigned char c = k < leads.size() ? leads[k] : leads.empty() ? 0 : leads[0];
    lead_v[k] = _mm_set1_epi8(static_cast<char>(c));
  }
  if (lead_bits != nullptr) lead_bits->assign(n / 64 + 1, 0);
  // The flags of the sixteen bytes of v from its lane `drop` on, for the bytes from i on.
  auto block = [&](__m128i v, int drop) {
    auto flags = [&](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)) >> drop; };
    auto in_range = [&](__m128i x, char lo, char hi) {
      return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    if (lead_bits != nullptr) {
      static_assert(Bm25Query::kMaxLeads == 4, "one comparison per lead below");
      const __m128i lowered =
          _mm_or_si128(v, _mm_and_si128(in_range(v, 'A', 'Z'), _mm_set1_epi8(0x20)));
      const __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(lowered, lead_v[0]), _mm_cmpeq_epi8(lowered, lead_v[1])),
          _mm_or_si128(_mm_cmpeq_epi8(lowered, lead_v[2]), _mm_cmpeq_epi8(lowered, lead_v[3])));
      (*lead_bits)[i / 64] |= uint64_t{flags(hit)} << (i % 64);
    }
    // Bytes past ASCII are negative as signed values and fall in no range.
    const __m128i token =
        _mm_or_si128(_mm_or_si128(in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z'),
                                  in_range(v, '0', '9')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
    past_ascii |= flags(v);
    hyphens |= flags(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
    bits[i / 64] |= uint64_t{flags(token)} << (i % 64);
  };
  for (; n - i >= 16; i += 16) {
    block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)), 0);
  }
  if (i < n && n >= 16) {
    // The text's last sixteen bytes, those before i dropped: a load of a block just written
    // byte by byte would wait for the writes, on every item.
    block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + n - 16)),
          static_cast<int>(16 - (n - i)));
  } else if (i < n) {
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, s.data() + i, n - i);
    block(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)), 0);
  }
#else
  (void)leads;
  if (lead_bits != nullptr) lead_bits->clear();  // not made here: every start is looked at
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto in_range = [](uint64_t x, unsigned char lo, unsigned char hi) {
    return (x + kOnes * (0x80 - lo)) & ~(x + kOnes * (0x80 - hi - 1)) & kHighs;
  };
  for (; n - i >= 8; i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    const uint64_t high = v & kHighs;
    past_ascii |= high;
    const uint64_t low = v & ~kHighs;
    hyphens |= in_range(low, '-', '-');
    const uint64_t token = (in_range(low | (kOnes * 0x20), 'a', 'z') | in_range(low, '0', '9') |
                            in_range(low, '_', '_')) &
                           ~high;
    const uint64_t packed = ((token >> 7) * 0x0102040810204080ull) >> 56;
    bits[i / 64] |= packed << (i % 64);
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    past_ascii |= c >= 0x80;
    hyphens |= c == '-';
    if (byte_class(s[i]) & kTokenChar) bits[i / 64] |= uint64_t{1} << (i % 64);
  }
#endif
  // A UUID has its first '-' eight bytes in.
  uuid = false;
  if (hyphens != 0 && n >= 36) {
    for (size_t d = s.find('-', 8); d != std::string_view::npos; d = s.find('-', d + 1)) {
      if (uuid_at(s.data() + d - 8, n - (d - 8))) {
        uuid = true;
        break;
      }
    }
  }
  return past_ascii == 0 || !non_ascii_may_tokenise(s);
}

// The first position at or after i whose bit is clear, or n.
size_t next_clear_bit(const std::vector<uint64_t>& bits, size_t i, size_t n) {
  while (i < n) {
    const uint64_t w = ~bits[i / 64] >> (i % 64);
    if (w != 0) return std::min(n, i + static_cast<size_t>(std::countr_zero(w)));
    i = (i / 64 + 1) * 64;
  }
  return n;
}

// The number of set bits; std::popcount is a library call where the build has no popcnt.
size_t bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<size_t>((x * 0x0101010101010101ull) >> 56);
}

// The positions in word w of `bits` that lie seven bits before the last bit of a run of set
// bits: among them is the start of every run of exactly eight (and some other positions), so
// a word whose run starts are none of them starts no such run.
uint64_t runs_of_eight(const std::vector<uint64_t>& bits, size_t w) {
  const uint64_t lo = bits[w];
  const uint64_t hi = w + 1 < bits.size() ? bits[w + 1] : 0;
  // The last bit of each run, in this word and in the first bits of the next.
  const uint64_t ends_lo = lo & ~((lo >> 1) | (hi << 63));
  const uint64_t ends_hi = hi & ~(hi >> 1);
  return (ends_lo >> 7) | (ends_hi << 57);
}

// Tokenises an item that plain_token_bits took (no character past ASCII that its tokens
// depend on) from its bits and looks up its terms; returns its number of tokens. Without a
// UUID (kUuids false) every token is a whole run of ASCII letters, digits and '_' (a run of
// four or more digits only counts apart when it is one), so the tokens are counted by the
// runs' first bits, and only a token whose first byte some term has is measured and looked up:
// those whose bit is set in `lead_bits` when it is given (not empty), else those that pass
// may_start_with.
//
// With a UUID (kUuids true): a UUID where a token starts is one token of its 36 bytes (the
// runs that start inside it are not tokens), and the next token may start right after it,
// within a run of token bytes. A UUID's first group is a run of exactly eight token bytes, so
// the words of bits where no run of eight starts are tokenised as without UUIDs, and only the
// others run by run. Characters past ASCII that plain_token_bits lets through are never token
// bytes and never lower-case into one, so they end runs and start none, before lower-casing as
// after.
template <bool kUuids>
size_t scan_ascii(std::string_view item, const Bm25Query& query, std::string& scratch,
                  std::vector<size_t>& hits, const std::vector<uint64_t>& bits,
                  const std::vector<uint64_t>& lead_bits) {
  const size_t n = item.size();
  size_t count = 0;
  const bool led = !lead_bits.empty();
  auto first_at = [&](size_t at) { return ascii_lower(static_cast<unsigned char>(item[at])); };
  auto look_up = [&](size_t at, size_t end, unsigned char first) {
    if (!query.may_hold(end - at, first)) return;
    const ptrdiff_t found = query.find_folded(item.substr(at, end - at), scratch);
    if (found >= 0) hits.push_back(static_cast<size_t>(found));
  };
  size_t skip = 0;  // the end of the last UUID taken: runs starting before it are inside it
  auto uuid_here = [&](size_t at) {
    return n - at >= 36 && item[at + 8] == '-' && uuid_at(item.data() + at, n - at);
  };
  // A token that starts at `at`: the UUIDs from there one after another, then the rest of the
  // run they end in (never a run start itself, a hex digit comes before it).
  auto take_uuids = [&](size_t at) {
    do {
      ++count;
      look_up(at, at + 36, first_at(at));
      at += 36;
    } while (uuid_here(at));
    skip = at;
    if (at < n && (bits[at / 64] >> (at % 64) & 1)) {
      ++count;
      const unsigned char first = first_at(at);
      if (query.may_start_with(first)) look_up(at, next_clear_bit(bits, at, n), first);
    }
  };
  uint64_t carry = 0;  // whether the last byte of the previous word of bits is a token byte
  for (size_t w = 0; w < bits.size(); ++w) {
    const uint64_t b = bits[w];
    uint64_t starts = b & ~((b << 1) | carry);
    carry = b >> 63;
    if constexpr (kUuids) {
      // Runs that start inside a UUID taken are no tokens.
      const size_t base = w * 64;
      if (skip > base) starts &= skip - base >= 64 ? 0 : ~uint64_t{0} << (skip - base);
      if ((starts & runs_of_eight(bits, w)) != 0) {
        for (; starts != 0; starts &= starts - 1) {
          const size_t at = base + static_cast<size_t>(std::countr_zero(starts));
          if (at < skip) continue;
          if (uuid_here(at)) {
            take_uuids(at);
            continue;
          }
          ++count;
          const unsigned char first = first_at(at);
          if (!query.may_start_with(first)) continue;
          look_up(at, next_clear_bit(bits, at, n), first);
        }
        continue;
      }
    }
    count += bit_count(starts);
    if (led) starts &= lead_bits[w];
    for (; starts != 0; starts &= starts - 1) {
      const size_t at = w * 64 + static_cast<size_t>(std::countr_zero(starts));
      const unsigned char first = first_at(at);
      if (!led && !query.may_start_with(first)) continue;
      look_up(at, next_clear_bit(bits, at, n), first);
    }
  }
  return count;
}

// The first pass of a batch: every item lower-cased and tokenised once, keeping only its
// length and its query-term hits (appended to `hits`). `lead_bits` stays empty unless the
// query has few leads and the quick scan marks them.
void batch_hits(std::span<const std::string_view> items, size_t first_item, const Bm25Query& query,
                std::vector<size_t>& hits, std::vector<Bm25Batch::Scored>& scored, uint64_t& total,
                std::string& lowered, std::vector<uint64_t>& bits,
                std::vector<uint64_t>& lead_bits) {
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t first_hit = hits.size();
    size_t count = 0;
    bool uuid = false;
    if (plain_token_bits(items[i], bits, uuid, query.leads(),
                         query.few_leads() ? &lead_bits : nullptr)) {
      count = uuid ? scan_ascii<true>(items[i], query, lowered, hits, bits, lead_bits)
                   : scan_ascii<false>(items[i], query, lowered, hits, bits, lead_bits);
    } else if (is_ascii_text(items[i])) {
      // Tokenised in place: only a token that may be a term is lowered, to look it up.
      scan_tokens(items[i], [&](const char* p, size_t n) {
        ++count;
        const ptrdiff_t at = query.find_folded(std::string_view(p, n), lowered);
        if (at >= 0) hits.push_back(static_cast<size_t>(at));
      });
    } else {
      lowered.clear();
      unicode::append_lower(lowered, items[i]);
      scan_tokens(lowered, [&](const char* p, size_t n) {
        ++count;
        const ptrdiff_t at = query.find(std::string_view(p, n));
        if (at >= 0) hits.push_back(static_cast<size_t>(at));
      });
    }
    if (hits.size() > first_hit) scored.push_back({first_item + i, count, first_hit});
    total += count;
  }
}

double batch_score(const RawScore& raw, double max_score, bool normalize) {
  double s = raw.score;
  if (normalize) s = std::fmin(s / max_score, 1.0);
  if (raw.any_long) s = std::fmin(s + kLongTermBonus, 1.0);
  return clamp_unit(s);
}

}  // namespace

std::vector<RelevanceScore> Bm25Scorer::score_batch(std::span<const std::string_view> items,
                                                    std::string_view context) const {
  std::vector<RelevanceScore> out(items.size());
  Bm25Batch batch(*this, context);
  if (batch.query_.empty()) {
    for (RelevanceScore& r : out) r.reason = "BM25: empty context";
    return out;
  }
  batch.add(items);
  std::vector<size_t> matched;
  const std::vector<double> scores = batch.scores(&matched, out.data());
  for (size_t i = 0; i < out.size(); ++i) {
    RelevanceScore& r = out[i];
    r.score = scores[i];
    if (matched[i] == 0) {
      r.reason = "BM25: no matches";
    } else {
      r.reason = "BM25: ";
      append_decimal(r.reason, matched[i]);
      r.reason += " terms";
    }
  }
  return out;
}

std::vector<double> Bm25Scorer::score_values(std::span<const std::string_view> items,
                                             std::string_view context,
                                             std::vector<size_t>* matched) const {
  Bm25Batch batch(*this, context);
  batch.add(items);
  return batch.values(matched);
}

Bm25Batch::Bm25Batch(const Bm25Scorer& scorer, std::string_view context)
    : scorer_(scorer), query_(context) {}

void Bm25Batch::add(std::span<const std::string_view> items) {
  if (!query_.empty()) {
    batch_hits(items, items_, query_, hits_, scored_, total_, scratch_, bits_, lead_bits_);
  }
  items_ += items.size();
}

std::vector<double> Bm25Batch::values(std::vector<size_t>* matched) {
  return scores(matched, nullptr);
}

std::vector<double> Bm25Batch::scores(std::vector<size_t>* matched, RelevanceScore* terms) {
  const size_t n = items_;
  if (matched != nullptr) matched->assign(n, 0);
  if (query_.empty() || n == 0) return std::vector<double>(n, 0.0);
  // An item without a hit scores as an empty one, whatever its length.
  std::vector<double> out(n, batch_score(RawScore{}, scorer_.max_score, scorer_.normalize));
  const double avgdl = static_cast<double>(total_) / static_cast<double>(n);
  for (size_t k = 0; k < scored_.size(); ++k) {
    const Scored& s = scored_[k];
    const size_t to = k + 1 < scored_.size() ? scored_[k + 1].first_hit : hits_.size();
    const std::span<size_t> hits(hits_.data() + s.first_hit, to - s.first_hit);
    const RawScore raw =
        term_score(s.length, hits, query_, scorer_.k1, scorer_.b, avgdl,
                   terms != nullptr ? &terms[s.item].matched_terms : nullptr, kBatchTerms);
    out[s.item] = batch_score(raw, scorer_.max_score, scorer_.normalize);
    if (matched != nullptr) (*matched)[s.item] = raw.matched;
  }
  return out;
}

}  // namespace wisp
