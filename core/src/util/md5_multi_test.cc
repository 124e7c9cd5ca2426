#include "util/md5_multi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "util/cpu.h"
#include "util/digest.h"

namespace wisp {
namespace {

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void expect_like_one_shot(const std::vector<std::string>& texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<std::array<uint8_t, 16>> out(texts.size());
  md5_digests(views, out);
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(out[i], md5_digest(texts[i])) << "message " << i << " of " << texts.size()
                                            << ", length " << texts[i].size();
  }
}

// Every cpu level: the one-shot path, 8 lanes and (where the processor has it) 16 lanes.
class Md5DigestsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { cap_cpu_features_for_testing(GetParam()); }
  void TearDown() override { cap_cpu_features_for_testing(3); }
};

TEST_P(Md5DigestsTest, EveryLengthInMixedBatches) {
  std::mt19937 rng(7);
  // Lengths 0..300 cover every padding case (tail of 0..63 bytes, one or two padded blocks)
  // in ascending, then shuffled order so lanes finish at different blocks.
  std::vector<std::string> texts;
  for (size_t n = 0; n <= 300; ++n) texts.push_back(random_bytes(rng, n));
  expect_like_one_shot(texts);
  std::shuffle(texts.begin(), texts.end(), rng);
  expect_like_one_shot(texts);
  // Long ones (some taken by lanes, some past the lane limit) among short and empty ones.
  std::vector<std::string> mixed;
  for (size_t n : {0, 4095, 4096, 4097, 5000, 1 << 20, 64 * 50 + 55, 64 * 50 + 56}) {
    for (int k = 0; k < 3; ++k) mixed.push_back(random_bytes(rng, rng() % 100));
    mixed.push_back(random_bytes(rng, n));
  }
  expect_like_one_shot(mixed);
}

TEST_P(Md5DigestsTest, SmallBatches) {
  std::mt19937 rng(11);
  for (size_t count = 0; count <= 17; ++count) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(random_bytes(rng, rng() % 200));
    expect_like_one_shot(texts);
  }
  expect_like_one_shot({"", "", ""});
  // One huge message, then a lane-sized one that outlives every other lane.
  std::vector<std::string> texts = {random_bytes(rng, 3 << 20), "abc", random_bytes(rng, 4000)};
  for (int i = 0; i < 20; ++i) texts.push_back(random_bytes(rng, 10));
  expect_like_one_shot(texts);
}

TEST_P(Md5DigestsTest, KnownDigest) {
  std::vector<std::string_view> views = {"", "abc"};
  std::vector<std::array<uint8_t, 16>> out(2);
  md5_digests(views, out);
  std::string hex;
  append_hex(hex, out[0].data(), 16);
  append_hex(hex, out[1].data(), 16);
  EXPECT_EQ(hex, "d41d8cd98f00b204e9800998ecf8427e900150983cd24fb0d6963f7d28e17f72");
}

INSTANTIATE_TEST_SUITE_P(CpuLevels, Md5DigestsTest, ::testing::Values(0, 2, 3));

}  // namespace
}  // namespace wisp
