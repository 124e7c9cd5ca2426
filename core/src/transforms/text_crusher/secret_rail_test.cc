#include "transforms/text_crusher/secret_rail.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wisp::text {
namespace {

std::string rep(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Distinct characters from `alphabet`, cycled: high entropy without randomness.
std::string spread(std::string_view alphabet, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[(i * 7) % alphabet.size()];
  return out;
}

constexpr std::string_view kUpperDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The credential prefixes whose marked byte may_hold_secret flags, with that byte's place.
constexpr size_t kNone = SIZE_MAX;
const std::vector<std::pair<std::string_view, size_t>> kMarkedPrefixes = {
    {"-----BEGIN ", 0}, {"sk-", 2},  {"AKIA", 1}, {"eyJ", 2},  {"ghp_", 3},
    {"gho_", 3},        {"ghu_", 3}, {"ghs_", 3}, {"ghr_", 3}, {"github_pat_", 6}};

struct Case {
  const char* name;
  std::string text;
  bool want;
};

TEST(LooksLikeSecret, Table) {
  const std::string key16 = spread(kUpperDigits, 16);
  const std::string word20 = rep("aB3_", 5);
  const std::string jwt_part = "abcdefgh";
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"plain prose", "The quick brown fox jumps over the lazy dog.", false},
      {"pem opening line", "-----BEGIN CERTIFICATE-----", true},
      {"pem marker alone", "x -----BEGIN y", true},
      {"pem without space", "-----BEGINRSA", false},
      {"four dashes", "----BEGIN x", false},
      {"pem marker ending the text", "x -----BEGIN ", true},
      {"pem marker cut at the end", "x -----BEGIN", false},

      {"access key id", "AKIA" + key16, true},
      {"access key id with more", "key=AKIA" + key16 + "XYZ", true},
      {"access key 15 then lower case", "AKIA" + key16.substr(0, 15) + "a", false},
      {"access key too short", "AKIA" + key16.substr(0, 15), false},
      {"access key after letter", "xAKIA" + key16, false},
      {"access key after digit", "1AKIA" + key16, false},
      {"access key after underscore", "_AKIA" + key16, true},
      {"access key after space", "id AKIA" + key16, true},
      {"second occurrence counts", "xAKIA" + key16 + " AKIA" + key16, true},

      {"token 20", "ghp_" + word20, true},
      {"token 19", "ghp_" + word20.substr(0, 19), false},
      {"oauth token", "gho_" + word20, true},
      {"user token", "ghu_" + word20, true},
      {"server token", "ghs_" + word20, true},
      {"refresh token", "ghr_" + word20, true},
      {"fine-grained token", "github_pat_" + word20, true},
      {"fine-grained 19", "github_pat_" + word20.substr(0, 19), false},
      {"token after letter", "aghp_" + word20, false},
      {"token after hyphen", "-ghp_" + word20, true},
      {"token with hyphen breaks run", "ghp_abcdefghij-klmnopqrst", false},
      {"token after a short one", "ghp_x gh_ ghp_" + word20, true},
      {"underscore before any gh", "_p_" + word20, false},
      {"fine-grained after a bound one", "xgithub_pat_" + word20 + " github_pat_" + word20, true},

      {"api key", "key sk-" + rep("a-_1", 5), true},
      {"api key 19", "sk-" + rep("a", 19), false},
      {"api key inside word", "task-" + rep("abcd", 5), false},
      {"api key after dot", "x.sk-" + rep("abcd", 5), true},

      {"jwt", "eyJ" + jwt_part.substr(0, 5) + "." + jwt_part + "." + jwt_part, true},
      {"jwt with trailer", "Bearer eyJhbGciOi.abcdefgh.abcdefgh!", true},
      {"jwt short middle", "eyJhbGciOi.abcdefg.abcdefgh", false},
      {"jwt short first", "eyJabcd.abcdefgh.abcdefgh", false},
      {"jwt short last", "eyJhbGciOi.abcdefgh.abcdefg", false},
      {"jwt after letter", "xeyJhbGciOi.abcdefgh.abcdefgh", false},
      {"jwt after a short one", "eyJab.x eyJhbGciOi.abcdefgh.abcdefgh", true},
      {"jwt repeated prefix", "eyJeyJeyJe.abcdefgh.abcdefgh", true},
      {"other dotted token", "abcdefghij.abcdefgh.abcdefgh", false},
      {"jwt after underscore", "xeyJ_eyJabcdef.abcdefgh.abcdefgh", true},
      {"jwt occurrence inside a failed run", "eyJ_eyJab.abcdefg.abcdefgh", false},

      {"random base64 40", spread(kBase64, 40), true},
      {"low entropy base64 40", rep("aB1", 14), false},
      {"base64 39", spread(kBase64, 39), false},
      {"base64 without digit", spread("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 60),
       false},
      {"md5 hex digest", "9e107d9d372bb6826bd81d3542a419d6", true},
      {"hex 31", "9e107d9d372bb6826bd81d3542a419d", false},
      {"hex digits only", rep("0123456789", 4), false},
      {"hex letters only", rep("abcdef", 6), false},
      {"low entropy hex", rep("a1", 20), false},
      {"hex inside a longer run", "zz" + std::string("9e107d9d372bb6826bd81d3542a419d6") + "zz",
       true},
      {"long ordinary word", rep("supercalifragilistic", 10), false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_secret(c.text), c.want) << c.name;
}

// A long hex run is found wherever it starts and ends: after words of every length, touching
// either end of the text, next to runs of its own class that are one short, and between any
// two bytes that end a base64 run.
TEST(LooksLikeSecret, LongRunsAtEveryOffset) {
  const std::string hex32 = rep("0123456789abcdef", 2);
  std::vector<std::string> seps;
  for (int b = 0; b < 256; ++b) {
    const bool base64 = std::isalnum(b) || std::string_view("_-+/=").find(static_cast<char>(b)) !=
                                               std::string_view::npos;
    if (!base64) seps.push_back(std::string(1, static_cast<char>(b)));
  }
  for (size_t lead = 0; lead < 70; ++lead) {
    const std::string words = rep("w", lead);
    for (const std::string& sep : seps) {
      EXPECT_TRUE(looks_like_secret(words + sep + hex32)) << lead;
      EXPECT_TRUE(looks_like_secret(words + sep + hex32 + sep + words)) << lead;
      EXPECT_FALSE(looks_like_secret(words + sep + hex32.substr(0, 31) + sep + words)) << lead;
    }
    // Glued to the words, the run is one longer run of the same class.
    EXPECT_EQ(looks_like_secret(words + hex32), true) << lead;
  }
  EXPECT_TRUE(looks_like_secret(hex32));
  EXPECT_FALSE(looks_like_secret(hex32.substr(0, 31)));
  EXPECT_FALSE(looks_like_secret(hex32.substr(0, 31) + " " + hex32.substr(0, 31)));
}

// The whole-text screen never rules out a segment that the tests would find a secret in: over
// texts of secrets, near misses and prose, cut by the segmenter, into spans that touch (cutting
// secrets anywhere), and into spans that overlap.
TEST(MayHoldSecret, NeverRulesOutASecret) {
  const std::vector<std::string> atoms = {
      " ", " ", "\n\n", ". ", "word", "Key", "x", "AKIA" + spread(kUpperDigits, 16),
      "ghp_" + rep("aB3_", 5), "sk-" + rep("a1-", 7), "eyJhbGciOi.eyJzdWIiOi.SflaxwRJSM",
      "-----BEGIN ", spread("0123456789abcdef", 32), spread(kBase64, 40), rep("ab", 20),
      "github_pat_" + rep("x1", 10), "\xC3\xA9"};
  std::mt19937 rng(3);
  size_t secrets = 0;
  for (int round = 0; round < 500; ++round) {
    std::string text;
    const size_t count = 1 + rng() % 30;
    for (size_t i = 0; i < count; ++i) text += atoms[rng() % atoms.size()];
    std::vector<Segment> cut = segment_text(text);
    std::set<size_t> points;
    for (size_t i = 0; i < 10; ++i) points.insert(rng() % (text.size() + 1));
    std::vector<Segment> touching;
    for (auto it = points.begin(); it != points.end() && std::next(it) != points.end(); ++it) {
      touching.push_back(Segment{*it, *std::next(it)});
    }
    std::vector<Segment> loose;
    for (uint64_t i = 0; i < 4; ++i) {
      const size_t a = rng() % text.size();
      loose.push_back(Segment{a, a + 1 + rng() % (text.size() - a)});
    }
    for (const std::vector<Segment>* segments : {&cut, &touching, &loose}) {
      const std::vector<bool> may = may_hold_secret(text, *segments);
      ASSERT_EQ(may.size(), segments->size());
      for (size_t i = 0; i < may.size(); ++i) {
        const Segment& s = (*segments)[i];
        const bool secret = looks_like_secret(std::string_view(text).substr(s.start, s.end - s.start));
        secrets += secret;
        if (secret) EXPECT_TRUE(may[i]) << text << " [" << s.start << ", " << s.end << ")";
      }
    }
  }
  EXPECT_GT(secrets, 500u);
  // Runs of exactly the least length, wherever the scan meets them.
  for (const std::string& text : {spread("0123456789abcdef", 32),
                                  "ab " + spread("0123456789abcdef", 32),
                                  rep("w", 40) + " " + spread("0123456789abcdef", 32) + " w"}) {
    const std::vector<Segment> whole = {Segment{0, text.size()}};
    EXPECT_EQ(may_hold_secret(text, whole), std::vector<bool>{true}) << text;
  }
  // Plain prose is ruled out.
  const std::string prose = "The quick brown fox. It jumps over the lazy dog.";
  const std::vector<Segment> two = segment_text(prose);
  EXPECT_EQ(may_hold_secret(prose, two), std::vector<bool>(two.size(), false));
}

// Each credential prefix flags exactly the segment of its marked byte, wherever it lies in the
// text; the prefix bytes alone, or in prefixes that none of the tests reads, flag nothing.
TEST(MayHoldSecret, PrefixesAtEveryPosition) {
  std::vector<std::pair<std::string_view, size_t>> cases = kMarkedPrefixes;
  for (const std::string_view other : {"-", "K", "_", "J", "----BEGIN ", "s-", "AKJA", "ghx_",
                                       "eyj", "github-pat_", "k", "."}) {
    cases.emplace_back(other, kNone);
  }
  for (const auto& [prefix, marked] : cases) {
    for (size_t pos = 0; pos + prefix.size() <= 41; ++pos) {
      std::string text(41, ' ');
      text.replace(pos, prefix.size(), std::string(prefix));
      std::vector<Segment> bytes;
      for (uint64_t i = 0; i < text.size(); ++i) bytes.push_back(Segment{i, i + 1});
      std::vector<bool> want(text.size(), false);
      if (marked != kNone) want[pos + marked] = true;
      EXPECT_EQ(may_hold_secret(text, bytes), want) << prefix << " " << pos;
    }
  }
}

// A run of base64 characters flags exactly the segments it meets once it is 32 long, wherever
// it starts and ends: across the 64-byte windows of the scan and at either end of the text.
TEST(MayHoldSecret, Base64RunsOfEveryLengthAndPlace) {
  for (const size_t before : {0, 1, 17, 31, 32, 33, 63, 64, 65, 70}) {
    for (const size_t length : {31, 32, 33, 63, 64, 65, 96, 128, 129}) {
      for (const size_t after : {0, 1, 40}) {
        const std::string text = std::string(before, ' ') + spread("abcdefgh0123456789+/=", length) +
                                 std::string(after, '.');
        std::vector<Segment> bytes;
        for (uint64_t i = 0; i < text.size(); ++i) bytes.push_back(Segment{i, i + 1});
        std::vector<bool> want(text.size(), false);
        for (size_t i = before; i < before + length && length >= 32; ++i) want[i] = true;
        EXPECT_EQ(may_hold_secret(text, bytes), want) << before << " " << length << " " << after;
      }
    }
  }
}

// Over random texts of prefixes, prefix bytes, base64 runs and other bytes, cut into single
// bytes: each byte is flagged exactly when it is the marked byte of a credential prefix or lies
// in a run of 32 base64 characters.
TEST(MayHoldSecret, MatchesAPlainReadingOfEachByte) {
  const std::string_view base64 = "abcXYZ019+/=-_KJ";
  const std::vector<std::string> atoms = {" ",          ".",          "\xC3\xA9", "-",
                                          "K",          "_",          "J",        "k",
                                          "ab",         "0123456789", "sk-",      "AKIA",
                                          "eyJ",        "ghp_",       "ghr_",     "github_pat_",
                                          "-----BEGIN ", "abcdefghijklmnopqrstuvwxyz012345"};
  auto is_base64 = [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("+/=-_").find(c) !=
                                                               std::string_view::npos;
  };
  std::mt19937 rng(21);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t count = 1 + rng() % 40;
    for (size_t i = 0; i < count; ++i) {
      text += rng() % 5 == 0 ? std::string(1, base64[rng() % base64.size()])
                             : atoms[rng() % atoms.size()];
    }
    std::vector<bool> want(text.size(), false);
    for (size_t i = 0; i < text.size();) {
      size_t j = i;
      while (j < text.size() && is_base64(text[j])) ++j;
      for (size_t k = i; k < j && j - i >= 32; ++k) want[k] = true;
      i = j == i ? i + 1 : j;
    }
    for (size_t i = 0; i < text.size(); ++i) {
      for (const auto& [prefix, marked] : kMarkedPrefixes) {
        if (std::string_view(text).substr(i).starts_with(prefix)) want[i + marked] = true;
      }
    }
    std::vector<Segment> bytes;
    for (uint64_t i = 0; i < text.size(); ++i) bytes.push_back(Segment{i, i + 1});
    EXPECT_EQ(may_hold_secret(text, bytes), want) << text;
  }
}

TEST(ByteEntropy, Values) {
  EXPECT_EQ(internal::byte_entropy(""), 0.0);
  EXPECT_EQ(internal::byte_entropy("aaaa"), 0.0);
  EXPECT_EQ(internal::byte_entropy("abab"), 1.0);
  EXPECT_EQ(internal::byte_entropy(spread(kBase64, 64)), 6.0);
  // Summed in ascending byte order from 0.
  const std::string s = "aab";
  const double want = 0.0 + -(2.0 / 3) * std::log2(2.0 / 3) + -(1.0 / 3) * std::log2(1.0 / 3);
  EXPECT_EQ(internal::byte_entropy(s), want);
}

TEST(LooksLikeSecret, RandomBase64IsAlmostAlwaysSecret) {
  std::mt19937 rng(3);
  int hits = 0;
  for (int i = 0; i < 200; ++i) {
    std::string s;
    for (int k = 0; k < 40; ++k) s += kBase64[rng() % kBase64.size()];
    hits += looks_like_secret(s) ? 1 : 0;
  }
  EXPECT_GE(hits, 190);
}

// One pass per test whatever the shape: repeated prefixes and long runs stay linear.
TEST(LooksLikeSecret, HostileInputs) {
  EXPECT_FALSE(looks_like_secret(rep("eyJ", 300000)));
  EXPECT_FALSE(looks_like_secret(rep("eyJ-", 300000)));
  EXPECT_TRUE(looks_like_secret(rep("AKIA", 300000)));
  EXPECT_FALSE(looks_like_secret(rep("xAKIA", 300000)));
  EXPECT_FALSE(looks_like_secret(rep(" sk-!", 300000)));
  EXPECT_FALSE(looks_like_secret(rep(" ghp_!", 300000)));
  EXPECT_FALSE(looks_like_secret(rep("aB1", 400000)));
  EXPECT_FALSE(looks_like_secret(rep("a1", 600000)));
  EXPECT_FALSE(looks_like_secret(std::string(1 << 20, '.')));
}

}  // namespace
}  // namespace wisp::text
