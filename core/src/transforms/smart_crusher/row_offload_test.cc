/*
 * Checks row offload against an in-memory store. The fixed payload and key come from the Python
 * oracle described below. The tests cover the three modes, the no-drop cases, marker objects,
 * payloads joined from texts, and the bookkeeping of references.
 */
#include "transforms/smart_crusher/row_offload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ccr/in_memory.h"
#include "testing/smart_crusher_support.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

using wisp::testing::items_of;

// Oracle: Python's json.dumps(items, separators=(",", ":"), ensure_ascii=False) and the first
// 24 hex digits of hashlib.sha256 over its UTF-8 bytes.
constexpr std::string_view kTenPayload =
    R"([{"i":0,"name":"é0"},{"i":1,"name":"é1"},{"i":2,"name":"é2"},{"i":3,"name":"é3"},)"
    R"({"i":4,"name":"é4"},{"i":5,"name":"é5"},{"i":6,"name":"é6"},{"i":7,"name":"é7"},)"
    R"({"i":8,"name":"é8"},{"i":9,"name":"é9"}])";
// This is the expected key for kTenPayload, as produced by the oracle.
constexpr std::string_view kTenKey = "c730142521565cb49080e46b";

// Each call creates a new store, so len() counts only the puts made in the test that uses it.
std::shared_ptr<InMemoryCcrStore> new_store() { return in_memory_store_new(1000, 1800, 0); }

// Seven of the ten rows are dropped, yet all ten are stored. The marker carries the dropped count,
// not the kept count.
TEST(RowOffload, PutWritesWholeOriginalUnderMarkerKey) {
  json::Array items = items_of(kTenPayload);
  auto store = new_store();
  std::optional<RowOffload> off = offload_rows(store.get(), items, 7, RowOffloadMode::kPut);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->key, kTenKey);
  EXPECT_EQ(off->marker, "<<ccr:c730142521565cb49080e46b 7_rows_offloaded>>");
  EXPECT_TRUE(off->pending_puts.empty());
  EXPECT_EQ(store->get(kTenKey), std::string(kTenPayload));

  // Same elements, same key, whatever the mode; only Put and a flushed Defer write.
  auto other = new_store();
  for (RowOffloadMode mode : {RowOffloadMode::kDefer, RowOffloadMode::kKeyOnly}) {
    SCOPED_TRACE(mode == RowOffloadMode::kDefer ? "defer" : "key only");
    std::optional<RowOffload> again = offload_rows(other.get(), items, 7, mode);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key, off->key);
    EXPECT_EQ(again->marker, off->marker);
    EXPECT_EQ(other->len(), 0u);
  }
}

TEST(RowOffload, DeferQueuesUntilFlush) {
  json::Array items = items_of(kTenPayload);
  auto store = new_store();
  std::optional<RowOffload> off = offload_rows(store.get(), items, 3, RowOffloadMode::kDefer);
  ASSERT_TRUE(off);
  ASSERT_EQ(off->pending_puts.size(), 1u);
  EXPECT_EQ(off->pending_puts[0].key, kTenKey);
  EXPECT_EQ(off->pending_puts[0].payload, kTenPayload);
  EXPECT_EQ(store->len(), 0u);

  // The copy is flushed without a store and discarded, while the original queue is still available
  // for the real flush below.
  std::vector<PendingPut> queue = off->pending_puts;
  flush_pending_ccr(nullptr, queue);  // no store: discarded
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(store->len(), 0u);

  flush_pending_ccr(store.get(), off->pending_puts);
  EXPECT_TRUE(off->pending_puts.empty());
  EXPECT_EQ(store->get(kTenKey), std::string(kTenPayload));

  // KeyOnly and a missing store never queue.
  EXPECT_TRUE(offload_rows(store.get(), items, 3, RowOffloadMode::kKeyOnly)->pending_puts.empty());
  EXPECT_TRUE(offload_rows(nullptr, items, 3, RowOffloadMode::kDefer)->pending_puts.empty());
}

TEST(RowOffload, NothingDroppedNothingDone) {
  json::Array items = items_of(kTenPayload);
  auto store = new_store();
  for (RowOffloadMode mode :
       {RowOffloadMode::kPut, RowOffloadMode::kDefer, RowOffloadMode::kKeyOnly}) {
    EXPECT_FALSE(offload_rows(store.get(), items, 0, mode));
  }
  std::vector<DroppedRef> refs;
  // A kept count equal to the size, and one above it, both mean nothing was dropped. The second
  // case checks that the subtraction does not wrap.
  EXPECT_FALSE(offload_and_mark(store.get(), items, 10, refs));
  EXPECT_FALSE(offload_and_mark(store.get(), items, 11, refs));  // kept more than given
  EXPECT_TRUE(refs.empty());
  EXPECT_EQ(store->len(), 0u);
}

TEST(RowOffload, OffloadAndMarkAppendsRefAndMarkerObject) {
  json::Array items = items_of(kTenPayload);
  auto store = new_store();
  // The existing opaque reference must stay first, with the row drop appended after it.
  std::vector<DroppedRef> refs = {DroppedRef::opaque("k0", "html", 9)};
  std::optional<json::Value> marker = offload_and_mark(store.get(), items, 3, refs);
  ASSERT_TRUE(marker);
  EXPECT_EQ(compact_json(*marker),
            R"({"_ccr_dropped":"<<ccr:c730142521565cb49080e46b 7_rows_offloaded>>"})");
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[1], DroppedRef::row_drop(std::string(kTenKey)));
  EXPECT_EQ(store->get(kTenKey), std::string(kTenPayload));
}

TEST(RowOffload, PayloadFromItemTextsEqualsWrittenPayload) {
  // The cases include a number with a trailing zero ("1.50") and a nested empty array. For each,
  // the payload joined from per-element texts must be byte-identical to the one written from the
  // elements.
  for (std::string_view text :
       {kTenPayload, std::string_view(R"([1,"a",{"b":[null,1.50]}])"), std::string_view("[[]]")}) {
    json::Array items = items_of(text);
    std::vector<std::string> texts;
    for (const json::Value& v : items) texts.push_back(compact_json(v));
    auto a = new_store();
    auto b = new_store();
    std::optional<RowOffload> x = offload_rows(a.get(), items, 1, RowOffloadMode::kPut);
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::optional<RowOffload> y = offload_rows_from_texts(b.get(), views, 1, RowOffloadMode::kPut);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->marker, y->marker);
    EXPECT_EQ(a->get(x->key), b->get(y->key));
    EXPECT_EQ(a->get(x->key), std::string(text));
  }
}

TEST(RowOffload, CcrHashesKeepsRowDropsInOrder) {
  std::vector<DroppedRef> refs = {DroppedRef::opaque("o1", "base64", 300),
                                  DroppedRef::row_drop("r1"), DroppedRef::row_drop("r2")};
  EXPECT_EQ(ccr_hashes(refs), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(ccr_hashes({}).empty());
}

TEST(RowOffload, RefsHeldOnlyWhileTheStoreKeepsEveryPayload) {
  // A store holding two entries makes the third put evict the oldest one, "a".
  auto store = in_memory_store_new(2, 1800, 0);
  store->put("a", "1");
  store->put("b", "2");
  // The opaque reference counts too: refs_held checks every hash, not only row drops.
  const std::vector<DroppedRef> refs = {DroppedRef::row_drop("a"),
                                        DroppedRef::opaque("b", "string", 1)};
  EXPECT_TRUE(refs_held(store.get(), refs));
  store->put("c", "3");  // evicts a
  EXPECT_FALSE(refs_held(store.get(), refs));
  EXPECT_TRUE(refs_held(store.get(), std::span(refs).subspan(1)));
  EXPECT_TRUE(refs_held(nullptr, refs));
  // An empty reference list is held trivially.
  EXPECT_TRUE(refs_held(store.get(), {}));
}

}  // namespace
}  // namespace wisp::crusher
