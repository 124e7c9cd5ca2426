// Settings of the smart crusher and of its position anchors.
//
// Plain values: copied into an engine when it is built and never changed afterwards, so
// they are safe to read from any number of threads. Building them cannot fail.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_CONFIG_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

namespace wisp {

enum class RoutingPolicy : uint8_t {
  kMinTokens = 0,      // "min-tokens": the rendering with fewer tokens wins
  kLosslessFirst = 1,  // "lossless-first"
};

// The fewest items the adaptive sizer keeps of an array.
inline constexpr uint64_t kMinKeptItems = 3;

struct SmartCrusherConfig {
  uint64_t min_items_to_analyze = 5;
  uint64_t min_tokens_to_crush = 200;
  double variance_threshold = 2.0;
  uint64_t max_items_after_crush = 15;  // 0: the item budget has no upper bound
  bool preserve_change_points = true;
  bool dedup_identical_items = true;
  double first_fraction = 0.3;
  double last_fraction = 0.15;
  double relevance_threshold = 0.3;
  double lossless_min_savings_ratio = 0.30;
  bool advertise_retrieval_tool = true;  // carried along; no engine decision reads it
  RoutingPolicy routing_policy = RoutingPolicy::kMinTokens;
  bool lossless_only = false;
};

struct AnchorConfig {
  std::vector<std::string> recency_keywords = {"latest", "recent", "last",
                                               "newest", "current", "now"};
  std::vector<std::string> historical_keywords = {"first",    "oldest",  "earliest",
                                                  "original", "initial", "beginning"};
  double anchor_budget_fraction = 0.25;
  uint64_t min_anchors = 3;
  uint64_t max_anchors = 12;
  double generic_front_weight = 0.5;
  double generic_back_weight = 0.4;
  double generic_middle_weight = 0.1;
  double search_results_front_weight = 0.75;
  double search_results_back_weight = 0.15;
  double logs_front_weight = 0.15;
  double logs_back_weight = 0.75;
  uint64_t candidate_multiplier = 3;
  bool use_information_scoring = true;
  bool skip_identical_anchors = true;
};

}  // namespace wisp

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_CONFIG_H_
