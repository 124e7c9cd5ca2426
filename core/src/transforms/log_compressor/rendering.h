// Log rendering: the kept lines in input order with one closing line that counts the omitted
// lines by level, and the statistics map.
//
// A pure function; thread-safe. It never fails; time is linear in the lines.
#ifndef WISP_TRANSFORMS_LOG_COMPRESSOR_RENDERING_H_
#define WISP_TRANSFORMS_LOG_COMPRESSOR_RENDERING_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "transforms/log_compressor/classification.h"

namespace wisp::log {

struct RenderedLog {
  std::string text;
  std::map<std::string, uint64_t> stats;  // errors, fails, info, selected, total, warnings
};

// The kept lines joined by "\n", then "[{n} lines omitted: {parts}]" when any line was left
// out, and the statistics over the whole input.
RenderedLog render_log_output(std::span<const LogLine> kept, std::span<const LogLine> lines);

}  // namespace wisp::log

#endif  // WISP_TRANSFORMS_LOG_COMPRESSOR_RENDERING_H_
