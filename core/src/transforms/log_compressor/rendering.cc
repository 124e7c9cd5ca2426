#include "transforms/log_compressor/rendering.h"

#include <string>
#include <vector>

namespace wisp::log {

RenderedLog render_log_output(std::span<const LogLine> kept, std::span<const LogLine> lines) {
  RenderedLog out;
  uint64_t errors = 0, fails = 0, warnings = 0, info = 0;
  for (const LogLine& line : lines) {
    errors += line.level == LogLevel::kError;
    fails += line.level == LogLevel::kFail;
    warnings += line.level == LogLevel::kWarn;
    info += line.level == LogLevel::kInfo;
  }
  out.stats = {{"errors", errors}, {"fails", fails},        {"warnings", warnings},
               {"info", info},     {"total", lines.size()}, {"selected", kept.size()}};

  std::vector<uint8_t> is_kept(lines.size(), 0);
  size_t bytes = 0;
  for (const LogLine& line : kept) {
    if (line.index < is_kept.size()) is_kept[line.index] = 1;
    bytes += line.text.size() + 1;
  }
  // Omitted lines by group: ERROR (error and fail), WARN, INFO, OTHER.
  uint64_t omitted[4] = {0, 0, 0, 0};
  for (const LogLine& line : lines) {
    if (is_kept[line.index]) continue;
    switch (line.level) {
      case LogLevel::kError:
      case LogLevel::kFail:
        ++omitted[0];
        break;
      case LogLevel::kWarn:
        ++omitted[1];
        break;
      case LogLevel::kInfo:
        ++omitted[2];
        break;
      default:
        ++omitted[3];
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
