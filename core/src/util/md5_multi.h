// MD5 of many messages at once.
//
// Hashing rows one at a time leaves the processor waiting on MD5's serial chain of additions;
// here independent messages share vector registers instead, one message per 32-bit lane (8
// lanes with AVX2, 16 with AVX-512), each with its own length and padding, a lane taking the
// next message as soon as its current one ends. Messages longer than a few kilobytes, and every
// message on a processor without AVX2, go through the one-shot md5_digest. Results are exactly
// md5_digest's. Thread-safe (no shared state); fails only as md5_digest does.
#ifndef WISP_UTIL_MD5_MULTI_H_
#define WISP_UTIL_MD5_MULTI_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace wisp {

// out[i] = md5_digest(messages[i]); `out` must have at least messages.size() elements.
void md5_digests(std::span<const std::string_view> messages,
                 std::span<std::array<uint8_t, 16>> out);

}  // namespace wisp

#endif  // WISP_UTIL_MD5_MULTI_H_
