#include "util/unicode.h"

#include <algorithm>
#include <cstring>

#include "util/utf8.h"

namespace wisp::unicode {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// Unicode's Before condition of Final_Sigma: \p{Cased} (\p{Case_Ignorable})* ends at pos.
bool cased_before(std::string_view text, size_t pos) {
  while (pos > 0) {
    const size_t start = utf8::floor_char_boundary(text, pos - 1);
    size_t len;
    const char32_t c = utf8::decode(text.data() + start, text.size() - start, &len);
    if (utf8::is_invalid(c, len)) return false;
    if (is_cased(c)) return true;
    if (!is_case_ignorable(c)) return false;
    pos = start;
  }
  return false;
}

// Unicode's After condition, negated: (\p{Case_Ignorable})* \p{Cased} starts at pos.
bool cased_after(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    size_t len;
    const char32_t c = utf8::decode(text.data() + pos, text.size() - pos, &len);
    if (utf8::is_invalid(c, len)) return false;
    if (is_cased(c)) return true;
    if (!is_case_ignorable(c)) return false;
    pos += len;
  }
  return false;
}

// Lowers A-Z in a run of ASCII bytes.
void lower_ascii_in_place(char* d, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t w;
    std::memcpy(&w, d + k, 8);
    // Per byte (all below 0x80): high bit of ge_a is set when b >= 'A', of gt_z when b > 'Z'.
    const uint64_t ge_a = w + 0x3F3F3F3F3F3F3F3Full;  // 0x80 - 'A'
    const uint64_t gt_z = w + 0x2525252525252525ull;  // 0x7F - 'Z'
    const uint64_t upper = ge_a & ~gt_z & 0x8080808080808080ull;
    w |= upper >> 2;  // 0x80 >> 2 == 0x20
    std::memcpy(d + k, &w, 8);
  }
  for (; k < n; ++k) {
    const unsigned char b = static_cast<unsigned char>(d[k]);
    if (static_cast<unsigned char>(b - 'A') < 26) d[k] = static_cast<char>(b + 0x20);
  }
}

const internal::SpecialLower* find_special(char32_t c) {
  const auto* begin = internal::kSpecialLower;
  const auto* end = begin + internal::kSpecialLowerCount;
  const auto* it = std::lower_bound(
      begin, end, c, [](const internal::SpecialLower& s, char32_t v) { return s.code_point < v; });
  return it != end && it->code_point == c ? it : nullptr;
}

}  // namespace

std::string_view category_name(GeneralCategory category) {
  static constexpr const char kNames[] =
      "LuLlLtLmLoMnMcMeNdNlNoPcPdPsPePiPfPoSmScSkSoZsZlZpCcCfCsCoCn";
  const size_t i = static_cast<size_t>(category);
  if (i >= 30) return "Cn";
  return std::string_view(kNames + 2 * i, 2);
}

void append_lower(std::string& out, std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // ASCII run: copy it, then lower A-Z in place eight bytes at a time.
    size_t j = i;
    while (j + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + j, 8);
      if (w & 0x8080808080808080ull) break;
      j += 8;
    }
    while (j < n && static_cast<unsigned char>(p[j]) < 0x80) ++j;
    if (j > i) {
      const size_t base = out.size();
      out.append(p + i, j - i);
      lower_ascii_in_place(out.data() + base, j - i);
      i = j;
      if (i >= n) break;
    }
    size_t len;
    const char32_t c = utf8::decode(p + i, n - i, &len);
    if (utf8::is_invalid(c, len)) {
      out.push_back(p[i]);
    } else if (c == kCapitalSigma) {
      const bool final_sigma = cased_before(text, i) && !cased_after(text, i + len);
      utf8::append(out, final_sigma ? kFinalSigma : kSmallSigma);
    } else {
      const internal::Record& rec = internal::record_of(c);
      if (rec.flags & internal::kFlagSpecialLower) {
        const internal::SpecialLower* s = find_special(c);
        for (uint8_t k = 0; k < s->length; ++k) utf8::append(out, s->mapping[k]);
      } else if (rec.lower_delta == 0) {
        out.append(p + i, len);
      } else {
        utf8::append(out, static_cast<char32_t>(static_cast<int32_t>(c) + rec.lower_delta));
      }
    }
    i += len;
  }
}

std::string_view lstrip_walk(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    const char32_t c = utf8::decode(text.data() + i, text.size() - i, &len);
    if (!is_white_space(c)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view rstrip(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // The start of the last character: back over at most three continuation bytes. An
    // ill-formed byte decodes alone, so the forward reading of the text has a character
    // boundary at every byte that is not a continuation byte.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t len = 0;
    const char32_t c = utf8::decode(text.data() + start, end - start, &len);
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lower(out, text);
  return out;
}

}  // namespace wisp::unicode
