#include "transforms/smart_crusher/compaction/opaque.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>

#include "ccr/ccr_store.h"
#include "ccr/persist.h"
#include "util/json_reader.h"
#include "util/utf8.h"

namespace wisp::compaction {

size_t white_space_len(std::string_view text, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  size_t left = text.size() - i;
  unsigned char b = p[0];
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  if (b == 0xC2) return (left >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) ? 2 : 0;
  if (left < 3) return 0;
  if (b == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;  // U+1680
  if (b == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;  // U+3000
  if (b == 0xE2) {
    if (p[1] == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
      unsigned char c = p[2];
      return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
    }
    if (p[1] == 0x81 && p[2] == 0x9F) return 3;  // U+205F
  }
  return 0;
}

namespace {

// Byte classes for the base64 test: alphabet bytes count towards the ratio; a "<", ">" or
// ASCII white space refuses the text; the lead bytes of the multi-byte White_Space
// characters (U+0085 and U+00A0; U+1680; U+2000 to U+205F; U+3000) need a closer look.
enum : uint8_t { kAlphabet = 1, kRefuse = 2, kSpaceLead = 4 };

constexpr std::array<uint8_t, 256> kBase64Class = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlphabet;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlphabet;
  for (int c = '0'; c <= '9'; ++c) t[c] = kAlphabet;
  for (char c : {'+', '/', '=', '-', '_'}) t[static_cast<unsigned char>(c)] = kAlphabet;
  for (char c : {'<', '>', ' ', '\t', '\n', '\v', '\f', '\r'}) {
    t[static_cast<unsigned char>(c)] = kRefuse;
  }
  for (int c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] = kSpaceLead;
  return t;
}();

// At least 16 distinct characters (Unicode scalar values)? Stops at the 16th.
bool has_16_distinct(std::string_view text) {
  std::bitset<128> ascii;
  char32_t others[16];
  size_t n_others = 0;
  size_t distinct = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = utf8::decode(text.data() + i, text.size() - i, &len);
    i += len;
    if (c < 128) {
      if (ascii[c]) continue;
      ascii[c] = true;
    } else {
      bool seen = false;
      for (size_t k = 0; k < n_others; ++k) seen |= others[k] == c;
      if (seen) continue;
      others[n_others++] = c;
    }
    if (++distinct >= 16) return true;
  }
  return false;
}

// Blocks of 64 bytes are classified without a branch per byte; a block holding a possible
// White_Space lead byte is looked at again byte by byte.
bool is_base64_blob(std::string_view text, double min_ratio) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t alphabet = 0;
  for (size_t at = 0; at < n;) {
    const size_t stop = std::min(n, at + 64);
    unsigned flags = 0;
    unsigned count = 0;
    for (size_t i = at; i < stop; ++i) {
      const uint8_t k = kBase64Class[p[i]];
      flags |= k;
      count += k & kAlphabet;
    }
    if (flags & kRefuse) return false;
    if (flags & kSpaceLead) {
      for (size_t i = at; i < stop; ++i) {
        if ((kBase64Class[p[i]] & kSpaceLead) && white_space_len(text, i) != 0) return false;
      }
    }
    alphabet += count;
    at = stop;
  }
  double ratio = static_cast<double>(alphabet) / static_cast<double>(n);
  if (ratio < min_ratio) return false;
  return has_16_distinct(text);
}

// Tag openers: a "<" followed by an ASCII letter, "/" or "!". Counting stops at `enough`.
uint64_t count_tag_openers(std::string_view text, uint64_t enough) {
  uint64_t openers = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (openers < enough) {
    const void* hit = std::memchr(p, '<', static_cast<size_t>(end - p));
    if (hit == nullptr) break;
    const char* lt = static_cast<const char*>(hit);
    if (end - lt < 2) break;
    const char n = lt[1];
    if ((n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') || n == '/' || n == '!') ++openers;
    p = lt + 1;
  }
  return openers;
}

}  // namespace

StringClass detect_opaque(std::string_view text, const OpaqueConfig& config) {
  // Embedded JSON first: a short text holding an array or object is still JSON.
  size_t i = 0;
  while (i < text.size()) {
    size_t w = white_space_len(text, i);
    if (w == 0) break;
    i += w;
  }
  if (i < text.size() && (text[i] == '{' || text[i] == '[')) {
    json::ParseResult parsed = json::parse(text);
    if (parsed.ok && (parsed.value.is_array() || parsed.value.is_object())) {
      return StringClass{StringClassKind::kJson, std::move(parsed.value), OpaqueKind::kString};
    }
  }
  std::optional<OpaqueKind> kind = opaque_blob_kind(text, config);
  if (!kind) return StringClass{};
  return StringClass{StringClassKind::kOpaque, json::Value(), *kind};
}

std::optional<OpaqueKind> opaque_blob_kind(std::string_view text, const OpaqueConfig& config) {
  if (text.size() <= config.min_len) return std::nullopt;
  if (text.size() >= 64 && is_base64_blob(text, config.base64_min_ratio)) {
    return OpaqueKind::kBase64;
  }
  // Every opener is a "<", so enough openers imply enough "<" too.
  if (count_tag_openers(text, config.html_min_tags) >= config.html_min_tags) {
    return OpaqueKind::kHtml;
  }
  return OpaqueKind::kString;
}

OpaqueSubstitution substitute_opaque(std::string_view payload, OpaqueKind kind,
                                     const std::shared_ptr<CcrStore>& store) {
  OpaqueSubstitution s;
  s.key = sha256_hex24(payload);
  if (store) store->put(s.key, std::string(payload));
  s.kind = std::string(opaque_kind_name(kind));
  s.byte_size = payload.size();
  s.marker = opaque_ccr_marker(s.key, s.kind, s.byte_size);
  return s;
}

}  // namespace wisp::compaction
