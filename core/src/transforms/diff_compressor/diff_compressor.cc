#include "transforms/diff_compressor/diff_compressor.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ccr/persist.h"
#include "signals/context_word_matcher.h"
#include "transforms/diff_compressor/parser.h"
#include "transforms/diff_compressor/rendering.h"
#include "transforms/diff_compressor/scores.h"
#include "transforms/diff_compressor/selection.h"
#include "util/decimal_text.h"
#include "util/saturating.h"

namespace wisp {
namespace {

// Room for "\n" and the retrieval line: two counts of at most 20 digits and a 24-digit key
// in about 50 bytes of text.
constexpr size_t kRetrievalLineBytes = 128;

DiffCompressionResult passthrough(std::string_view content, uint64_t lines) {
  DiffCompressionResult r;
  r.compressed.assign(content);
  r.original_line_count = lines;
  r.compressed_line_count = lines;
  return r;
}

}  // namespace

DiffCompressionResult compress(const DiffCompressorConfig& config, std::string_view content,
                               std::string_view context) {
  using namespace diff;
  // The gate needs the count only up to the threshold; parsing counts every line.
  const uint64_t short_count = count_lines(content, config.min_lines_for_ccr);
  if (short_count < config.min_lines_for_ccr) return passthrough(content, short_count);
  ParsedDiff parsed = parse_diff(content);
  const uint64_t original_lines = parsed.line_count;
  if (parsed.sections.empty()) return passthrough(content, original_lines);

  if (config.drop_noise_hunks) elide_noise_hunks(parsed.sections);

  // A score is only read where the hunk limit ranks the middle hunks of a rendered file, so
  // only those hunks are scored; the context is split once, on first need.
  std::string lowered_context;
  std::optional<ContextWordMatcher> matcher;
  std::string scratch;
  auto score_middle_hunks = [&](DiffFileSection& section) {
    if (!matcher) {
      const std::vector<std::string_view> words = context_words(context, &lowered_context);
      matcher.emplace(ContextWordMatcher::build_or_empty(words, kShortWordBytes));
    }
    for (size_t h = 1; h + 1 < section.hunks.size(); ++h) {
      section.hunks[h].score = score_hunk(section.hunks[h], *matcher, &scratch);
    }
  };

  DiffCounters counters;
  std::vector<RenderedFile> files;
  const std::vector<size_t> kept_files = limit_files(parsed.sections, config.max_files);
  counters.files_omitted = parsed.sections.size() - kept_files.size();
  files.reserve(kept_files.size());
  for (size_t index : kept_files) {
    DiffFileSection& section = parsed.sections[index];
    for (const DiffHunk& hunk : section.hunks) {
      counters.additions += hunk.added_lines;
      counters.deletions += hunk.removed_lines;
    }
    RenderedFile file{&section, {}};
    // A binary section renders its note only, so none of its hunks counts as kept.
    if (!section.is_binary) {
      if (section.hunks.size() > config.max_hunks_per_file) score_middle_hunks(section);
      for (size_t h : select_hunks(section, config.max_hunks_per_file)) {
        const DiffHunk& hunk = section.hunks[h];
        file.hunks.push_back({&hunk, trim_hunk(hunk, config.max_context_lines)});
      }
    }
    const size_t noise = section.noise ? section.noise->hunk_count : 0;
    counters.hunks_kept += file.hunks.size();
    counters.hunks_removed += section.hunks.size() + noise - file.hunks.size();
    files.push_back(std::move(file));
  }
  counters.files_affected = files.size();

  DiffCompressionResult r;
  size_t rendered_lines = 0;
  r.compressed =
      render_diff(parsed.preamble, files, counters, kRetrievalLineBytes, &rendered_lines);
  r.original_line_count = original_lines;
  r.compressed_line_count = rendered_lines;
  r.files_affected = counters.files_affected;
  r.additions = counters.additions;
  r.deletions = counters.deletions;
  r.hunks_kept = counters.hunks_kept;
  r.hunks_removed = counters.hunks_removed;

  // Whole files left out must stay retrievable, however little the line count shrank.
  const double threshold =
      config.min_compression_ratio_for_ccr * static_cast<double>(original_lines);
  if (config.enable_ccr &&
      (counters.files_omitted != 0 || threshold > static_cast<double>(rendered_lines))) {
    std::string key = ccr_key(content);
    r.compressed.append("\n[");
    append_decimal(r.compressed, original_lines);
    r.compressed.append(" lines compressed to ");
    append_decimal(r.compressed, rendered_lines);
    r.compressed.append(". Retrieve full diff: hash=");
    r.compressed.append(key);
    r.compressed.append("]");
    r.cache_key = std::move(key);
  }
  return r;
}

double compression_ratio(const DiffCompressionResult& result) {
  if (result.original_line_count == 0) return 1.0;
  return static_cast<double>(result.compressed_line_count) /
         static_cast<double>(result.original_line_count);
}

uint64_t tokens_saved_estimate(const DiffCompressionResult& result) {
  const uint64_t saved = result.original_line_count > result.compressed_line_count
                             ? result.original_line_count - result.compressed_line_count
                             : 0;
  return saturating_mul(saved, 40) / 4;
}

}  // namespace wisp
