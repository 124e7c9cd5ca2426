#include "transforms/diff_compressor/scores.h"

#include <algorithm>
#include <string>

#include "transforms/diff_compressor/patterns.h"
#include "util/unicode.h"

namespace wisp::diff {
namespace {

constexpr double kChangeWeight = 0.03;
constexpr double kChangeCap = 0.3;
constexpr double kContextWordBonus = 0.2;
constexpr double kPriorityBonus = 0.3;
constexpr double kScoreCap = 1.0;
// Context words past this many already lift any score to the cap (6 x 0.2 > 1).
constexpr size_t kContextWordsThatMatter = 6;

}  // namespace

double score_hunk(const DiffHunk& hunk, ContextWordMatcher& context, std::string* scratch) {
  // The body is the hunk's lines joined by their line feeds already.
  scratch->clear();
  unicode::append_lower(*scratch, hunk.body.text);
  const std::string_view text = *scratch;
  const double changes = static_cast<double>(hunk.added_lines + hunk.removed_lines);
  double s = std::min(kChangeCap, kChangeWeight * changes);
  const size_t found = context.count_found(text, kContextWordsThatMatter);
  for (size_t i = 0; i < found; ++i) s = s + kContextWordBonus;
  if (has_priority_keyword(text)) s = s + kPriorityBonus;
  return std::min(kScoreCap, s);
}

}  // namespace wisp::diff
