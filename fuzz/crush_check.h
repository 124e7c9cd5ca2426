// The smart crusher under one setting, run and checked: shared by the crush targets (plain
// bytes, and rows made from a grammar).
//
// Settings byte: bits 0-1 the lossless stage (csv-schema, json, markdown-kv, none); bit 2
// routing "lossless-first"; bit 3 lossless_only; bits 4-5 the entry (crush, crush,
// smart_crush_content, crush_array); bit 6 low thresholds, so that small inputs get crushed;
// bit 7 a query (see fuzz_support.h).
//
// Invariants: content that does not parse comes back exactly; JSON in gives JSON out; under
// lossless_only no reference and nothing in the store; every recovery reference and every
// marker key leads to a payload in the store with that key's digest (opaque references: of
// the stated size; row drops: a JSON array); the same input on a fresh engine gives the same
// output, trace and references.
#ifndef WISP_FUZZ_CRUSH_CHECK_H_
#define WISP_FUZZ_CRUSH_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "transforms/smart_crusher/array_crush.h"
#include "transforms/smart_crusher/compaction/opaque.h"
#include "transforms/smart_crusher/config.h"
#include "transforms/smart_crusher/engine.h"
#include "transforms/smart_crusher/walk.h"
#include "util/json_reader.h"
#include "util/pyjson.h"

namespace wisp::fuzz::crush_check {

using wisp::compaction::DroppedRef;

inline wisp::SmartCrusher make_engine(uint8_t flags) {
  wisp::SmartCrusherConfig config;
  if (flags & 0x04) config.routing_policy = wisp::RoutingPolicy::kLosslessFirst;
  if (flags & 0x08) config.lossless_only = true;
  if (flags & 0x40) {
    config.min_items_to_analyze = 2;
    config.min_tokens_to_crush = 0;
    config.max_items_after_crush = 3;
  }
  switch (flags & 0x03) {
    case 0:
      return wisp::build_default_engine(config);
    case 1:
      return *wisp::build_with_compaction_format(config, "json");
    case 2:
      return *wisp::build_with_compaction_format(config, "markdown-kv");
    default:
      return wisp::build_without_compaction(config);
  }
}

struct Outcome {
  std::string compressed;
  std::string strategy;
  std::vector<DroppedRef> refs;
  bool parsed_input = false;
  bool is_json_output = true;  // false where the output is the unparsed input
};

inline Outcome run(const wisp::SmartCrusher& engine, uint8_t flags, std::string_view content,
                   std::string_view query) {
  Outcome out;
  out.parsed_input = wisp::json::parse(content).ok;
  switch ((flags >> 4) & 0x03) {
    case 0:
    case 1: {
      wisp::crusher::CrushResult r = wisp::crusher::crush(engine, content, query, 1.0);
      FUZZ_CHECK(r.original == content);
      FUZZ_CHECK(!r.strategy.empty());
      out.compressed = std::move(r.compressed);
      out.strategy = std::move(r.strategy);
      out.refs = std::move(r.dropped_refs);
      break;
    }
    case 2: {
      wisp::crusher::ContentCrush r =
          wisp::crusher::smart_crush_content(engine, content, query, 1.0);
      out.compressed = std::move(r.compressed);
      out.strategy = std::move(r.strategy);
      out.refs = std::move(r.dropped_refs);
      break;
    }
    default: {
      wisp::json::ParseResult parsed = wisp::json::parse(content);
      if (!parsed.ok || !parsed.value.is_array()) {
        out.compressed = std::string(content);
        break;
      }
      wisp::crusher::CrushArrayResult r =
          wisp::crusher::crush_array(engine, parsed.value.as_array(), query, 1.0);
      FUZZ_CHECK(r.ccr_hash.has_value() == !r.dropped_summary.empty());
      FUZZ_CHECK(r.compacted.has_value() == r.compaction_kind.has_value());
      if (r.ccr_hash) {
        FUZZ_CHECK(r.dropped_summary.find(*r.ccr_hash) != std::string::npos);
        FUZZ_CHECK(r.items.size() <= parsed.value.as_array().size());
      } else if (!r.compacted) {
        FUZZ_CHECK(wisp::py_json_dumps_list(r.items) ==
                   wisp::py_json_dumps_list(parsed.value.as_array()));
      }
      out.compressed = r.compacted ? *r.compacted : wisp::py_json_dumps_list(r.items);
      out.is_json_output = !r.compacted.has_value();
      out.compressed += r.dropped_summary;
      if (!r.dropped_summary.empty()) out.is_json_output = false;
      out.strategy = std::move(r.strategy_info);
      out.refs = std::move(r.dropped_refs);
      break;
    }
  }
  return out;
}

inline void check_refs(const std::vector<DroppedRef>& refs, const wisp::CcrStore& store) {
  for (const DroppedRef& ref : refs) {
    FUZZ_CHECK(wisp::fuzz::is_hex24(ref.hash));
    std::optional<std::string> payload = store.get(ref.hash);
    FUZZ_CHECK(payload.has_value());
    FUZZ_CHECK(wisp::sha256_hex24(*payload) == ref.hash);
    if (ref.kind == DroppedRef::Kind::kOpaque) {
      FUZZ_CHECK(payload->size() == ref.byte_size);
    } else {
      wisp::json::ParseResult rows = wisp::json::parse(*payload);
      FUZZ_CHECK(rows.ok && rows.value.is_array());
    }
  }
}

// Runs the content under the settings and checks every invariant above.
inline void check_crush(const FlaggedInput& in) {
  const wisp::SmartCrusher engine = make_engine(in.flags);
  const Outcome out = run(engine, in.flags, in.content, in.query);

  if (!out.parsed_input) {
    FUZZ_CHECK(out.compressed == in.content);
    FUZZ_CHECK(out.refs.empty());
  } else {
    FUZZ_CHECK(wisp::utf8::is_valid(out.compressed));
    if (out.is_json_output) FUZZ_CHECK(wisp::json::parse(out.compressed).ok);
  }
  check_refs(out.refs, *engine.store);
  if (in.flags & 0x08) {  // lossless_only: nothing dropped, nothing offloaded
    FUZZ_CHECK(out.refs.empty());
    FUZZ_CHECK(engine.store->len() == 0);
  }
  wisp::fuzz::check_output_keys_resolve(in.content, out.compressed, *engine.store);

  const wisp::SmartCrusher fresh = make_engine(in.flags);
  const Outcome again = run(fresh, in.flags, in.content, in.query);
  FUZZ_CHECK(again.compressed == out.compressed);
  FUZZ_CHECK(again.strategy == out.strategy);
  FUZZ_CHECK(again.refs == out.refs);
}

}  // namespace wisp::fuzz::crush_check

#endif  // WISP_FUZZ_CRUSH_CHECK_H_
