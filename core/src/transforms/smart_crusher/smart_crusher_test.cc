/*
 * Exercises the three JSON-text entries. It checks the exact refusal messages, the compact rewrite
 * of kept arrays and documents, the offload of a long opaque string into the engine's own store,
 * the rule that the walk puts no payload when not all of them can be kept, and the exact spelling
 * of routing-policy names.
 */
#include "transforms/smart_crusher/smart_crusher.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "ccr/in_memory.h"

namespace wisp::crusher {
namespace {

TEST(SmartCrusherEntries, CrushArrayJsonRefusesWhatIsNotAnArray) {
  const SmartCrusher engine = build_default_engine({});
  // Kind refusals name the parsed value's kind. Parse refusals carry the reader's error with its
  // place: the empty text fails at column 1, and the list cut off after its comma fails at column
  // 4.
  const struct {
    const char* text;
    const char* message;
  } kCases[] = {
      {"{}", "items_json must be a JSON array, got object"},
      {"null", "items_json must be a JSON array, got null"},
      {"\"[1]\"", "items_json must be a JSON array, got string"},
      {"3", "items_json must be a JSON array, got number"},
      {"true", "items_json must be a JSON array, got bool"},
      {"[1,", "items_json must be JSON: EOF while parsing a list at line 1 column 4"},
      {"", "items_json must be JSON: EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto out = crush_array_json(engine, c.text, "", 1.0);
    const JsonRefusal* refusal = std::get_if<JsonRefusal>(&out);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->message, c.message);
  }
}

TEST(SmartCrusherEntries, CrushArrayJsonWritesTheKeptItems) {
  const SmartCrusher engine = build_default_engine({});
  // A small array with no query and bias 1.0 comes back whole in compact form, with no hash and no
  // compaction reported.
  auto out = crush_array_json(engine, "[1, 2, {\"a\": \"b\"}]", "", 1.0);
  const ArrayJsonCrush* crush = std::get_if<ArrayJsonCrush>(&out);
  ASSERT_NE(crush, nullptr);
  EXPECT_EQ(crush->items, "[1,2,{\"a\":\"b\"}]");
  EXPECT_FALSE(crush->result.ccr_hash);
  EXPECT_FALSE(crush->result.compacted);
}

TEST(SmartCrusherEntries, CompactDocumentJson) {
  const SmartCrusher engine = build_default_engine({});
  auto refused = compact_document_json(engine, "{\"a\":");
  ASSERT_TRUE(std::holds_alternative<JsonRefusal>(refused));
  EXPECT_EQ(std::get<JsonRefusal>(refused).message,
            "doc_json must be JSON: EOF while parsing a value at line 1 column 6");

  // The spaces in the input vanish from the output, and values this short are not offloaded, so no
  // refs come back.
  auto out = compact_document_json(engine, "{\"a\": [1, 2],  \"b\": \"x\"}");
  const DocumentJsonCompaction* doc = std::get_if<DocumentJsonCompaction>(&out);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->text, "{\"a\":[1,2],\"b\":\"x\"}");
  EXPECT_TRUE(doc->refs.empty());
}

TEST(SmartCrusherEntries, CompactDocumentJsonOffloadsIntoTheEnginesStore) {
  const SmartCrusher engine = build_without_compaction({});
  const std::string blob(600, 'A');  // base64 alphabet only: an opaque string
  auto out = compact_document_json(engine, "{\"blob\": \"" + blob + "\"}");
  const DocumentJsonCompaction* doc = std::get_if<DocumentJsonCompaction>(&out);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(doc->refs.size(), 1u);
  // The single ref's hash reads the blob back from the engine's store, and the blob no longer
  // appears in the written text.
  EXPECT_EQ(engine.store->get(doc->refs[0].hash), blob);
  EXPECT_EQ(doc->text.find(blob), std::string::npos);
}

TEST(SmartCrusherEntries, CompactDocumentJsonPutsNoneWhenTheStoreCannotKeepThemAll) {
  const SmartCrusher engine = build_default_engine({});
  engine.store->put("earlier", "payload");
  // The document holds 1001 strings, each a counter followed by 300 dots, built with no spaces, so
  // the compact rewrite of the unchanged document equals the input byte for byte.
  std::string doc = "[";
  for (int i = 0; i < 1001; ++i) {
    doc += (i ? ",\"" : "\"") + std::to_string(i) + std::string(300, '.') + "\"";
  }
  doc += "]";
  auto out = compact_document_json(engine, doc);
  const DocumentJsonCompaction* r = std::get_if<DocumentJsonCompaction>(&out);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->text, doc);
  EXPECT_TRUE(r->refs.empty());
  // Only the entry put before the walk remains, and its payload is intact.
  EXPECT_EQ(engine.store->len(), 1u);
  EXPECT_EQ(engine.store->get("earlier"), "payload");
}

TEST(SmartCrusherEntries, RoutingPolicyNames) {
  EXPECT_EQ(parse_routing_policy("min-tokens"), RoutingPolicy::kMinTokens);
  EXPECT_EQ(parse_routing_policy("lossless-first"), RoutingPolicy::kLosslessFirst);
  // Only exact spellings parse: the underscore form, another letter case, a trailing space, a
  // shorter prefix and the empty text all give nothing.
  for (const char* name : {"", "min_tokens", "Min-Tokens", "lossless-first ", "lossless"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_routing_policy(name));
  }
  for (RoutingPolicy p : {RoutingPolicy::kMinTokens, RoutingPolicy::kLosslessFirst}) {
    SCOPED_TRACE(std::string(routing_policy_name(p)));
    EXPECT_EQ(parse_routing_policy(routing_policy_name(p)), p);
  }
}

}  // namespace
}  // namespace wisp::crusher
