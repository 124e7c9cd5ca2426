/*
 * Hashes text with SipHash-1-3 under a key of two 64-bit words, each built from two random_device
 * draws on the first call.
 */
#include "util/seeded_hash.h"

#include <random>

#include "util/siphash_rounds.h"

namespace wisp {

namespace {

struct ProcessKey {
  uint64_t k0, k1;
  ProcessKey() {
    std::random_device rd;
    k0 = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    k1 = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
};

}  // namespace

uint64_t seeded_hash(std::string_view data) {
  static const ProcessKey key;
  return sip::hash13(key.k0, key.k1, data);
}

}  // namespace wisp
