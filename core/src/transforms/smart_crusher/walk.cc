#include "transforms/smart_crusher/walk.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ccr/staged.h"
#include "transforms/smart_crusher/array_crush.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/crushers.h"
#include "transforms/smart_crusher/mixed_crusher.h"
#include "transforms/smart_crusher/row_offload.h"
#include "util/decimal_text.h"
#include "util/json_reader.h"
#include "util/pyjson.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace wisp::crusher {

namespace {

using compaction::DroppedRef;

// The walk's own opaque test, whatever lossless stage the engine has.
constexpr compaction::OpaqueConfig kWalkOpaque{
    .min_len = 256, .base64_min_ratio = 0.95, .html_min_tags = 3};

// "{s}({n}->{k})"
std::string count_entry(std::string_view s, uint64_t n, uint64_t k) {
  std::string e(s);
  e += '(';
  append_decimal(e, n);
  e += "->";
  append_decimal(e, k);
  e += ')';
  return e;
}

// The trace entries of one subtree, joined with ",".
class Trace {
 public:
  void add(std::string_view entry) {
    if (entry.empty()) return;
    if (!text_.empty()) text_ += ',';
    text_ += entry;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

enum class ArrayShape { kWalk, kRoute, kStrings, kNumbers, kMixed };

ArrayShape array_shape(const json::Array& items, const SmartCrusherConfig& config) {
  const size_t n = items.size();
  if (n == 0 || n < config.min_items_to_analyze) return ArrayShape::kWalk;
  unsigned kinds = 0;
  for (const json::Value& v : items) kinds |= 1u << static_cast<unsigned>(v.kind());
  auto only = [kinds](json::Kind k) { return kinds == (1u << static_cast<unsigned>(k)); };
  if (only(json::Kind::kBool) || only(json::Kind::kArray)) return ArrayShape::kWalk;
  if (only(json::Kind::kObject)) return ArrayShape::kRoute;
  if (config.lossless_only) return ArrayShape::kWalk;
  if (only(json::Kind::kString)) return ArrayShape::kStrings;
  if (only(json::Kind::kNumber)) return ArrayShape::kNumbers;
  return ArrayShape::kMixed;
}

// Bytes of the compact JSON array of the kept elements followed by `marker`.
size_t rendering_len(std::span<const json::Value* const> kept, const json::Value& marker) {
  std::string scratch;
  py_json_dumps(marker, scratch, kPyJsonCompact);
  size_t len = 2 + kept.size() + scratch.size();  // brackets, a comma after each kept element
  for (const json::Value* v : kept) {
    scratch.clear();
    py_json_dumps(*v, scratch, kPyJsonCompact);
    len += scratch.size();
  }
  return len;
}

// Whether `kept`, then `tail` (when given), read equal to `items`, element by element.
bool same_elements(std::span<const json::Value> items, std::span<const json::Value* const> kept,
                   const json::Value* tail) {
  if (kept.size() + (tail != nullptr ? 1 : 0) != items.size()) return false;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!(*kept[i] == items[i])) return false;
  }
  return tail == nullptr || *tail == items.back();
}

struct ShorterOffload {
  json::Value marker;  // the row-offload marker object
  std::string key;
};

// A crusher that dropped elements replaces the array by the kept ones and the row-offload
// marker only when that is shorter than the array's own compact text: a marker weighs some
// 70 bytes, more than a few small numbers it stands for. Then the original is offloaded and
// the marker returned; otherwise nothing is offloaded and the array stays as it was.
std::optional<ShorterOffload> offload_if_shorter(CcrStore* store,
                                                 std::span<const json::Value> items,
                                                 std::span<const json::Value* const> kept) {
  std::string payload = py_json_dumps_list(items);
  const size_t whole = payload.size();
  std::optional<RowOffload> offload = offload_rows_from_payload(
      store, std::move(payload), items.size() - kept.size(), RowOffloadMode::kDefer);
  json::Value marker = ccr_dropped_object(std::move(offload->marker));
  if (rendering_len(kept, marker) >= whole) return std::nullopt;
  flush_pending_ccr(store, offload->pending_puts);
  return ShorterOffload{std::move(marker), std::move(offload->key)};
}

// Replaces the array by the elements at `kept` (ascending) and the row-offload marker when
// elements were dropped and that is shorter; returns the trace entry.
std::string keep_positions(WalkContext& walk, json::Value& value, const std::vector<size_t>& kept,
                           std::string_view strategy, std::string_view passthrough) {
  json::Array& items = value.as_array();
  const size_t n = items.size();
  if (kept.size() >= n) return count_entry(strategy, n, kept.size());  // every element kept
  std::vector<const json::Value*> view;
  view.reserve(kept.size());
  for (size_t i : kept) view.push_back(&items[i]);
  std::optional<ShorterOffload> offload = offload_if_shorter(walk.store.get(), items, view);
  if (!offload) return count_entry(passthrough, n, n);
  walk.dropped_refs.push_back(DroppedRef::row_drop(std::move(offload->key)));
  if (walk.embedded == 0 || !same_elements(items, view, &offload->marker)) ++walk.changes;
  json::Array out;
  out.reserve(kept.size() + 1);
  for (size_t i : kept) out.push_back(std::move(items[i]));
  out.push_back(std::move(offload->marker));
  value = json::Value::array(std::move(out));
  return count_entry(strategy, n, kept.size());
}

std::string walk_string(WalkContext& walk, json::Value& value, size_t depth) {
  const SmartCrusher& engine = walk.engine;
  std::string_view text = value.as_string();
  // The document's long texts view this string's: `value` keeps it until the document is
  // written, and is replaced only after that.
  if (std::optional<json::Value> inner = compaction::parse_embedded_json_borrowing(text)) {
    const size_t changes_before = walk.changes;
    ++walk.embedded;
    std::string inner_trace = process_value(walk, *inner, depth + 1);
    --walk.embedded;
    if (walk.changes == changes_before) return {};  // unchanged: the text stays as it was
    std::string replacement =
        inner->is_string() ? std::string(inner->as_string()) : compact_json(*inner);
    // The document's text can be as large as the whole input: viewed, not copied.
    value = json::Value::borrowed_string(walk.held_texts.emplace_back(std::move(replacement)));
    if (inner_trace.empty()) return "string_json";
    return "string_json[" + inner_trace + "]";
  }
  // A JSON container would have been taken above, so only the blob tests remain.
  if (engine.config.lossless_only) return {};
  const std::optional<compaction::OpaqueKind> kind =
      compaction::opaque_blob_kind(text, kWalkOpaque);
  if (!kind) return {};
  compaction::OpaqueSubstitution sub = compaction::substitute_opaque(text, *kind, walk.store);
  walk.dropped_refs.push_back(DroppedRef::opaque(sub.key, sub.kind, sub.byte_size));
  std::string entry = "string_ccr:" + sub.kind;
  if (sub.marker != text) ++walk.changes;
  value = json::Value::string(std::move(sub.marker));
  return entry;
}

std::string walk_array(WalkContext& walk, json::Value& value, size_t depth) {
  const SmartCrusher& engine = walk.engine;
  json::Array& items = value.as_array();
  const size_t n = items.size();
  switch (array_shape(items, engine.config)) {
    case ArrayShape::kRoute: {
      RouteOutcome outcome =
          route_array_crush(engine, items, walk.query, walk.bias, RouteMode::kWalk, walk.store);
      if (!outcome.is_routed()) return count_entry(outcome.declined, n, n);
      CrushArrayResult& r = *outcome.routed;
      std::string entry;
      if (r.compacted) {
        entry = r.strategy_info + "(";
        append_decimal(entry, n);
        entry += "->len=";
        append_decimal(entry, r.compacted->size());
        entry += ")";
        // A table text is about as large as the array it replaces: viewed, not copied.
        value = json::Value::borrowed_string(walk.held_texts.emplace_back(std::move(*r.compacted)));
        ++walk.changes;
      } else {
        entry = count_entry(r.strategy_info, n, r.items.size());
        json::Array out = std::move(r.items);
        if (!r.dropped_summary.empty()) {
          out.push_back(ccr_dropped_object(std::move(r.dropped_summary)));
        }
        if (walk.embedded == 0 || out.size() != n ||
            !std::equal(out.begin(), out.end(), items.begin())) {
          ++walk.changes;
        }
        value = json::Value::array(std::move(out));
      }
      for (DroppedRef& ref : r.dropped_refs) walk.dropped_refs.push_back(std::move(ref));
      return entry;
    }
    case ArrayShape::kStrings: {
      std::vector<std::string_view> texts(n);
      for (size_t i = 0; i < n; ++i) texts[i] = items[i].as_string();
      ArrayCrush c = crush_strings(texts, engine.config, walk.bias);
      return keep_positions(walk, value, c.kept, c.strategy, "string:passthrough");
    }
    case ArrayShape::kNumbers: {
      ArrayCrush c = crush_numbers(items, engine.config, walk.bias);
      return keep_positions(walk, value, c.kept, c.strategy, "number:passthrough");
    }
    case ArrayShape::kMixed: {
      // The references of a lossless object group count only if its table is shipped.
      std::vector<DroppedRef> group_refs;
      MixedCrush c =
          crush_mixed_array(engine, items, walk.query, walk.bias, group_refs, walk.store);
      std::string entry = count_entry(c.strategy, n, c.kept.size());
      std::vector<const json::Value*> view;
      view.reserve(c.kept.size());
      for (const json::Value& v : c.kept) view.push_back(&v);
      if (c.kept.size() < n) {
        std::optional<ShorterOffload> offload = offload_if_shorter(walk.store.get(), items, view);
        if (!offload) return count_entry("mixed:passthrough", n, n);
        for (DroppedRef& ref : group_refs) walk.dropped_refs.push_back(std::move(ref));
        walk.dropped_refs.push_back(DroppedRef::row_drop(std::move(offload->key)));
        if (walk.embedded == 0 || !same_elements(items, view, &offload->marker)) ++walk.changes;
        c.kept.push_back(std::move(offload->marker));
      } else {
        for (DroppedRef& ref : group_refs) walk.dropped_refs.push_back(std::move(ref));
        if (walk.embedded == 0 || !same_elements(items, view, nullptr)) ++walk.changes;
      }
      value = json::Value::array(std::move(c.kept));
      return entry;
    }
    case ArrayShape::kWalk:
      break;
  }
  Trace trace;
  for (json::Value& item : items) {
    trace.add(process_value(walk, item, depth + 1));
  }
  return trace.take();
}

std::string walk_object(WalkContext& walk, json::Value& value, size_t depth) {
  const SmartCrusher& engine = walk.engine;
  Trace trace;
  json::Object& members = value.as_object();
  for (json::Member& m : members) {
    trace.add(process_value(walk, m.value, depth + 1));
  }
  const SmartCrusherConfig& config = engine.config;
  if (members.size() >= config.min_items_to_analyze && !config.lossless_only) {
    ArrayCrush c = crush_object_members(members, config, walk.bias);
    if (c.strategy != "object:passthrough") {
      // The kept positions ascend without repeats: all of them leave the object as it was.
      if (c.kept.size() < members.size()) ++walk.changes;
      json::Object out;
      out.reserve(c.kept.size());
      for (size_t i : c.kept) out.push_back(std::move(members[i]));
      value = json::Value::object(std::move(out));
      trace.add(c.strategy);
    }
  }
  return trace.take();
}

}  // namespace

std::string process_value(WalkContext& walk, json::Value& value, size_t depth) {
  if (depth >= MAX_WALK_DEPTH) return {};
  switch (value.kind()) {
    case json::Kind::kString:
      return walk_string(walk, value, depth);
    case json::Kind::kArray:
      return walk_array(walk, value, depth);
    case json::Kind::kObject:
      return walk_object(walk, value, depth);
    default:
      return {};
  }
}

ContentCrush smart_crush_content(const SmartCrusher& engine, std::string_view content,
                                 std::string_view query, double bias) {
  ContentCrush out;
  // The content outlives the tree: its long texts are read in place. The arena outlives it
  // too (declared first).
  json::TreeArena arena;
  json::ParseResult parsed = json::parse_borrowing(content, arena);
  if (!parsed.ok) {
    out.compressed = std::string(content);
    return out;
  }
  // The call's puts wait in a staging store: a call whose output points at more payloads than
  // the store keeps puts none and returns its input, so that it evicts nothing of earlier
  // calls for payloads it could not keep anyway.
  std::shared_ptr<StagedCcrStore> staged;
  if (engine.store) staged = std::make_shared<StagedCcrStore>(engine.store);
  const std::shared_ptr<CcrStore> store = staged;
  // The texts the tree views; they outlive its writing below.
  std::deque<std::string> held_texts;
  WalkContext walk{engine, store, query, bias, out.dropped_refs, held_texts};
  out.strategy = process_value(walk, parsed.value, 0);
  const bool fits = !staged || commit_referenced(*staged, out.dropped_refs);
  if (!fits || !refs_held(engine.store_ptr(), out.dropped_refs)) {
    out = ContentCrush{};
    out.compressed = std::string(content);
    return out;
  }
  py_json_dumps(parsed.value, out.compressed, kPyJsonCompact);
  out.was_modified = out.compressed != unicode::strip(content);
  return out;
}

CrushResult crush_without_input_copy(const SmartCrusher& engine, std::string_view content,
                                     std::string_view query, double bias) {
  ContentCrush c = smart_crush_content(engine, content, query, bias);
  CrushResult out;
  out.compressed = std::move(c.compressed);
  out.strategy = c.strategy.empty() ? "passthrough" : std::move(c.strategy);
  out.dropped_refs = std::move(c.dropped_refs);
  out.was_modified = c.was_modified;
  return out;
}

CrushResult crush(const SmartCrusher& engine, std::string_view content, std::string_view query,
                  double bias) {
  CrushResult out = crush_without_input_copy(engine, content, query, bias);
  out.original = std::string(content);
  return out;
}

}  // namespace wisp::crusher
