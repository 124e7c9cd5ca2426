#include "transforms/log_compressor/rendering.h"

#include <algorithm>
#include <string>
#include <vector>

namespace wisp::log {

RenderedLog render_log_output(std::span<const LogLine> kept, std::span<const LogLine> lines) {
  RenderedLog out;
  // Lines by level in one pass over the input; the omitted ones are then these counts less
  // the kept lines, which are few, so the input is not walked a second time.
  uint64_t by_level[7] = {0, 0, 0, 0, 0, 0, 0};
  for (const LogLine& line : lines) ++by_level[static_cast<size_t>(line.level) % 7];
  const uint64_t errors = by_level[static_cast<size_t>(LogLevel::kError)];
  const uint64_t fails = by_level[static_cast<size_t>(LogLevel::kFail)];
  const uint64_t warnings = by_level[static_cast<size_t>(LogLevel::kWarn)];
  const uint64_t info = by_level[static_cast<size_t>(LogLevel::kInfo)];
  out.stats = {{"errors", errors}, {"fails", fails},        {"warnings", warnings},
               {"info", info},     {"total", lines.size()}, {"selected", kept.size()}};

  // Omitted lines by group: ERROR (error and fail), WARN, INFO, OTHER.
  uint64_t omitted[4] = {errors + fails, warnings, info,
                         lines.size() - errors - fails - warnings - info};
  std::vector<uint64_t> kept_indices;
  kept_indices.reserve(kept.size());
  size_t bytes = 0;
  for (const LogLine& line : kept) {
    if (line.index < lines.size()) kept_indices.push_back(line.index);
    bytes += line.text.size() + 1;
  }
  // A line kept twice is still one line not omitted.
  if (!std::is_sorted(kept_indices.begin(), kept_indices.end())) {
    std::sort(kept_indices.begin(), kept_indices.end());
  }
  kept_indices.erase(std::unique(kept_indices.begin(), kept_indices.end()), kept_indices.end());
  for (uint64_t index : kept_indices) {
    switch (lines[static_cast<size_t>(index)].level) {
      case LogLevel::kError:
      case LogLevel::kFail:
        --omitted[0];
        break;
      case LogLevel::kWarn:
        --omitted[1];
        break;
      case LogLevel::kInfo:
        --omitted[2];
        break;
      default:
        --omitted[3];
        break;
    }
  }

  out.text.reserve(bytes + 80);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.text.push_back('\n');
    out.text.append(kept[i].text);
  }
  const uint64_t total_omitted = omitted[0] + omitted[1] + omitted[2] + omitted[3];
  if (total_omitted > 0) {
    static constexpr const char* kGroups[] = {"ERROR", "WARN", "INFO", "OTHER"};
    if (!kept.empty()) out.text.push_back('\n');
    out.text += "[" + std::to_string(total_omitted) + " lines omitted: ";
    bool first = true;
    for (int g = 0; g < 4; ++g) {
      if (omitted[g] == 0) continue;
      if (!first) out.text += ", ";
      out.text += std::to_string(omitted[g]) + " " + kGroups[g];
      first = false;
    }
    out.text += "]";
  }
  return out;
}

}  // namespace wisp::log
