// Settings of the unified-diff compressor.
//
// Plain values in the order of the Python keywords; the diff compressor's engine value is
// nothing but a copy of this record. Never changed after construction, so safe to read from
// any number of threads. No value is validated or clamped. Building them cannot fail.
#ifndef WISP_TRANSFORMS_DIFF_COMPRESSOR_CONFIG_H_
#define WISP_TRANSFORMS_DIFF_COMPRESSOR_CONFIG_H_

#include <cstddef>

namespace wisp {

struct DiffCompressorConfig {
  std::size_t max_context_lines = 2;           // unchanged lines kept around every change
  std::size_t max_hunks_per_file = 10;         // most hunks kept per file
  std::size_t max_files = 20;                  // most files rendered
  bool enable_ccr = true;                      // false: no retrieval line, no key
  std::size_t min_lines_for_ccr = 50;          // shorter inputs pass through unchanged
  double min_compression_ratio_for_ccr = 0.8;  // retrieval line only below this line share
  bool drop_noise_hunks = false;               // summarise lock-file and whitespace hunks
};

}  // namespace wisp

#endif  // WISP_TRANSFORMS_DIFF_COMPRESSOR_CONFIG_H_
