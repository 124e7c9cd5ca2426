#include "transforms/smart_crusher/mixed_crusher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/smart_crusher_support.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

using compaction::DroppedRef;
using testing::items_of;

std::string text_of(const json::Array& values) { return py_json_dumps_list(values); }

SmartCrusher engine_with(SmartCrusherConfig config) {
  return build_default_engine(std::move(config));
}

std::string quoted_list(size_t n, const std::string& prefix) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "\"" + prefix + std::to_string(100 + i) + "\"";
  }
  return out;
}

TEST(MixedCrusher, EightOrFewerPassThrough) {
  const SmartCrusher engine = engine_with({});
  const json::Array items = items_of(R"([1,"a",null,true,[1],{"a":1},2,"b"])");
  std::vector<DroppedRef> refs;
  const MixedCrush r = crush_mixed_array(engine, items, "", 1.0, refs);
  EXPECT_EQ(r.strategy, "mixed:passthrough");
  EXPECT_EQ(text_of(r.kept), text_of(items));
  EXPECT_TRUE(refs.empty());
}

TEST(MixedCrusher, GroupsInOrderOfFirstAppearance) {
  SmartCrusherConfig budget_three;
  budget_three.max_items_after_crush = 3;
  struct Case {
    std::string input;
    SmartCrusherConfig config;
    std::string strategy;
    std::string output;  // empty: not checked
  };
  const std::string twenty_strings = quoted_list(20, "s");
  std::string with_repeat = twenty_strings;
  // The eighth string repeats the first: the crusher picks one copy, both stay.
  with_repeat.replace(with_repeat.find("\"s107\""), 6, "\"s100\"");
  const Case cases[] = {
      // Five nulls are kept whole and add no part; the strings keep head, one sample, tail.
      {"[null," + twenty_strings + ",null,null,null,null]", budget_three,
       "mixed:adaptive(25->8,str:20->3)", R"([null,"s100","s109","s119",null,null,null,null])"},
      {"[null," + with_repeat + ",null,null,null,null]", budget_three,
       "mixed:adaptive(25->9,str:20->3)",
       R"([null,"s100","s100","s109","s119",null,null,null,null])"},
      // Numbers: head, tail and the outlier, no evenly spaced samples.
      {R"([true,10,10,10,10,10,10,5000,10,10,10,10,10,false,true,false,true])", budget_three,
       "mixed:adaptive(17->8,num:12)", R"([true,10,5000,10,false,true,false,true])"},
      // Every group below min_items_to_analyze: the last field is empty.
      {R"([1,"a",null,true,[1],{"a":1},2,"b",null])",
       {},
       "mixed:adaptive(9->9,)",
       R"([1,"a",null,true,[1],{"a":1},2,"b",null])"},
      // Small groups next to a crushed one stay whole.
      {"[1,2,3," + twenty_strings + ",[],[]]", budget_three, "mixed:adaptive(25->8,str:20->3)",
       R"([1,2,3,"s100","s109","s119",[],[]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const SmartCrusher engine = engine_with(c.config);
    const json::Array items = items_of(c.input);
    std::vector<DroppedRef> refs;
    const MixedCrush r = crush_mixed_array(engine, items, "", 1.0, refs);
    EXPECT_EQ(r.strategy, c.strategy) << c.input;
    if (!c.output.empty()) {
      EXPECT_EQ(text_of(r.kept), c.output) << c.input;
    }
    EXPECT_TRUE(refs.empty());
  }
}

TEST(MixedCrusher, NumbersStringsAndNullsWithDefaults) {
  // 10 numbers, 6 strings and 4 nulls: the strings pass through their crusher whole.
  const json::Array items =
      items_of(R"([1,"a",2,"b",3,"c",4,"d",5,"e",6,"f",7,8,9,10,null,null,null,null])");
  const SmartCrusher engine = engine_with({});
  std::vector<DroppedRef> refs;
  const MixedCrush r = crush_mixed_array(engine, items, "", 1.0, refs);
  ASSERT_EQ(r.strategy.rfind("mixed:adaptive(20->", 0), 0u) << r.strategy;
  const std::string tail = ",num:10,str:6->6)";
  EXPECT_EQ(r.strategy.substr(r.strategy.size() - tail.size()), tail) << r.strategy;
  size_t strings = 0, nulls = 0;
  for (const json::Value& v : r.kept) {
    strings += v.is_string();
    nulls += v.is_null();
  }
  EXPECT_EQ(strings, 6u);
  EXPECT_EQ(nulls, 4u);
  // Nothing that was not in the input, and input order kept.
  testing::expect_in_input_order(r.kept, items);
}

}  // namespace
}  // namespace wisp::crusher

namespace wisp::crusher {
namespace {

using testing::rows_text;

TEST(MixedCrusher, LosslessObjectGroupBecomesOneString) {
  SmartCrusherConfig config;
  config.routing_policy = RoutingPolicy::kLosslessFirst;
  const SmartCrusher engine = build_default_engine(config);
  json::Array items = testing::items_of(rows_text(10));
  for (const char* t : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}) {
    items.push_back(json::Value::number(t));
  }
  items.insert(items.begin() + 1, json::Value::string("between"));
  std::vector<DroppedRef> refs;
  const MixedCrush r = crush_mixed_array(engine, items, "", 1.0, refs);
  ASSERT_EQ(r.strategy.rfind("mixed:adaptive(21->", 0), 0u) << r.strategy;
  EXPECT_NE(r.strategy.find(",dict:10->lossless:table,num:10)"), std::string::npos) << r.strategy;
  // The table stands where the first object stood; no other object remains.
  ASSERT_GE(r.kept.size(), 2u);
  ASSERT_TRUE(r.kept[0].is_string());
  EXPECT_EQ(r.kept[0].as_string().rfind("[10]{", 0), 0u) << r.kept[0].as_string();
  EXPECT_EQ(r.kept[1], json::Value::string("between"));
  for (const json::Value& v : r.kept) EXPECT_FALSE(v.is_object());
  EXPECT_TRUE(refs.empty());
}

TEST(MixedCrusher, LossyObjectGroupKeepsMatchingObjectsAndWritesNothing) {
  const SmartCrusher engine = build_without_compaction({});
  json::Array items = testing::items_of(rows_text(40));
  // Two copies of a row: whichever copy the routing keeps, both stay.
  items.push_back(items[0]);
  for (int i = 0; i < 5; ++i) items.push_back(json::Value::boolean(i % 2 == 0));
  std::vector<DroppedRef> refs;
  const MixedCrush r = crush_mixed_array(engine, items, "", 1.0, refs);
  ASSERT_EQ(r.strategy.rfind("mixed:adaptive(46->", 0), 0u) << r.strategy;
  EXPECT_NE(r.strategy.find(",dict:41->"), std::string::npos) << r.strategy;
  // The routing's row-drop reference is not passed on and its key-only offload wrote nothing:
  // the walk offloads the whole mixed array instead.
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(engine.store->len(), 0u);
  size_t objects = 0, firsts = 0;
  for (const json::Value& v : r.kept) {
    objects += v.is_object();
    firsts += v == items[0];
  }
  EXPECT_LT(objects, 41u);
  EXPECT_TRUE(firsts == 0 || firsts == 2) << firsts;
  // Kept elements are input elements, in input order.
  testing::expect_in_input_order(r.kept, items);
}

}  // namespace
}  // namespace wisp::crusher
