#include "transforms/smart_crusher/column_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "testing/smart_crusher_support.h"
#include "transforms/smart_crusher/analyzer.h"
#include "transforms/smart_crusher/keep_signals.h"
#include "transforms/smart_crusher/number_text.h"
#include "transforms/smart_crusher/orchestration.h"
#include "transforms/smart_crusher/outliers.h"
#include "transforms/smart_crusher/position_anchors.h"
#include "transforms/smart_crusher/query_anchors.h"
#include "transforms/smart_crusher/text_hash.h"
#include "util/seeded_hash.h"
#include "util/utf8.h"

namespace wisp::crusher {
namespace {

using testing::anchor_config;

TEST(ColumnView, ColumnsInByteOrderWithEntriesInItemOrder) {
  const json::Array items =
      testing::items_of("[{\"b\":1,\"\xc3\xa9\":2}, 7, {\"a\":null,\"b\":\"x\"}, {\"B\":true}]");
  const ColumnView view(items);
  std::vector<std::string_view> names;
  for (const Column& c : view.columns()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(view.object_items(), (std::vector<size_t>{0, 2, 3}));
  const Column* b = view.find("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->entries.size(), 2u);
  EXPECT_EQ(b->entries[0].item, 0u);
  EXPECT_EQ(b->number(0), 1.0);
  EXPECT_EQ(b->entries[1].item, 2u);
  EXPECT_TRUE(b->plain);
  EXPECT_FALSE(view.find("a")->plain);  // a null
  EXPECT_EQ(view.find("zz"), nullptr);
  EXPECT_EQ(view.object_item_at(1), 2u);
  EXPECT_EQ(view.object_item_at(3), 4u);
}

// Keys of every length up to past 32 bytes, each next to keys that differ from it in one
// byte (at either end, in the middle, or in each eight-byte word): a key is never taken for
// its neighbour at the same position.
// The finite numbers of a column in entry order: read in place when every entry is a finite
// number, copied past the others (strings, nulls, infinities) otherwise.
TEST(ColumnView, FiniteNumbers) {
  struct Case {
    std::string items;
    std::vector<double> want;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {R"([{"v":3},{"v":-1.5},{"v":2e3}])", {3, -1.5, 2000}, true},
      {R"([{"v":3},{"w":1},{"v":4}])", {3, 4}, true},  // items without the key hold no entry
      {R"([{"v":"x"},{"v":3},{"v":null},{"v":1e999},{"v":4}])", {3, 4}, false},
      {R"([{"v":"1"},{"v":true}])", {}, true},  // no number at all: nothing kept
  };
  for (const Case& c : cases) {
    const json::Array items = testing::items_of(c.items);
    const ColumnView view(items);
    const Column* col = view.find("v");
    ASSERT_NE(col, nullptr) << c.items;
    std::vector<double> scratch;
    const std::span<const double> got = col->finite_numbers(scratch);
    EXPECT_EQ(std::vector<double>(got.begin(), got.end()), c.want) << c.items;
    EXPECT_EQ(got.data() == col->numbers.data(), c.in_place) << c.items;
  }
}

TEST(ColumnView, KeysThatDifferInOneByteKeepTheirColumns) {
  std::vector<std::string> keys;
  for (size_t len = 0; len <= 40; ++len) {
    const std::string base(len, 'k');
    keys.push_back(base);
    for (size_t at : {size_t{0}, len / 2, len - 1, size_t{4}, size_t{9}, size_t{13}, size_t{20},
                      size_t{27}, len - 12}) {
      if (len == 0) break;
      if (at >= len) continue;
      std::string other = base;
      other[at] = 'x';
      keys.push_back(other);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Object i holds key i at position 0 and key i + 1 at position 1: each position sees a
  // different key in every object.
  json::Array items;
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    json::Object members;
    members.push_back(json::Member{keys[i], json::Value::number(std::to_string(i))});
    members.push_back(json::Member{keys[i + 1], json::Value::number(std::to_string(i + 1))});
    items.push_back(json::Value::object(std::move(members)));
  }
  const ColumnView view(items);
  ASSERT_EQ(view.columns().size(), keys.size());
  for (size_t c = 0; c < keys.size(); ++c) {
    const Column& col = view.columns()[c];
    EXPECT_EQ(col.name, keys[c]);
    for (size_t i = 0; i < col.entries.size(); ++i) {
      EXPECT_EQ(col.number(i), static_cast<double>(c));
    }
    EXPECT_EQ(col.entries.size(), c == 0 || c + 1 == keys.size() ? 1u : 2u) << keys[c];
  }
}

TEST(ColumnView, SameTextAgreesWithEquality) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    const size_t len = rng() % 48;
    std::string a(len, 'a');
    for (char& c : a) c = static_cast<char>('a' + rng() % 2);
    std::string b = a;
    if (len > 0 && rng() % 2) b[rng() % len] ^= 1;
    if (rng() % 8 == 0) b.push_back('a');
    ASSERT_EQ(same_text(a, b), a == b) << a << " " << b;
  }
}

TEST(ColumnView, TextCounter) {
  TextCounter c(1);
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back("t" + std::to_string(i % 300));
  for (const std::string& t : texts) c.add(seeded_hash(t), t);
  EXPECT_EQ(c.distinct(), 300u);
  EXPECT_EQ(c.count_of(seeded_hash("t5"), "t5"), 4u);  // 5, 305, 605, 905
  EXPECT_EQ(c.count_of(seeded_hash("t299"), "t299"), 3u);
  EXPECT_EQ(c.count_of(seeded_hash("nope"), "nope"), 0u);
  EXPECT_EQ(c.entries()[0].text, "t0");  // ids in order of first appearance
  // Equal hashes with different texts stay apart.
  TextCounter same(4);
  same.add(7, "a");
  same.add(7, "b");
  same.add(7, "a");
  EXPECT_EQ(same.distinct(), 2u);
  EXPECT_EQ(same.count_of(7, "a"), 2u);
  // Told of 80000 texts to come, the first 40000 of them new: the table, grown past 512 KiB of
  // slots, goes at once to room for all, and the repeats after them are still found (and
  // over-told or under-told counts change nothing).
  for (const size_t told : {size_t{80000}, size_t{100}, size_t{200000}}) {
    TextCounter many(told);
    std::vector<std::string> words;
    for (size_t i = 0; i < 80000; ++i) {
      words.push_back("w" + std::to_string(i < 40000 ? i : (i * 7) % 40000));
    }
    for (size_t i = 0; i < words.size(); ++i) {
      ASSERT_EQ(many.add(seeded_hash(words[i]), words[i]), i < 40000 ? i : (i * 7) % 40000);
    }
    EXPECT_EQ(many.distinct(), 40000u);
    for (const char* w : {"w0", "w1", "w39999"}) {
      EXPECT_EQ(many.count_of(seeded_hash(w), w), 2u) << w;  // 7 is prime to 40000: each twice
    }
  }
}

// The rare items of the plan execution (everything a candidate, k = 1) and the information
// anchors (regions of `stride`) are the same from shared text classes as from separate ones.
void expect_same_rare_picks(const json::Array& items, const ArrayAnalysis& shared,
                            const ArrayAnalysis& separate, size_t stride, const std::string& text) {
  const size_t n = items.size();
  IndexSet all(n);
  for (size_t i = 0; i < n; ++i) all.insert(i);
  SmartCrusherConfig no_dedup;
  no_dedup.dedup_identical_items = false;
  const IndexSet none(n);
  EXPECT_EQ(execute_crush_plan(no_dedup, {items, {}, shared, 1}, {}, all, none),
            execute_crush_plan(no_dedup, {items, {}, separate, 1}, {}, all, none))
      << text;
  AnchorSeenSet s1, s2;
  EXPECT_EQ(pick_region_anchors(anchor_config(3, true), items, {1, n, stride},
                                RegionPick::kInformation, s1, {}, &shared.columns),
            pick_region_anchors(anchor_config(3, true), items, {1, n, stride},
                                RegionPick::kInformation, s2, {}, &separate.columns))
      << text;
}

// The shared text classes of plain columns must give exactly what counting each value
// its own way gives.
TEST(ColumnView, SharedClassesMatchSeparateCounting) {
  std::mt19937 rng(7);
  const char* pool[] = {"\"ok\"",
                        "\"None\"",
                        "\"true\"",
                        "1",
                        "1.0",
                        "\"1\"",
                        "2",
                        "\"x\"",
                        "3",
                        "\"__none__\"",
                        "null",
                        "true",
                        "[1]",
                        "\"[1]\"",
                        "{\"b\":2,\"a\":1}",
                        "{\"a\":1,\"b\":2}",
                        "\"{\\\"a\\\":1,\\\"b\\\":2}\"",
                        "\"\u00e9t\u00e9\""};
  // Scalars alone, with the words every style gives nulls and booleans spelt as strings.
  const char* scalars[] = {"null",      "true",     "false",     "\"None\"", "\"True\"",
                           "\"False\"", "\"true\"", "\"false\"", "\"null\"", "\"__none__\"",
                           "1",         "\"1\"",    "\"ok\""};
  for (int round = 0; round < 400; ++round) {
    const size_t n = 5 + rng() % 30;
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) {
      text += i ? ",{" : "{";
      bool first = true;
      for (const char* key : {"a", "b", "c"}) {
        if (rng() % 5 == 0) continue;  // some keys missing
        if (!first) text += ",";
        first = false;
        const char* value = nullptr;
        if (round % 4 == 3) {
          // Few distinct values per column, so that some are rare and some dominate.
          value = scalars[(rng() % 3 + static_cast<size_t>(round) * 7) % std::size(scalars)];
          if (rng() % 4 == 0) value = scalars[rng() % std::size(scalars)];
        } else {
          value = pool[rng() % (round % 4 == 0 ? 3 : round % 4 == 1 ? 10 : std::size(pool))];
        }
        text += std::string("\"") + key + "\":" + value;
      }
      text += "}";
    }
    const json::Array items = testing::items_of(text + "]");
    const ColumnView shared(items, TextClasses::kShared);
    const ColumnView separate(items, TextClasses::kSeparate);
    const SmartCrusherConfig config;
    ASSERT_EQ(shared.columns().size(), separate.columns().size());
    FieldStatsMap stats;
    for (size_t c = 0; c < shared.columns().size(); ++c) {
      const FieldStats x = analyze_field(config, shared.columns()[c].name, &shared.columns()[c],
                                         shared.object_count());
      const FieldStats y = analyze_field(config, separate.columns()[c].name, &separate.columns()[c],
                                         separate.object_count());
      EXPECT_EQ(x.unique_count, y.unique_count) << text;
      EXPECT_EQ(x.avg_length, y.avg_length) << text;
      stats.push_back(x);
    }
    EXPECT_EQ(anomaly_indices(shared), anomaly_indices(separate)) << text;
    ArrayAnalysis a1, a2;
    a1.columns = ColumnView(items, TextClasses::kShared);
    a2.columns = ColumnView(items, TextClasses::kSeparate);
    a1.field_stats = a2.field_stats = stats;
    expect_same_rare_picks(items, a1, a2, 2, text);
  }
}

// The classes of each column, against a count of its texts by value: texts that share their
// length and end bytes (differing only in the middle) keep their own classes, and so do the
// texts of a column that starts with hundreds of distinct values before it repeats any. Wide
// objects have their first columns classed while they are gathered and the others afterwards.
TEST(ColumnView, TextClassesMatchCountsByValue) {
  std::mt19937 rng(11);
  // 140000 distinct texts first make a column long enough that its texts are hashed and their
  // classes fetched ahead, with the repeats after them found far back. 40000 make a table that
  // grows past 512 KiB and then at once to room for every entry, which then mostly repeat.
  for (const size_t distinct_first :
       {size_t{0}, size_t{40}, size_t{700}, size_t{40000}, size_t{140000}}) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < distinct_first; ++i) {
      texts.push_back("\"first " + std::to_string(i) + "\"");
    }
    for (size_t i = 0; i < 1500; ++i) {
      const size_t k = rng() % 50;
      switch (rng() % 5) {
        case 0:  // 24 bytes: the same ends, one byte apart in the middle
          texts.push_back("\"aaaaaaaaaaa" + std::string(1, static_cast<char>('A' + k % 26)) +
                          "zzzzzzzzzzzz\"");
          break;
        case 1:  // short texts of one length, some of them past ASCII
          texts.push_back("\"" + std::string(1, static_cast<char>('a' + k % 26)) +
                          (k % 2 ? "\xc3\xa9\"" : "xx\""));
          break;
        case 2:  // numbers, and strings of the same texts
          texts.push_back(rng() % 3 ? std::to_string(200 + k)
                                    : "\"" + std::to_string(200 + k) + "\"");
          break;
        case 3:
          texts.push_back(k < 10 ? "null" : k < 20 ? "true" : "false");
          break;
        default:
          texts.push_back("\"first " + std::to_string(k) + "\"");
      }
    }
    // Column c holds the texts from the c-th on, a few columns only a part of them.
    const size_t width = distinct_first == 40 ? 70 : 2;
    std::string text = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
      text += i ? ",{" : "{";
      for (size_t c = 0; c < width; ++c) {
        if (c % 7 == 3 && i % 3 == 0) continue;
        text += (c ? ",\"k" : "\"k") + std::to_string(c) + "\":" + texts[(i + c) % texts.size()];
      }
      text += "}";
    }
    const json::Array items = testing::items_of(text + "]");
    const ColumnView view(items);
    ASSERT_EQ(view.columns().size(), width);
    for (const Column& col : view.columns()) {
      ASSERT_TRUE(col.scalar);
      std::map<std::string_view, uint64_t> by_value;
      uint64_t nulls = 0, trues = 0, falses = 0;
      // The numbers are kept only by columns holding one, and then for every entry.
      bool has_number = false;
      for (size_t i = 0; i < col.entries.size(); ++i) {
        const ColumnEntry& e = col.entries[i];
        if (e.value->is_number()) {
          has_number = true;
          ASSERT_EQ(col.number(i), number_text_value(e.value->number_text()));
        } else {
          ASSERT_TRUE(std::isnan(col.number(i)));
        }
        if (e.value->is_null()) {
          ++nulls;
        } else if (e.value->is_bool()) {
          ++(e.value->as_bool() ? trues : falses);
        } else {
          ++by_value[e.raw_text()];
        }
      }
      ASSERT_EQ(col.numbers.size(), has_number ? col.entries.size() : 0) << col.name;
      ASSERT_EQ(col.class_count.size(), by_value.size()) << col.name;
      EXPECT_EQ(col.null_count, nulls) << col.name;
      EXPECT_EQ(col.true_count, trues) << col.name;
      EXPECT_EQ(col.false_count, falses) << col.name;
      uint32_t next_class = 0;  // ids in order of first appearance
      for (size_t i = 0; i < col.entries.size(); ++i) {
        const uint32_t c = col.class_of[i];
        const json::Value& v = *col.entries[i].value;
        if (v.is_null() || v.is_bool()) {
          ASSERT_EQ(c, v.is_null()   ? Column::kNullClass
                       : v.as_bool() ? Column::kTrueClass
                                     : Column::kFalseClass);
          continue;
        }
        ASSERT_LE(c, next_class) << i;
        if (c == next_class) ++next_class;
        ASSERT_EQ(col.class_text[c], col.entries[i].raw_text()) << i;
        ASSERT_EQ(col.class_count[c], by_value[col.entries[i].raw_text()]) << i;
        ASSERT_EQ(col.class_hash[c], seeded_hash(col.class_text[c])) << i;
        ASSERT_EQ(col.class_chars[c], utf8::count_scalars(col.class_text[c])) << i;
      }
    }
  }
}

// Containers whose compact texts hold the same bytes in other orders: some are equal values
// (members reordered), most are not (letters swapped), and enough of them to overflow a bucket
// of the grouping. The shared texts find the same rare items as canonical counting.
TEST(ColumnView, RareContainersWithPermutedBytes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const size_t n = 6 + rng() % 40;
    const std::string letters = round % 2 == 0 ? "ab" : "abcd";
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) {
      std::string p = letters, q = letters;
      std::shuffle(p.begin(), p.end(), rng);
      std::shuffle(q.begin(), q.end(), rng);
      const std::string a = "\"p\":\"" + p + "\"", b = "\"q\":\"" + q + "\"";
      text += i ? "," : "";
      text += "{\"v\":{" + (rng() % 2 ? a + "," + b : b + "," + a) + "},\"w\":[\"" + p + "\"]}";
    }
    const json::Array items = testing::items_of(text + "]");
    ArrayAnalysis a1, a2;
    a1.columns = ColumnView(items, TextClasses::kShared);
    a2.columns = ColumnView(items, TextClasses::kSeparate);
    expect_same_rare_picks(items, a1, a2, 3, text);
  }
}

TEST(ColumnView, ContainerTextsTakenFromTheCallersText) {
  const json::Array items = testing::items_of(
      R"([{"v":{"a":[1,2],"long":"a text long enough for its place to be recorded"},"w":[],"x":1},
          {"v":[{"b":"\u00e9","long":"another text long enough for its place to be kept"}],
           "w":{},"x":{"c":null}},{"v":"text","w":[3],"x":{"c":null}},5,
          {"v":{"a":[1,2],"long":"a text long enough for its place to be recorded"},"y":[{}]}])");
  const JoinedCompact joined = py_json_join_compact(items);
  const KnownTexts known{&joined.members, joined.text};
  const ColumnView own(items);
  const ColumnView shared(items, TextClasses::kShared, known);
  ASSERT_EQ(own.columns().size(), shared.columns().size());
  const char* const begin = joined.text.data();
  size_t sliced = 0;
  for (size_t c = 0; c < own.columns().size(); ++c) {
    const Column& a = own.columns()[c];
    const Column& b = shared.columns()[c];
    ASSERT_EQ(a.compact_texts.size(), b.compact_texts.size()) << a.name;
    for (size_t i = 0; i < a.compact_texts.size(); ++i) {
      EXPECT_EQ(a.compact(i), b.compact(i)) << a.name << " " << i;
      sliced += b.compact(i).data() >= begin && b.compact(i).data() < begin + joined.text.size();
    }
    EXPECT_EQ(a.compact_hash, b.compact_hash) << a.name;
    EXPECT_EQ(a.compact_class, b.compact_class) << a.name;
    EXPECT_EQ(a.compact_class_count, b.compact_class_count) << a.name;
  }
  EXPECT_EQ(sliced, joined.members.size());  // every recorded member, none written again
  EXPECT_GT(sliced, 0u);
}

// Containers that repeat among near copies (members in another order, numbers and strings of
// one text, other number spellings) after a run of distinct ones: each entry's compact text,
// hash and class as writing and counting every container gives them.
TEST(ColumnView, RepeatedContainersShareTextsAndClasses) {
  const std::vector<std::string> pool = {R"({"a":1,"b":[2]})",
                                         R"({"b":[2],"a":1})",
                                         R"({"a":"1","b":[2]})",
                                         R"({"a":1.0,"b":[2]})",
                                         R"({"a":1,"b":[2,{}]})",
                                         "[1,2]",
                                         "[2,1]",
                                         R"([1,"2"])",
                                         "[true]",
                                         R"(["true"])",
                                         "[]",
                                         "{}",
                                         "[null]",
                                         "[[]]",
                                         "[{}]",
                                         R"({"":null})"};
  std::mt19937 rng(29);
  for (int round = 0; round < 20; ++round) {
    std::string text = "[";
    const size_t distinct_first = round % 2 == 0 ? 0 : 300;  // long enough to stop the looks
    const size_t n = distinct_first + 200;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) text += ",";
      std::string v =
          i < distinct_first ? "[" + std::to_string(i) + "]" : pool[rng() % pool.size()];
      if (rng() % 10 == 0) v = "7";
      text += R"({"v":)" + v + "}";
    }
    text += "]";
    const json::Array items = testing::items_of(text);
    const ColumnView view(items);
    const Column* col = view.find("v");
    ASSERT_NE(col, nullptr);
    TextCounter counts(8);
    std::vector<std::string> compact(col->entries.size());  // the counter views them
    std::vector<uint32_t> want_class(col->entries.size(), Column::kNoClass);
    std::vector<size_t> want_first;
    for (size_t i = 0; i < col->entries.size(); ++i) {
      const json::Value& v = *col->entries[i].value;
      if (!v.is_array() && !v.is_object()) {
        EXPECT_TRUE(col->compact(i).empty());
        continue;
      }
      py_json_dumps(v, compact[i], kPyJsonCompact);
      ASSERT_EQ(col->compact(i), compact[i]) << round << " " << i;
      EXPECT_EQ(col->compact_hash[i], seeded_hash(compact[i]));
      want_class[i] = counts.add(seeded_hash(compact[i]), compact[i]);
      if (want_class[i] == want_first.size()) want_first.push_back(i);
    }
    EXPECT_EQ(col->compact_class, want_class) << round;
    EXPECT_EQ(col->compact_class_first, want_first) << round;
    std::vector<uint64_t> want_count;
    for (const TextCounter::Entry& e : counts.entries()) want_count.push_back(e.count);
    EXPECT_EQ(col->compact_class_count, want_count) << round;
  }
}

TEST(ColumnView, ConcurrentAnalysisSharesOnlyStatics) {
  const json::Array items = testing::items_of(
      R"([{"id":1,"m":"Error one","s":0.9},{"id":2,"m":"fine","s":0.8},{"id":3,"m":"fine","s":0.7},
          {"id":4,"m":"ok","s":0.6},{"id":5,"m":"TIMEOUT","s":0.5},{"id":6,"m":"ok","s":0.4}])");
  const SmartCrusherConfig config;
  const ArrayAnalysis expected = analyze_array(config, items);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const ArrayAnalysis a = analyze_array(config, items);
        if (a.crushability->error_indices != expected.crushability->error_indices) ++mismatches;
        if (extract_query_anchors("host a.example.com id 12345").size() != 2) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(expected.crushability->error_indices, (std::vector<size_t>{0, 4}));
}

}  // namespace
}  // namespace wisp::crusher
