// MD5 (RFC 1321) and SHA-256 (FIPS 180-4) digests and lower-case hex text.
//
// One-shot digests through OpenSSL's libcrypto; the algorithm objects are fetched once per
// process. Thread-safe. A failure inside libcrypto (never input-driven) ends the call with an
// InternalFailure.
#ifndef WISP_UTIL_DIGEST_H_
#define WISP_UTIL_DIGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wisp {

std::array<uint8_t, 16> md5_digest(std::string_view data);
std::array<uint8_t, 32> sha256_digest(std::string_view data);

// Appends each byte as two lower-case hex digits, high nibble first.
void append_hex(std::string& out, const uint8_t* bytes, size_t n);

}  // namespace wisp

#endif  // WISP_UTIL_DIGEST_H_
