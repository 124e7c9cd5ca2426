/*
 * Tests anchor extraction, the individual scanners, python_repr and item matching against expected
 * values. The last test checks the compact-text screen of AnchorMatcher against full rendering,
 * using random items and anchor sets. Extraction results are compared as ordered std::set values,
 * and scanner results as the substrings their spans cover.
 */
#include "transforms/smart_crusher/query_anchors.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "testing/smart_crusher_support.h"
#include "testing/unicode_cases.h"
#include "util/pyjson.h"

namespace wisp::crusher {
namespace {

// Copies the anchor set into a std::set so that a comparison ignores the iteration order of
// QueryAnchorSet.
std::set<std::string> anchors(std::string_view query) {
  const QueryAnchorSet a = extract_query_anchors(query);
  return std::set<std::string>(a.begin(), a.end());
}

using Texts = std::vector<std::string>;

// Turns each span back into the substring it covers, in scanner order, so that expected values can
// be written as text rather than offsets.
Texts texts(std::string_view text, const std::vector<internal::Span>& spans) {
  Texts out;
  for (const auto& s : spans) out.emplace_back(text.substr(s.offset, s.length));
  return out;
}

// Each case gives the whole expected set, lower-cased. An e-mail also yields its host
// ("example.com"), a UUID also yields its twelve-digit last group, and "404" yields nothing
// because it has fewer than four digits.
TEST(QueryAnchors, Extraction) {
  struct Case {
    const char* query;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"order 12345 from Jane@Example.COM", {"12345", "jane@example.com", "example.com"}},
      {"error 404 in 2024", {"2024"}},
      {"see e.g. config.yaml", {"config.yaml"}},
      {"i.e. nothing", {}},
      {"id 123E4567-E89B-12D3-A456-426614174000 please",
       {"123e4567-e89b-12d3-a456-426614174000", "426614174000"}},
      {"'a' and \" a \" and \"Ab \"", {"ab "}},
      {"say 'None'", {"none"}},
      {"mail first.last@mail.example.org",
       {"first.last", "first.last@mail.example.org", "mail.example.org"}},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4 digits",
       {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4"}},  // Nd digits
      {"x12345 and 12345y and 1234_5", {}},    // no word boundary around the digits
      {"'\xc3\x89T\xc3\x89'", {"\xc3\xa9t\xc3\xa9"}},
  };
  // Streaming the query names the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(anchors(c.query), c.expected) << c.query;
}

TEST(QueryAnchors, Scanners) {
  using internal::scan_emails;
  using internal::scan_hostnames;
  using internal::scan_quoted;
  struct Case {
    const char* text;
    Texts hosts;
    Texts emails;
    Texts quoted;
  };
  const Case cases[] = {
      // The second label backs off to the last word boundary when the text goes on in a word.
      {"a.b-c_d", {"a.b-"}, {}, {}},
      {"host.example.com.", {"host.example.com"}, {}, {}},
      {"a.bc.de9", {"a.bc"}, {}, {}},  // ".de" is not followed by a boundary
      {"x-y.z-w", {"x-y.z-w"}, {}, {}},
      {"-a.b", {"a.b"}, {}, {}},
      {"a..b", {}, {}, {}},
      {"u@d.com|x", {"d.com"}, {"u@d.com|x"}, {}},  // "|" belongs to the last class
      {"u@d.co|", {"d.co"}, {"u@d.co"}, {}},
      {".u@d.com", {"d.com"}, {"u@d.com"}, {}},  // no word boundary before the dot
      {"x.u@d.com", {"x.u", "d.com"}, {"x.u@d.com"}, {}},
      {"u@a.b.cd_", {"a.b"}, {}, {}},
      {"'it\"s' \"ok'", {}, {}, {"it", " "}},
      {"\"\"", {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(c.text, scan_hostnames(c.text)), c.hosts) << c.text;
    EXPECT_EQ(texts(c.text, scan_emails(c.text)), c.emails) << c.text;
    EXPECT_EQ(texts(c.text, scan_quoted(c.text)), c.quoted) << c.text;
  }
  // A quoted run of 50 characters comes back whole. In q2 the first quote holds 51 characters and
  // is not matched, so the next match is the space between the first closing quote and the next
  // opening one.
  const std::string fifty(50, 'x');
  const std::string q1 = "'" + fifty + "'";
  EXPECT_EQ(texts(q1, scan_quoted(q1)), Texts{fifty});
  const std::string q2 = "'" + fifty + "x' 'y1'";  // 51 characters: the space between wins
  EXPECT_EQ(texts(q2, scan_quoted(q2)), Texts{" "});
}

// Numbers keep their stored text ("1.50" is not shortened to "1.5"). Strings are quoted without
// escaping, so an inner quote and a newline appear as they are.
TEST(QueryAnchors, PythonRepr) {
  const json::Value v = testing::parse_or_die(
      R"({"id": 7, "items": ["X", null, true], "n": 1.50, "e": {}, "a": []})");
  std::string out;
  python_repr(v, out);
  EXPECT_EQ(out, "{'id': 7, 'items': ['X', None, True], 'n': 1.50, 'e': {}, 'a': []}");
  out.clear();
  python_repr(json::Value::string("it's\nfine"), out);
  EXPECT_EQ(out, "'it's\nfine'");
}

// Matching is a plain substring test on the lower-cased rendering. The anchor "none" hits the
// rendering of null, "2024" hits inside "120245", and UUIDs match whatever the case on either
// side.
TEST(QueryAnchors, ItemMatches) {
  const json::Value with_null = testing::parse_or_die(R"({"id": 7, "items": ["X", null, true]})");
  const json::Value plain = testing::parse_or_die(R"({"id": 7})");
  EXPECT_FALSE(item_matches_anchor(with_null, QueryAnchorSet{}));
  const QueryAnchorSet none = extract_query_anchors("'None'");
  EXPECT_TRUE(item_matches_anchor(with_null, none));
  EXPECT_FALSE(item_matches_anchor(plain, none));
  const QueryAnchorSet year = extract_query_anchors("in 2024");
  EXPECT_TRUE(item_matches_anchor(testing::parse_or_die(R"({"n": 120245})"), year));
  const QueryAnchorSet uuid = extract_query_anchors("123E4567-E89B-12D3-A456-426614174000");
  EXPECT_TRUE(item_matches_anchor(
      testing::parse_or_die(R"({"u": "123E4567-e89b-12d3-A456-426614174000"})"), uuid));
  EXPECT_TRUE(item_matches_anchor(
      testing::parse_or_die(R"(["123e4567-e89b-12d3-a456-426614174000"])"), uuid));
}

// The compact-text screen of the matcher rests on two facts: only the Kelvin sign and capital
// I with dot lower-case into ASCII, and an item whose compact text holds no anchor's longest
// letter-and-digit run cannot match. Random items and anchor sets, matched with and without
// the screen, must agree.
TEST(QueryAnchors, CompactTextScreenAgreesWithRendering) {
  // The screen is only valid while exactly these two characters lower-case into ASCII. If this
  // list changes, the screen's assumption no longer holds.
  EXPECT_EQ(testing::chars_lowering_into_ascii(),
            (std::vector<std::string>{"\xC4\xB0", "\xE2\x84\xAA"}));

  // A fixed seed makes any failing round reproducible.
  std::mt19937 rng(23);
  // The values cover null (rendered "None"), escaped quotes and newlines, escaped characters that
  // lower-case into ASCII, and a single quote inside a string.
  const std::vector<std::string> values = {
      "null",         "true",           "false",          "12345",        "1.50",
      R"("Web-08.Example.COM")", R"("say \"hi\"\nthere")", R"("\u212aelvin")", R"("\u0130stanbul")",
      R"("caf\u00e9 12345x")", R"(["none", null])", R"({"Key": "Value", "n": [1, 2]})", R"("a'b")"};
  // Some anchors span rendering punctuation such as "': '" or an embedded newline. The anchor "'"
  // has no letter-and-digit run, and the screen has to cope with that.
  const std::vector<std::string> anchors = {
      "12345", "web-08.example.com", "kelvin", "i̇stanbul", "none", "no", "true",
      "\"hi\"", "hi\"\nthere", "key': 'value", "café", "'", "1.50", "a'b", "value"};
  // Each round builds an object with zero to three members. Keys are written from "k" plus the
  // highest index down.
  for (int round = 0; round < 400; ++round) {
    std::string text = "{";
    for (size_t m = rng() % 4; m > 0; --m) {
      if (text.size() > 1) text += ",";
      text += "\"k" + std::to_string(m) + "\":" + values[rng() % values.size()];
    }
    const json::Value item = testing::parse_or_die(text + "}");
    QueryAnchorSet set;
    // One to three draws are made, and duplicate draws collapse in the set.
    for (size_t a = 1 + rng() % 3; a > 0; --a) set.insert(anchors[rng() % anchors.size()]);
    const AnchorMatcher matcher(set);
    std::string scratch;
    const std::string compact = compact_json(item);
    // The same scratch buffer serves both calls, which also checks that reuse leaves no state
    // behind.
    EXPECT_EQ(matcher.matches(item, scratch, compact), matcher.matches(item, scratch))
        << text << " round " << round;
  }
}

}  // namespace
}  // namespace wisp::crusher
