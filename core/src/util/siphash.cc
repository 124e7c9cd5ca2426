#include "util/siphash.h"

#include "util/siphash_rounds.h"

namespace wisp {

// With a zero key the initial state is just the four constants.
SipHash13::SipHash13() : v0_(sip::kInit0), v1_(sip::kInit1), v2_(sip::kInit2), v3_(sip::kInit3) {}

void SipHash13::update(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += n;
  // Complete a pending word first.
  while (tail_len_ != 0 && n != 0) {
    tail_ |= uint64_t{*p++} << (8 * tail_len_);
    --n;
    if (++tail_len_ == 8) {
      sip::block(v0_, v1_, v2_, v3_, tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  for (; n >= 8; p += 8, n -= 8) sip::block(v0, v1, v2, v3, sip::load_le64(p));
  v0_ = v0, v1_ = v1, v2_ = v2, v3_ = v3;
  if (n != 0) {  // only reached with no pending bytes
    for (size_t i = 0; i < n; ++i) tail_ |= uint64_t{p[i]} << (8 * i);
    tail_len_ = n;
  }
}

uint64_t SipHash13::finish() const {
  return sip::finish(v0_, v1_, v2_, v3_, (total_ << 56) | tail_);
}

uint64_t siphash13(std::string_view bytes) { return sip::hash13(0, 0, bytes); }

uint64_t siphash13_keyed(uint64_t k0, uint64_t k1, std::string_view data) {
  return sip::hash13(k0, k1, data);
}

}  // namespace wisp
