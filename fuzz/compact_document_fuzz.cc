// Document compaction as compact_document_json_typed runs it: the default lossless settings
// over a fresh store, every array offered to the table compactor and every long opaque
// string moved to the store behind a marker.
//
// Invariants: JSON in gives JSON out (valid UTF-8); every opaque reference and every marker
// key leads to a payload in the store with that key's digest, of the stated size; when a
// reference was dropped from the store the document comes back as read; the same document
// gives the same text and references twice.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ccr/in_memory.h"
#include "fuzz/fuzz_support.h"
#include "transforms/smart_crusher/compaction/document.h"
#include "transforms/smart_crusher/compaction/model.h"
#include "transforms/smart_crusher/compaction/opaque.h"
#include "transforms/smart_crusher/row_offload.h"
#include "util/json_reader.h"
#include "util/pyjson.h"

namespace {

using wisp::compaction::DroppedRef;

struct Outcome {
  std::string text;
  std::vector<DroppedRef> refs;
};

Outcome run(std::string_view text, const std::shared_ptr<wisp::CcrStore>& store) {
  Outcome out;
  wisp::json::ParseResult parsed = wisp::json::parse(text);
  wisp::compaction::CompactionConfig config =
      wisp::compaction::with_store(wisp::compaction::default_compaction_config(), store);
  wisp::json::Value compacted =
      wisp::compaction::compact_value(std::move(parsed.value), config, out.refs);
  if (!wisp::crusher::refs_held(store.get(), out.refs)) {
    out.refs.clear();
    compacted = std::move(wisp::json::parse(text).value);
  }
  wisp::py_json_dumps(compacted, out.text, wisp::kPyJsonCompact);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = wisp::fuzz::as_text(data, size);
  if (!wisp::json::parse(text).ok) return 0;

  std::shared_ptr<wisp::CcrStore> store = wisp::in_memory_store_new(1000, 1800, 0);
  const Outcome out = run(text, store);
  FUZZ_CHECK(wisp::utf8::is_valid(out.text));
  FUZZ_CHECK(wisp::json::parse(out.text).ok);
  for (const DroppedRef& ref : out.refs) {
    FUZZ_CHECK(ref.kind == DroppedRef::Kind::kOpaque);
    std::optional<std::string> payload = store->get(ref.hash);
    FUZZ_CHECK(payload.has_value());
    FUZZ_CHECK(payload->size() == ref.byte_size);
    FUZZ_CHECK(wisp::sha256_hex24(*payload) == ref.hash);
  }
  wisp::fuzz::check_output_keys_resolve(text, out.text, *store);

  std::shared_ptr<wisp::CcrStore> fresh = wisp::in_memory_store_new(1000, 1800, 0);
  const Outcome again = run(text, fresh);
  FUZZ_CHECK(again.text == out.text);
  FUZZ_CHECK(again.refs == out.refs);
  return 0;
}
