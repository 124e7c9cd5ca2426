#include "transforms/smart_crusher/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ccr/persist.h"
#include "transforms/smart_crusher/row_offload.h"
#include "testing/smart_crusher_support.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

using testing::parse_or_die;

SmartCrusherConfig budget_three() {
  SmartCrusherConfig c;
  c.max_items_after_crush = 3;
  return c;
}

std::string base64_text(size_t len) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < len; ++i) out += kAlphabet[(i * 7 + i / 64) % 64];
  return out;
}

std::string quoted_list(size_t n, const std::string& prefix) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "\"" + prefix + std::to_string(100 + i) + "\"";
  }
  return out + "]";
}

TEST(CrushWalk, PassthroughAndModification) {
  const SmartCrusher engine = build_default_engine({});
  struct Case {
    std::string content;
    std::string compressed;
    bool modified;
  };
  const Case cases[] = {
      {"", "", false},
      {"{", "{", false},
      {"[1, 2, 3]", "[1,2,3]", true},  // re-spacing alone is a modification
      {" \n[1,2,3]\t ", "[1,2,3]", false},
      {R"({"b": 1.50, "a": "é"})", R"({"b":1.50,"a":"é"})", true},
      {"[1,2", "[1,2", false},
      {"[true,false,true,true,false]", "[true,false,true,true,false]", false},
      {"[[1],[2],[3],[4],[5]]", "[[1],[2],[3],[4],[5]]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    const CrushResult r = crush(engine, c.content, "", 1.0);
    EXPECT_EQ(r.compressed, c.compressed) << c.content;
    EXPECT_EQ(r.original, c.content);
    EXPECT_EQ(r.was_modified, c.modified) << c.content;
    EXPECT_EQ(r.strategy, "passthrough") << c.content;
    EXPECT_TRUE(r.dropped_refs.empty());
    EXPECT_EQ(smart_crush_content(engine, c.content, "", 1.0).strategy, "");
  }
}

TEST(CrushWalk, ArrayEntries) {
  struct Case {
    std::string content;
    SmartCrusherConfig config;
    std::string strategy;
    std::string compressed;  // empty: not checked
  };
  SmartCrusherConfig lossless_only;
  lossless_only.lossless_only = true;
  const Case cases[] = {
      // Six strings: the crusher keeps them all under its passthrough word; no marker.
      {R"(["a","b","c","d","e","f"])",
       {},
       "string:passthrough(6->6)",
       R"(["a","b","c","d","e","f"])"},
      {"[1,2,3,4,5,6,7,8]", {}, "number:passthrough(8->8)", "[1,2,3,4,5,6,7,8]"},
      {"[null,null,null,null,null]", {}, "mixed:passthrough(5->5)", "[null,null,null,null,null]"},
      {R"([1,"a",null,true,[1],{"a":1},2,"b"])",
       {},
       "mixed:passthrough(8->8)",
       R"([1,"a",null,true,[1],{"a":1},2,"b"])"},
      // Under lossless_only strings, numbers and mixed arrays are only walked.
      {quoted_list(20, "s"), lossless_only, "", quoted_list(20, "s")},
      {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]", lossless_only, "", ""},
  };
  for (const Case& c : cases) {
    const SmartCrusher engine = build_default_engine(c.config);
    const ContentCrush r = smart_crush_content(engine, c.content, "", 1.0);
    if (!c.strategy.empty()) {
      EXPECT_EQ(r.strategy, c.strategy) << c.content;
    }
    if (!c.compressed.empty()) {
      EXPECT_EQ(r.compressed, c.compressed) << c.content;
    }
    EXPECT_TRUE(r.dropped_refs.empty()) << c.content;
  }
  // Below min_items_to_analyze arrays are walked, their elements crushed in turn.
  const SmartCrusher engine = build_default_engine(budget_three());
  const ContentCrush nested =
      smart_crush_content(engine, "[" + quoted_list(20, "s") + "]", "", 1.0);
  EXPECT_EQ(nested.strategy, "string:adaptive(20->3)(20->3)");
}

TEST(CrushWalk, CrushedStringsAreOffloadedBehindAMarker) {
  const SmartCrusher engine = build_default_engine(budget_three());
  const std::string content = quoted_list(20, "s");
  const CrushResult r = crush(engine, content, "", 1.0);
  EXPECT_EQ(r.strategy, "string:adaptive(20->3)(20->3)");
  ASSERT_EQ(r.dropped_refs.size(), 1u);
  const std::string key = r.dropped_refs[0].hash;
  EXPECT_EQ(r.dropped_refs[0], DroppedRef::row_drop(key));
  EXPECT_EQ(key, sha256_hex24(content));
  EXPECT_EQ(r.compressed, R"(["s100","s109","s119",{"_ccr_dropped":"<<ccr:)" + key +
                              R"( 17_rows_offloaded>>"}])");
  EXPECT_EQ(engine.store->get(key), content);
  EXPECT_TRUE(r.was_modified);
  // The same content gives the same key again.
  EXPECT_EQ(crush(engine, content, "", 1.0).dropped_refs, r.dropped_refs);
}

TEST(CrushWalk, NumbersAndMixedAreOffloadedWhole) {
  const SmartCrusher engine = build_default_engine(budget_three());
  std::string numbers = "[";
  for (int i = 1; i <= 20; ++i) numbers += (i > 1 ? "," : "") + std::to_string(i * 1000003);
  numbers += "]";
  CrushResult r = crush(engine, numbers, "", 1.0);
  EXPECT_EQ(r.strategy,
            "number:adaptive(20->3,min=1000003,max=20000060,mean=1.05e+07,median=1.05e+07,"
            "stddev=5.916e+06,p25=5.75e+06,p75=1.525e+07)(20->3)");
  ASSERT_EQ(r.dropped_refs.size(), 1u);
  EXPECT_EQ(r.compressed, R"([1000003,10000030,20000060,{"_ccr_dropped":"<<ccr:)" +
                              r.dropped_refs[0].hash + R"( 17_rows_offloaded>>"}])");

  const std::string mixed =
      "[true,1000000.25,1000000.25,1000000.25,1000000.25,1000000.25,1000000.25,5000,"
      "1000000.25,1000000.25,1000000.25,1000000.25,1000000.25,false,true,false,true]";
  r = crush(engine, mixed, "", 1.0);
  EXPECT_EQ(r.strategy, "mixed:adaptive(17->8,num:12)(17->8)");
  ASSERT_EQ(r.dropped_refs.size(), 1u);
  EXPECT_EQ(engine.store->get(r.dropped_refs[0].hash), mixed);
}

// A crush that is not shorter than the array, marker included, is not shipped: the array
// stays, nothing is stored, and the entry is the crusher's passthrough.
TEST(CrushWalk, CrushersNeverGrowAnArray) {
  const struct {
    std::string content;
    std::string strategy;
  } cases[] = {
      {"[0.0,1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0,11.0,12.0,13.0,14.0,15.0,16.0,17.0,18.0,"
       "19.0]",
       "number:passthrough(20->20)"},
      {R"([0,1,2,3,4,5,6,7,"x"])", "mixed:passthrough(9->9)"},
      {quoted_list(20, ""), "string:passthrough(20->20)"},
      {R"({"a":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20],"b":"c"})",
       "number:passthrough(20->20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    const SmartCrusher engine = build_default_engine({});
    const CrushResult r = crush(engine, c.content, "", 1.0);
    EXPECT_EQ(r.compressed, c.content);
    EXPECT_EQ(r.strategy, c.strategy) << c.content;
    EXPECT_FALSE(r.was_modified);
    EXPECT_TRUE(r.dropped_refs.empty());
    EXPECT_EQ(engine.store->len(), 0u);
  }
}

// {"k0":"<long text 0>",...}: every member an opaque string of its own.
std::string opaque_members(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"text " + std::to_string(i) +
           std::string(300, '.') + "\"";
  }
  return out + "}";
}

// One call never evicts what it cannot keep: 1,001 opaque strings are more payloads than the
// store keeps, so none is put and the document comes back as it was, while an earlier key
// still serves. As many as the store keeps are all put, the oldest entries making room.
TEST(CrushWalk, MorePayloadsThanTheStoreKeepsPutsNone) {
  const SmartCrusher engine = build_default_engine(budget_three());
  const CrushResult earlier = crush(engine, quoted_list(20, "earlier row "), "", 1.0);
  ASSERT_EQ(earlier.dropped_refs.size(), 1u);
  const std::string key = earlier.dropped_refs[0].hash;
  ASSERT_EQ(engine.store->len(), 1u);

  const std::string big = opaque_members(1001);
  const CrushResult r = crush(engine, big, "", 1.0);
  EXPECT_EQ(r.compressed, big);
  EXPECT_EQ(r.strategy, "passthrough");
  EXPECT_FALSE(r.was_modified);
  EXPECT_TRUE(r.dropped_refs.empty());
  EXPECT_EQ(engine.store->len(), 1u);
  EXPECT_TRUE(engine.store->get(key));

  const CrushResult fits = crush(engine, opaque_members(1000), "", 1.0);
  ASSERT_EQ(fits.dropped_refs.size(), 1000u);
  for (const DroppedRef& ref : fits.dropped_refs) EXPECT_TRUE(engine.store->get(ref.hash));
  EXPECT_EQ(engine.store->len(), 1000u);
  EXPECT_FALSE(engine.store->get(key));
}

TEST(CrushWalk, OpaqueStringsAndLosslessOnly) {
  const std::string blob = base64_text(300);
  const std::string content = R"({"id":7,"data":")" + blob + R"("})";
  const SmartCrusher engine = build_default_engine({});
  const CrushResult r = crush(engine, content, "", 1.0);
  EXPECT_EQ(r.strategy, "string_ccr:base64");
  const std::string key = sha256_hex24(blob);
  ASSERT_EQ(r.dropped_refs.size(), 1u);
  EXPECT_EQ(r.dropped_refs[0], DroppedRef::opaque(key, "base64", 300));
  EXPECT_EQ(r.compressed, R"({"id":7,"data":"<<ccr:)" + key + R"(,base64,300B>>"})");
  EXPECT_EQ(engine.store->get(key), blob);

  SmartCrusherConfig config;
  config.lossless_only = true;
  const SmartCrusher lossless = build_default_engine(config);
  const CrushResult kept = crush(lossless, content, "", 1.0);
  EXPECT_EQ(kept.compressed, content);
  EXPECT_EQ(kept.strategy, "passthrough");
  EXPECT_FALSE(kept.was_modified);
}

TEST(CrushWalk, EmbeddedDocuments) {
  const SmartCrusher engine = build_default_engine(budget_three());
  // A string holding a list of strings that the walk crushes becomes the crushed text.
  std::string inner = quoted_list(20, "s");
  std::string escaped;
  py_json_escape_str(inner, escaped, false);
  const ContentCrush r = smart_crush_content(engine, "{\"log\":" + escaped + "}", "", 1.0);
  EXPECT_EQ(r.strategy, "string_json[string:adaptive(20->3)(20->3)]");
  const json::Value out = parse_or_die(r.compressed);
  const std::string text(out.find("log")->as_string());
  EXPECT_EQ(text.rfind(R"(["s100","s109","s119",{"_ccr_dropped":"<<ccr:)", 0), 0u) << text;
  ASSERT_EQ(r.dropped_refs.size(), 1u);

  // A pretty-printed document the walk leaves equal stays byte for byte.
  const std::string pretty = "{\"cfg\":\"{\\n  \\\"a\\\": [1, 2],\\n  \\\"b\\\": null\\n}\"}";
  const ContentCrush same = smart_crush_content(engine, pretty, "", 1.0);
  EXPECT_EQ(same.compressed, pretty);
  EXPECT_EQ(same.strategy, "");
  EXPECT_FALSE(same.was_modified);

  // A string holding an opaque blob inside an embedded document: the inner trace is kept.
  std::string doc = R"({"payload":")" + base64_text(300) + R"("})";
  std::string doc_escaped;
  py_json_escape_str(doc, doc_escaped, false);
  const ContentCrush nested = smart_crush_content(engine, "[" + doc_escaped + "]", "", 1.0);
  EXPECT_EQ(nested.strategy, "string_json[string_ccr:base64]");
  ASSERT_EQ(nested.dropped_refs.size(), 1u);
  EXPECT_EQ(nested.dropped_refs[0].opaque_kind, "base64");
}

// A document inside a string is rewritten only when its walk left it unequal to what it was:
// trace entries alone (a passthrough, a crusher that keeps everything, a declined route) leave
// its text byte for byte. Checked against the document crushed on its own, on random small
// documents and on a table of cases whose inner walk writes entries but changes nothing.
TEST(CrushWalk, EmbeddedDocumentChangedOnlyWhenUnequal) {
  const SmartCrusher engine = build_default_engine(budget_three());
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  // Small arrays of every shape the walk meets, some short enough to stay, some not.
  auto scalar = [&](int kind, uint64_t i) -> std::string {
    switch (kind) {
      case 0:
        return std::to_string(next(3) == 0 ? 7 : i * 3);
      case 1:  // some longer than a value holds inside itself
        return "\"w" + std::string(next(3) == 0 ? 48 : 0, 'x') +
               std::to_string(next(4) == 0 ? 1 : i) + "\"";
      case 2:
        return next(2) ? "true" : "null";
      default:
        return R"({"id":)" + std::to_string(i) + R"(,"v":)" + std::to_string(next(3)) + "}";
    }
  };
  auto array = [&]() {
    const int kind = static_cast<int>(next(5));
    const uint64_t n = next(14);
    std::string out = "[";
    for (uint64_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      out += scalar(kind == 4 ? static_cast<int>(next(4)) : kind, i);
    }
    return out + "]";
  };
  std::vector<std::string> docs = {
      "[1, 2, 3, 4, 5, 6]",                       // number:passthrough
      R"(["a", "b", "c", "d", "e", "f"])",        // string:passthrough
      "[1, \"a\", 2, \"b\", 3, null]",            // mixed:passthrough
      "{\"k\": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]}",  // kept whole
      R"({"rows": [{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}, {"id": 5}, {"id": 6}]})",
  };
  for (int d = 0; d < 300; ++d) {
    std::string doc = "{";
    const uint64_t members = 1 + next(4);
    for (uint64_t m = 0; m < members; ++m) {
      if (m) doc += ", ";
      doc += "\"m" + std::to_string(m) + "\": " + (next(4) == 0 ? scalar(1, m) : array());
    }
    docs.push_back(doc + "}");
  }
  size_t changed = 0;
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    const ContentCrush alone = smart_crush_content(engine, doc, "", 1.0);
    const bool equal = parse_or_die(alone.compressed) == parse_or_die(doc);
    std::string escaped;
    py_json_escape_str(doc, escaped, false);
    const ContentCrush wrapped = smart_crush_content(engine, "[" + escaped + "]", "", 1.0);
    if (equal) {
      EXPECT_EQ(wrapped.compressed, "[" + escaped + "]");
      EXPECT_EQ(wrapped.strategy, "");
    } else {
      ++changed;
      std::string expected;
      py_json_escape_str(alone.compressed, expected, false);
      EXPECT_EQ(wrapped.compressed, "[" + expected + "]");
      EXPECT_EQ(wrapped.strategy, "string_json[" + alone.strategy + "]");
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(changed, docs.size() / 5);
  EXPECT_LT(changed, docs.size() * 4 / 5);
}

TEST(CrushWalk, RecoveryReferencesInDocumentOrder) {
  const SmartCrusher engine = build_default_engine(budget_three());
  const std::string blob_a = base64_text(300);
  const std::string blob_b = std::string(400, 'x');
  const std::string content =
      R"({"a":")" + blob_a + R"(","list":)" + quoted_list(20, "s") + R"(,"b":")" + blob_b + R"("})";
  const CrushResult r = crush(engine, content, "", 1.0);
  EXPECT_EQ(r.strategy, "string_ccr:base64,string:adaptive(20->3)(20->3),string_ccr:string");
  ASSERT_EQ(r.dropped_refs.size(), 3u);
  EXPECT_EQ(r.dropped_refs[0].hash, sha256_hex24(blob_a));
  EXPECT_EQ(r.dropped_refs[1].kind, DroppedRef::Kind::kRowDrop);
  EXPECT_EQ(r.dropped_refs[2], DroppedRef::opaque(sha256_hex24(blob_b), "string", 400));
  EXPECT_EQ(ccr_hashes(r.dropped_refs), std::vector<std::string>{r.dropped_refs[1].hash});
}

TEST(CrushWalk, ObjectEntriesFollowMemberEntries) {
  const SmartCrusher engine = build_default_engine(budget_three());
  // Six members, one of them an opaque blob: the object crusher answers its passthrough word,
  // which adds no entry, but the member's entry stays.
  std::string small = R"({"a":1,"b":2,"c":3,"d":4,"e":")" + base64_text(300) + R"("})";
  EXPECT_EQ(smart_crush_content(engine, small, "", 1.0).strategy, "string_ccr:base64");

  // 31 members of about 50 tokens each: crushed to head, one sample and tail, entry last.
  std::string big = "{";
  for (int i = 0; i < 30; ++i) {
    big += (i ? "," : "") + std::string("\"k") + (i < 10 ? "0" : "") + std::to_string(i) + "\":\"" +
           std::string(200, static_cast<char>('a' + i % 26)) + "\"";
  }
  big += R"(,"z":)" + quoted_list(20, "s") + "}";
  const ContentCrush r = smart_crush_content(engine, big, "", 1.0);
  EXPECT_EQ(r.strategy, "string:adaptive(20->3)(20->3),object:adaptive(31->3 keys)");
  const json::Value out = parse_or_die(r.compressed);
  std::vector<std::string> keys;
  for (const json::Member& m : out.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k00", "k15", "z"}));
}

TEST(CrushWalk, DepthLimit) {
  const SmartCrusher engine = build_default_engine({});
  const std::string blob = "\"" + base64_text(300) + "\"";
  auto nested = [&](size_t depth) {
    return std::string(depth, '[') + blob + std::string(depth, ']');
  };
  // The blob sits at depth 50: the walk returns it as it was.
  const ContentCrush deep = smart_crush_content(engine, nested(50), "", 1.0);
  EXPECT_EQ(deep.compressed, nested(50));
  EXPECT_EQ(deep.strategy, "");
  // At depth 49 it is substituted.
  const ContentCrush shallow = smart_crush_content(engine, nested(49), "", 1.0);
  EXPECT_EQ(shallow.strategy, "string_ccr:base64");
  // The deepest document the reader takes is still walked without harm.
  const ContentCrush deepest = smart_crush_content(engine, nested(128), "", 1.0);
  EXPECT_EQ(deepest.compressed, nested(128));
  // Embedded documents count one level each: 49 arrays, then a string holding the blob's
  // document, puts the blob at depth 51.
  std::string inner = "[" + blob + "]";
  std::string inner_escaped;
  py_json_escape_str(inner, inner_escaped, false);
  const std::string embedded = std::string(49, '[') + inner_escaped + std::string(49, ']');
  EXPECT_EQ(smart_crush_content(engine, embedded, "", 1.0).compressed, embedded);
}

TEST(CrushWalk, HugeInputs) {
  const SmartCrusher engine = build_default_engine({});
  std::string content = "[";
  for (int i = 0; i < 100000; ++i) {
    content += (i ? "," : "") + std::string("\"line ") + std::to_string(100000 + i) + "\"";
  }
  content += "]";
  const CrushResult r = crush(engine, content, "", 1.0);
  EXPECT_LT(r.compressed.size(), 2000u);
  ASSERT_EQ(r.dropped_refs.size(), 1u);
  EXPECT_EQ(engine.store->get(r.dropped_refs[0].hash), content);

  // A wide object of small members: no crush (every member is kept), one pass.
  std::string wide = "{";
  for (int i = 0; i < 100000; ++i) {
    wide += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  wide += "}";
  const ContentCrush w = smart_crush_content(engine, wide, "", 1.0);
  EXPECT_EQ(w.compressed, wide);
}

}  // namespace
}  // namespace wisp::crusher

namespace wisp::crusher {
namespace {

using testing::rows_text;

TEST(CrushWalk, ArraysOfObjectsAreRouted) {
  const SmartCrusher engine = build_default_engine({});
  // Four objects are walked, five routed (the budget covers them: nothing to gain).
  EXPECT_EQ(crush(engine, rows_text(4), "", 1.0).strategy, "passthrough");
  EXPECT_EQ(crush(engine, rows_text(5), "", 1.0).strategy, "none:adaptive_at_limit(5->5)");
  SmartCrusherConfig six;
  six.min_items_to_analyze = 6;
  EXPECT_EQ(crush(build_default_engine(six), rows_text(5), "", 1.0).strategy, "passthrough");
}

TEST(CrushWalk, LosslessTableReplacesTheArray) {
  SmartCrusherConfig config;
  config.routing_policy = RoutingPolicy::kLosslessFirst;
  const SmartCrusher engine = build_default_engine(config);
  const CrushResult r = crush(engine, R"({"rows":)" + rows_text(40) + "}", "", 1.0);
  const json::Value out = parse_or_die(r.compressed);
  std::string_view table = out.find("rows")->as_string();
  EXPECT_EQ(r.strategy, "lossless:table(40->len=" + std::to_string(table.size()) + ")");
  EXPECT_EQ(table.rfind("[40]{", 0), 0u) << table;
  EXPECT_TRUE(r.dropped_refs.empty());

  // The same array inside a string: the string becomes the table text itself.
  std::string escaped;
  py_json_escape_str(rows_text(40), escaped, false);
  const CrushResult s = crush(engine, R"({"rows":)" + escaped + "}", "", 1.0);
  EXPECT_EQ(s.strategy, "string_json[" + r.strategy + "]");
  EXPECT_EQ(s.compressed, r.compressed);
}

TEST(CrushWalk, LossyRowsAreOffloadedOnce) {
  const SmartCrusher engine = build_without_compaction({});
  const std::string content = rows_text(40);
  const CrushResult r = crush(engine, content, "", 1.0);
  const json::Value out = parse_or_die(r.compressed);
  const json::Array& kept = out.as_array();
  ASSERT_GE(kept.size(), 2u);
  const std::string k = std::to_string(kept.size() - 1);
  ASSERT_GE(r.strategy.size(), k.size() + 6);
  EXPECT_EQ(r.strategy.substr(r.strategy.size() - (k.size() + 6)), "(40->" + k + ")") << r.strategy;
  ASSERT_EQ(r.dropped_refs.size(), 1u);
  const std::string key = r.dropped_refs[0].hash;
  EXPECT_EQ(r.dropped_refs[0], DroppedRef::row_drop(key));
  EXPECT_EQ(kept.back(),
            ccr_dropped_object("<<ccr:" + key + " " + std::to_string(40 - (kept.size() - 1)) +
                               "_rows_offloaded>>"));
  EXPECT_EQ(engine.store->get(key), content);
  EXPECT_EQ(engine.store->len(), 1u);
}

TEST(CrushWalk, MixedArraysAreOffloadedWhole) {
  const SmartCrusher engine = build_without_compaction({});
  json::Array items = testing::items_of(rows_text(40));
  for (int i = 0; i < 5; ++i) items.push_back(json::Value::boolean(true));
  const std::string content = py_json_dumps_list(items);
  const CrushResult r = crush(engine, content, "", 1.0);
  ASSERT_EQ(r.strategy.rfind("mixed:adaptive(45->", 0), 0u) << r.strategy;
  ASSERT_EQ(r.dropped_refs.size(), 1u);
  EXPECT_EQ(engine.store->get(r.dropped_refs[0].hash), content);
  EXPECT_EQ(engine.store->len(), 1u);  // the object group's own offload wrote nothing
}

TEST(CrushWalkConcurrent, OneEngineManyThreads) {
  const SmartCrusher engine = build_default_engine(budget_three());
  std::vector<std::string> contents;
  for (int t = 0; t < 4; ++t) {
    contents.push_back(R"({"blob":")" + base64_text(300 + t) + R"(","lines":)" +
                       quoted_list(20, "t" + std::to_string(t) + "-") + R"(,"rows":)" +
                       rows_text(30 + t) + "}");
  }
  std::vector<CrushResult> expected;
  for (const std::string& c : contents) expected.push_back(crush(engine, c, "", 1.0));
  std::vector<std::vector<CrushResult>> seen(contents.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < contents.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) seen[t].push_back(crush(engine, contents[t], "", 1.0));
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < contents.size(); ++t) {
    for (const CrushResult& r : seen[t]) {
      EXPECT_EQ(r.compressed, expected[t].compressed);
      EXPECT_EQ(r.strategy, expected[t].strategy);
      EXPECT_EQ(r.dropped_refs, expected[t].dropped_refs);
    }
    for (const DroppedRef& ref : expected[t].dropped_refs) {
      EXPECT_TRUE(engine.store->get(ref.hash).has_value()) << ref.hash;
    }
  }
}

}  // namespace
}  // namespace wisp::crusher
