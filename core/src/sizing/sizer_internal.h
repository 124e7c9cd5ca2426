// Pieces the adaptive sizer's files share: byte loads, the word hash's mixing, the per-process
// slot keys of its hash sets, and one item lower-cased for both the fingerprint and the word
// pairs. Internal to sizing/; thread-safe (the slot keys are built once).
#ifndef WISP_SIZING_SIZER_INTERNAL_H_
#define WISP_SIZING_SIZER_INTERNAL_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/ascii.h"
#include "util/seeded_hash.h"
#include "util/unicode.h"

namespace wisp::sizer_internal {

inline uint64_t load64(const unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline uint64_t load32(const unsigned char* p) {
  return uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 24);
}

inline uint64_t mix(uint64_t a, uint64_t c) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * c;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline constexpr uint64_t kSeed0 = 0x243f6a8885a308d3ull;
inline constexpr uint64_t kSeed1 = 0x13198a2e03707344ull;

inline uint64_t word_hash_finish(uint64_t s0, uint64_t s1, size_t len) {
  uint64_t h = mix(s0, s1) ^ static_cast<uint64_t>(len);
  return std::rotl(h * 0xf1357aea2e62a9c5ull, 26);
}

// Per-process random keys for the slots of the hash sets below: their keys are hashes of
// outside text, so an adversary must not be able to aim them at one slot.
struct SlotKeys {
  uint64_t k0, k1, k2;
  SlotKeys()
      : k0(seeded_hash("adaptive_sizer.k0")),
        k1(seeded_hash("adaptive_sizer.k1")),
        k2(seeded_hash("adaptive_sizer.k2")) {}
};
inline const SlotKeys& slot_keys() {
  static const SlotKeys keys;
  return keys;
}

// Lower-cases n bytes of ASCII text into out; false (out then unspecified) when the text has a
// byte of 0x80 or above and needs the full Unicode mapping.
bool lower_ascii(const char* p, size_t n, char* out);

// One item lower-cased, shared by the fingerprint and the word pairs. ASCII items (the common
// case) are lowered into a reused buffer; others go through the full Unicode mapping.
class LoweredItem {
 public:
  std::string_view lower(std::string_view item) {
    if (item.size() > capacity_) {
      capacity_ = std::max(item.size(), capacity_ * 2);
      buffer_ = std::make_unique<char[]>(capacity_);
    }
    if (lower_ascii(item.data(), item.size(), buffer_.get())) {
      ascii_ = true;
      return std::string_view(buffer_.get(), item.size());
    }
    unicode_.clear();
    unicode::append_lower(unicode_, item);
    // A few non-ASCII characters lower-case to ASCII ones (the Kelvin sign to k).
    ascii_ = is_ascii_text(unicode_);
    return unicode_;
  }

  // Whether the last lowered text is all ASCII.
  bool ascii() const { return ascii_; }

 private:
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  std::string unicode_;
  bool ascii_ = false;
};

// Fingerprint of already lower-cased text; `offsets` is scratch space.
uint64_t simhash_lowered(std::string_view lowered, bool ascii, std::vector<uint32_t>& offsets);

}  // namespace wisp::sizer_internal

#endif  // WISP_SIZING_SIZER_INTERNAL_H_
