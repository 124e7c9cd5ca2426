/*
 * Chooses which scored search matches to keep. Files are ranked by their summed scores, cut to
 * max_files, and given a total budget by the adaptive sizer. Each file the budget reaches keeps
 * its best matches, returned in line order. A match is identified by its line number plus a hash
 * of its content, and a per-file SeenSet refuses repeats before they use any allowance.
 */
#include "transforms/search_compressor/selection.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "sizing/adaptive_sizer.h"
#include "util/seeded_hash.h"
#include "util/siphash.h"

namespace wisp::search {
namespace {

// Matches of one file are the same only when both the line number and the content hash agree.
struct MatchIdentity {
  uint64_t line_number;
  uint64_t content_hash;
  bool operator==(const MatchIdentity&) const = default;
};

// Keyed per process: the content hash itself is an unkeyed fingerprint anyone can aim.
struct MatchIdentityHash {
  size_t operator()(const MatchIdentity& id) const {
    char bytes[16];
    std::memcpy(bytes, &id.line_number, 8);
    std::memcpy(bytes + 8, &id.content_hash, 8);
    return static_cast<size_t>(seeded_hash(std::string_view(bytes, 16)));
  }
};

// The identities admitted for one file. Most files keep a handful of matches, so a short
// list is searched directly and a hash set is only built once it grows.
class SeenSet {
 public:
  // Whether `id` was new (and is now recorded).
  bool insert(const MatchIdentity& id) {
    // Searches list_ until sixteen identities are held; the next new one moves them all into set_,
    // which alone is consulted afterwards.
    if (set_.empty()) {
      if (std::find(list_.begin(), list_.end(), id) != list_.end()) return false;
      if (list_.size() < kListMax) {
        list_.push_back(id);
        return true;
      }
      set_.insert(list_.begin(), list_.end());
    }
    return set_.insert(id).second;
  }

 private:
  static constexpr size_t kListMax = 16;
  std::vector<MatchIdentity> list_;
  std::unordered_set<MatchIdentity, MatchIdentityHash> set_;
};

// A refused duplicate uses none of the allowance.
void admit_match(const SearchMatch& match, std::vector<SearchMatch>& kept, SeenSet& seen) {
  if (seen.insert({match.line_number, match_content_hash(match.content)})) kept.push_back(match);
}

}  // namespace

uint64_t match_content_hash(std::string_view content) {
  SipHash13 hash;
  hash.update(content);
  hash.update_byte(0xFF);
  return hash.finish();
}

// Scores must already be set on the matches. Each surviving file, best first, gets
// min(max_matches_per_file, what is left of k).
Selection select_matches(const SearchCompressor& engine, const SearchFileMap& parsed, double bias) {
  const SearchCompressorConfig& config = engine.config;
  struct RankedFile {
    std::string_view name;
    const std::vector<SearchMatch>* matches;
    float total;
  };
  std::vector<RankedFile> files;
  files.reserve(parsed.size());
  for (const auto& [name, matches] : parsed) {
    float total = 0.0f;
    for (const SearchMatch& match : matches) total += match.score;
    files.push_back({name, &matches, total});
  }
  // The map gives ascending names; the stable sort keeps them on equal totals.
  std::stable_sort(files.begin(), files.end(),
                   [](const RankedFile& a, const RankedFile& b) { return a.total > b.total; });

  Selection selection;
  if (files.size() > config.max_files) {
    selection.files_dropped = files.size() - config.max_files;
    files.resize(config.max_files);
  }

  std::vector<std::string_view> texts;
  for (const RankedFile& file : files) {
    for (const SearchMatch& match : *file.matches) texts.push_back(match.content);
  }
  // Only files that survived the max_files cut contribute texts to the budget.
  const uint64_t k = compute_optimal_k(texts, kMinKeptMatches, config.max_total_matches, bias);
  texts = {};

  uint64_t total = 0;
  std::vector<size_t> ranked;
  for (const RankedFile& file : files) {
    // Files reached after k is spent are absent from kept.
    if (total >= k) break;
    const std::vector<SearchMatch>& matches = *file.matches;
    const uint64_t allowance = std::min(config.max_matches_per_file, k - total);
    ranked.resize(matches.size());
    for (size_t i = 0; i < ranked.size(); ++i) ranked[i] = i;
    std::stable_sort(ranked.begin(), ranked.end(), [&](size_t a, size_t b) {
      if (matches[a].score != matches[b].score) return matches[a].score > matches[b].score;
      return matches[a].line_number < matches[b].line_number;
    });

    std::vector<SearchMatch> kept;
    SeenSet seen;
    // First and last in input order are admitted ahead of the ranking, so they survive even with
    // the lowest scores.
    if (config.always_keep_first && allowance > 0) admit_match(matches.front(), kept, seen);
    if (config.always_keep_last && matches.size() >= 2 && kept.size() < allowance) {
      admit_match(matches.back(), kept, seen);
    }
    for (size_t i = 0; i < ranked.size() && kept.size() < allowance; ++i) {
      admit_match(matches[ranked[i]], kept, seen);
    }
    // Output is in line order regardless of admission order.
    std::stable_sort(kept.begin(), kept.end(), [](const SearchMatch& a, const SearchMatch& b) {
      return a.line_number < b.line_number;
    });
    total += kept.size();
    selection.kept.emplace(file.name, std::move(kept));
  }
  return selection;
}

}  // namespace wisp::search
