#include "transforms/smart_crusher/compaction/opaque.h"

#include <bitset>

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

bool is_base64_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '-' || c == '_';
}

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

bool is_base64_blob(std::string_view text, double min_ratio) {
  size_t alphabet = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '<' || c == '>') return false;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return false;
    if (c >= 0xC2 && c <= 0xE3 && white_space_len(text, i) != 0) return false;
    alphabet += is_base64_byte(c) ? 1 : 0;
  }
  double ratio = static_cast<double>(alphabet) / static_cast<double>(text.size());
  if (ratio < min_ratio) return false;
  return has_16_distinct(text);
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
  uint64_t lt = 0;
  for (char c : text) lt += c == '<' ? 1 : 0;
  if (lt >= config.html_min_tags) {
    uint64_t openers = 0;
    for (size_t k = 0; k + 1 < text.size(); ++k) {
      if (text[k] != '<') continue;
      char n = text[k + 1];
      if ((n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') || n == '/' || n == '!') ++openers;
    }
    if (openers >= config.html_min_tags) return OpaqueKind::kHtml;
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
