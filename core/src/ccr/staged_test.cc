#include "ccr/staged.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ccr/in_memory.h"
#include "util/events.h"

namespace wisp {
namespace {

TEST(StagedCcrStoreTest, HoldsPutsBackUntilCommit) {
  auto target = std::make_shared<InMemoryCcrStore>(3, 1800, 0);
  target->put("old", "o");
  StagedCcrStore staged(target);
  EXPECT_EQ(staged.capacity(), 3u);
  staged.put("a", "1");
  staged.put("b", "2");
  staged.put("a", "1");
  EXPECT_EQ(staged.staged_keys(), 2u);
  EXPECT_EQ(target->len(), 1u);
  EXPECT_EQ(staged.get("a"), "1");
  EXPECT_EQ(staged.get("old"), "o");
  EXPECT_EQ(staged.get("c"), std::nullopt);
  for (std::string_view key : {"a", "old"}) EXPECT_TRUE(staged.contains(key)) << key;
  EXPECT_FALSE(staged.contains("c"));
  EXPECT_EQ(staged.len(), 3u);

  // Only the keys asked for reach the target; every staged put is forgotten.
  staged.commit({"b"});
  EXPECT_EQ(staged.staged_keys(), 0u);
  EXPECT_EQ(target->get("b"), "2");
  EXPECT_EQ(target->get("a"), std::nullopt);
  EXPECT_EQ(target->get("old"), "o");

  staged.put("c", "3");
  staged.discard();
  staged.commit({"c"});
  EXPECT_EQ(target->get("c"), std::nullopt);
  EXPECT_EQ(target->len(), 2u);
}

// Replayed in order into the target, so the target's own rules apply: a later put of another
// payload under the same key is a collision there, and the oldest entries make room.
TEST(StagedCcrStoreTest, CommitReplaysInOrder) {
  auto target = std::make_shared<InMemoryCcrStore>(2, 1800, 0);
  target->put("old", "o");
  StagedCcrStore staged(target);
  staged.put("k", "first");
  staged.put("k", "second");
  staged.put("n", "x");
  EXPECT_EQ(staged.get("k"), "second");
  ScopedEventCapture capture;
  staged.commit({"k", "n"});
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(target->get("k"), std::nullopt);
  EXPECT_EQ(target->get("n"), "x");
  EXPECT_EQ(target->get("old"), "o");
}

TEST(StagedCcrStoreTest, StoresWithoutABoundSayNone) {
  class Unbounded final : public CcrStore {
   public:
    void put(std::string_view, std::string) override {}
    std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
    size_t len() const override { return 0; }
  };
  EXPECT_EQ(StagedCcrStore(std::make_shared<Unbounded>()).capacity(), UINT64_MAX);
}

}  // namespace
}  // namespace wisp
