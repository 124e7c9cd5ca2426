// Keep planners: which items of an array of objects survive a lossy crush. `plan_kept`
// dispatches on the analysis' strategy: time_series follows change points, cluster keeps two
// examples of every group of similar messages, top_n keeps the highest values of a score-like
// field, and smart_sample combines position anchors, deviations and change points. All add
// error items and anomalies and honour the query (anchors and relevance scores).
//
// Planners run on the caller's thread over the engine's read-only settings and scorer; they
// never fail.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_PLANNERS_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_PLANNERS_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "relevance/relevance_scorer.h"
#include "transforms/smart_crusher/analyzer.h"
#include "transforms/smart_crusher/config.h"
#include "transforms/smart_crusher/orchestration.h"
#include "transforms/smart_crusher/statistics.h"
#include "util/json_value.h"

namespace wisp::crusher {

// What travels through every planner for one array: the engine's settings and scorer,
// borrowed for the call, the caller's query, and the array itself.
struct PlanContext {
  const SmartCrusherConfig& config;
  const AnchorConfig& anchor_config;
  const RelevanceScorer& scorer;
  std::string_view query;
  PlanInput array;
};

CrushPlan plan_kept(const PlanContext& plan);

CrushPlan plan_time_series(const PlanContext& plan, const IdentifierFields& identifier_fields);
CrushPlan plan_smart_sample(const PlanContext& plan, const IdentifierFields& identifier_fields);
CrushPlan plan_cluster(const PlanContext& plan, const IdentifierFields& identifier_fields);
CrushPlan plan_top_n(const PlanContext& plan, const IdentifierFields& identifier_fields);

// Adds the query's anchor matches and relevance hits to `candidates`; returns the protected
// set (every anchor match and the first three strong hits).
IndexSet relevance_keep(const PlanContext& plan, IndexSet& candidates);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_PLANNERS_H_
