#include "transforms/smart_crusher/compaction/flat_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wisp::compaction::internal {
namespace {

TEST(FlatIndex, PositionsByFirstInsertionAcrossGrowth) {
  // Crosses the small scanned mode and several doublings of the hashed one.
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("key-" + std::to_string(i * 7919 % 1000));
  FlatIndex index;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto [pos, fresh] = index.insert(keys[i]);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(pos, i);
    EXPECT_EQ(index.insert(keys[i]), std::make_pair(uint64_t{i}, false));
    if (i == 3 || i == 8 || i == 9 || i == 500) {
      for (size_t k = 0; k <= i; ++k) ASSERT_EQ(index.find(keys[k]), static_cast<int64_t>(k));
    }
  }
  EXPECT_EQ(index.size(), 1000u);
  EXPECT_EQ(index.find("key-1000"), -1);
  EXPECT_EQ(index.key(17), keys[17]);
  EXPECT_EQ(FlatIndex().find(""), -1);
  FlatIndex empty_key;
  EXPECT_TRUE(empty_key.insert("").second);
  EXPECT_EQ(empty_key.find(""), 0);
}

TEST(FlatIndex, TextsDifferingInOneByteStayDistinctInBothModes) {
  // Every length up to past the multiply-hashed range, each byte changed once: the short
  // hashes read every byte, and borrowed keys compare where the caller holds them.
  std::vector<std::string> keys;
  for (size_t len = 0; len <= 72; ++len) {
    std::string base(len, 'a');
    keys.push_back(base);
    for (size_t at = 0; at < len; ++at) {
      std::string k = base;
      k[at] = 'b';
      keys.push_back(k);
    }
  }
  for (FlatIndex::Keys mode : {FlatIndex::kCopy, FlatIndex::kBorrow}) {
    SCOPED_TRACE(mode == FlatIndex::kCopy ? "copied keys" : "borrowed keys");
    FlatIndex index(mode);
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(index.insert(keys[i]), std::make_pair(uint64_t{i}, true)) << keys[i];
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(index.find(keys[i]), static_cast<int64_t>(i));
      EXPECT_EQ(index.key(i), keys[i]);
    }
    EXPECT_EQ(index.find(std::string(73, 'a')), -1);
  }
}

}  // namespace
}  // namespace wisp::compaction::internal
