/*
 * Computes one-shot MD5 and SHA-256 digests through OpenSSL's EVP interface and writes bytes as
 * hex. Each public digest function fetches its algorithm once into a function-local static. digest
 * then runs init, update and final on a context owned by the calling thread. Any libcrypto failure
 * becomes fail(), which reports the failure and throws InternalFailure.
 */
#include "util/digest.h"

#include <openssl/evp.h>

#include "util/failure.h"

namespace wisp {

namespace {

const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) fail(std::string("digest unavailable: ") + name);
  return md;  // kept for the life of the process
}

// A digest context per thread, reused: creating one per call costs more than hashing a row.
EVP_MD_CTX* thread_context() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  // Checked on every call, so a thread whose context allocation failed fails again on each use
  // rather than handing null to OpenSSL.
  if (holder.ctx == nullptr) fail("digest context allocation failed");
  return holder.ctx;
}

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  EVP_MD_CTX* ctx = thread_context();
  unsigned int len = 0;
  // EVP_DigestInit_ex2 resets the reused context, so the thread's previous digest leaves no state
  // behind. A length other than N also counts as failure.
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) {
    fail("digest computation failed");
  }
  return out;
}

}  // namespace

std::array<uint8_t, 16> md5_digest(std::string_view data) {
  static const EVP_MD* md = fetched("MD5");
  return digest<16>(md, data);
}

std::array<uint8_t, 32> sha256_digest(std::string_view data) {
  static const EVP_MD* md = fetched("SHA256");
  return digest<32>(md, data);
}

void append_hex(std::string& out, const uint8_t* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // Example: byte 0xa5 appends 'a' from the high nibble, then '5'.
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
}

}  // namespace wisp
