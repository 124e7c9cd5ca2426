// Instruction-set extensions of the processor, detected once at run time.
//
// Fast paths are chosen by these flags rather than by ifunc resolvers, which sanitizer
// runtimes cannot start under. Tests can cap the flags so that the portable paths run (and
// are compared with the fast ones) on a machine that has every extension. Thread-safe: the
// flags are one atomic word; capping is meant for single-threaded test set-up.
#ifndef WISP_UTIL_CPU_H_
#define WISP_UTIL_CPU_H_

#include <cstdint>

namespace wisp {

struct CpuFeatures {
  bool ssse3 = false;
  bool popcnt = false;
  bool avx2 = false;             // with popcnt
  bool avx512 = false;           // F, BW, DQ, VL, VBMI, BITALG and GFNI together
  bool avx512_popcount = false;  // F and VPOPCNTDQ
};

// The detected flags, less any cap set for testing.
CpuFeatures cpu_features();

// Levels for capping: 0 portable code only, 1 up to popcnt and SSSE3, 2 up to AVX2,
// 3 everything detected.
void cap_cpu_features_for_testing(int level);

}  // namespace wisp

#endif  // WISP_UTIL_CPU_H_
