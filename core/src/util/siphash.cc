#include "util/siphash.h"

#include <bit>
#include <cstring>

namespace wisp {
namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

}  // namespace

// With a zero key the initial state is just the four constants.
SipHash13::SipHash13()
    : v0_(0x736f6d6570736575ull),
      v1_(0x646f72616e646f6dull),
      v2_(0x6c7967656e657261ull),
      v3_(0x7465646279746573ull) {}

void SipHash13::update(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += n;
  // Complete a pending word first.
  while (tail_len_ != 0 && n != 0) {
    tail_ |= uint64_t{*p++} << (8 * tail_len_);
    --n;
    if (++tail_len_ == 8) {
      v3_ ^= tail_;
      sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  for (; n >= 8; p += 8, n -= 8) {
    const uint64_t m = load_le64(p);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  v0_ = v0, v1_ = v1, v2_ = v2, v3_ = v3;
  if (n != 0) {  // only reached with no pending bytes
    for (size_t i = 0; i < n; ++i) tail_ |= uint64_t{p[i]} << (8 * i);
    tail_len_ = n;
  }
}

uint64_t SipHash13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  const uint64_t b = (total_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::string_view bytes) {
  SipHash13 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace wisp
