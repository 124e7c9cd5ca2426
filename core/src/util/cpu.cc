/*
 * Probes the processor's instruction-set extensions once, packs them into a small bit set, and
 * hands callers that set masked by a test cap. detect runs the compiler's CPU probes on x86-64
 * only; on other targets every flag stays false. detected caches the result in a function-local
 * static, so the probes run once and concurrent first callers wait for that single initialisation.
 * cpu_features ANDs the cached bits with g_cap on each call, so a cap stored by
 * cap_cpu_features_for_testing applies from the next query.
 */
#include "util/cpu.h"

#include <atomic>

namespace wisp {
namespace {

enum Bit : uint8_t { kSsse3 = 1, kPopcnt = 2, kAvx2 = 4, kAvx512 = 8, kAvx512Popcount = 16 };

uint8_t detect() {
  uint8_t bits = 0;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) bits |= kSsse3;
  const bool popcnt = __builtin_cpu_supports("popcnt") != 0;
  if (popcnt) bits |= kPopcnt;
  // AVX2 is reported only together with popcnt, so a path gated on avx2 may also use popcnt.
  if (popcnt && __builtin_cpu_supports("avx2")) bits |= kAvx2;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bitalg") &&
      __builtin_cpu_supports("gfni")) {
    bits |= kAvx512;
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq")) {
    bits |= kAvx512Popcount;
  }
#endif
  return bits;
}

uint8_t detected() {
  static const uint8_t bits = detect();
  return bits;
}

// All bits set means no cap until a test stores one.
std::atomic<uint8_t> g_cap{0xff};

}  // namespace

CpuFeatures cpu_features() {
  const uint8_t bits = detected() & g_cap.load(std::memory_order_relaxed);
  CpuFeatures f;
  f.ssse3 = (bits & kSsse3) != 0;
  f.popcnt = (bits & kPopcnt) != 0;
  f.avx2 = (bits & kAvx2) != 0;
  f.avx512 = (bits & kAvx512) != 0;
  f.avx512_popcount = (bits & kAvx512Popcount) != 0;
  return f;
}

void cap_cpu_features_for_testing(int level) {
  uint8_t cap = 0;
  if (level >= 1) cap |= kSsse3 | kPopcnt;
  if (level >= 2) cap |= kAvx2;
  // Example: level 1 stores 3, so on a machine with every extension cpu_features reports only
  // ssse3 and popcnt. Level 3 removes no detected bit.
  if (level >= 3) cap |= kAvx512 | kAvx512Popcount;
  g_cap.store(cap, std::memory_order_relaxed);
}

}  // namespace wisp
