// SipHash-1-3: with an all-zero 128-bit key, streaming and one-shot; one-shot under any key.
//
// With the zero key it is the fingerprint of shingles and search matches: the 64-bit hash of a
// byte string (callers append their own terminator byte). It equals CPython's hash of bytes
// under PYTHONHASHSEED=0 (as an unsigned value). Feeding the bytes in any number of update calls
// gives the same result as one call. A SipHash13 object is a small value; use one per thread.
// Never fails.
#ifndef WISP_UTIL_SIPHASH_H_
#define WISP_UTIL_SIPHASH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wisp {

class SipHash13 {
 public:
  SipHash13();

  void update(const void* data, size_t n);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  void update_byte(uint8_t byte) { update(&byte, 1); }

  // The hash of every byte fed so far; the object stays usable for more updates.
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian, fewer than 8
  size_t tail_len_ = 0;
  uint64_t total_ = 0;  // bytes fed, mod 2^64 (only the low byte is used)
};

// The hash of `bytes` under the zero key.
uint64_t siphash13(std::string_view bytes);

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
uint64_t siphash13_keyed(uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace wisp

#endif  // WISP_UTIL_SIPHASH_H_
