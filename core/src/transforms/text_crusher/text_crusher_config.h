// Settings of the text crusher.
//
// Plain values in the order of the Python keywords; copied into a crusher when it is built
// and never changed afterwards, so they are safe to read from any number of threads. No
// value is validated or clamped here (a `shingle_size` of 0 is refused by the crusher
// itself when it reaches the near-duplicate test). Building them cannot fail.
#ifndef WISP_TRANSFORMS_TEXT_CRUSHER_CONFIG_H_
#define WISP_TRANSFORMS_TEXT_CRUSHER_CONFIG_H_

#include <cstddef>

namespace wisp {

struct TextCrusherConfig {
  double target_ratio = 0.35;                      // budget share of the input's bytes
  std::size_t min_chars = 600;                     // shorter inputs pass through
  std::size_t min_segments = 15;                   // inputs with fewer segments pass through
  std::size_t min_kept_segments = 5;               // floor on the kept segments
  std::size_t always_keep_first = 2;               // leading segments that are mandatory
  std::size_t always_keep_last = 2;                // trailing segments that are mandatory
  std::size_t shingle_size = 4;                    // word shapes per shingle
  double dedup_threshold = 0.9;                    // Jaccard similarity of near-duplicates
  std::size_t max_pairwise_dedup_segments = 2000;  // above this, no near-duplicate test
  bool enable_ccr = true;                          // false: never emit a lossy crush
  double max_shippable_ratio = 0.9;                // emitted output must be below this share
  bool secret_keep_rail = true;                    // keep segments that look like secrets
};

}  // namespace wisp

#endif  // WISP_TRANSFORMS_TEXT_CRUSHER_CONFIG_H_
