// Helpers for the smart crusher's tests: JSON fixtures from text, and checks of kept values.
#ifndef WISP_TESTING_SMART_CRUSHER_SUPPORT_H_
#define WISP_TESTING_SMART_CRUSHER_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/config.h"
#include "util/json_reader.h"
#include "util/json_value.h"

namespace wisp::testing {

inline json::Value parse_or_die(std::string_view text) {
  json::ParseResult r = json::parse(text);
  EXPECT_TRUE(r.ok) << r.error << " in " << text;
  return std::move(r.value);
}

// The elements of a JSON array text.
inline json::Array items_of(std::string_view text) {
  json::Value v = parse_or_die(text);
  if (!v.is_array()) return {};
  return std::move(v.as_array());
}

inline json::Array values_of(std::string_view text) { return items_of(text); }

// The default anchor settings with another candidate multiplier and repeat rule.
inline AnchorConfig anchor_config(uint64_t candidate_multiplier, bool skip_identical) {
  AnchorConfig config;
  config.candidate_multiplier = candidate_multiplier;
  config.skip_identical_anchors = skip_identical;
  return config;
}

inline std::vector<const json::Value*> pointers(const json::Array& values) {
  std::vector<const json::Value*> out;
  for (const json::Value& v : values) out.push_back(&v);
  return out;
}

// A JSON array of `n` similar rows (id, name, status, score): a plain table compacts them well.
inline std::string rows_text(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"name":"user )" +
           std::to_string(i) + R"(","status":"active","score":)" + std::to_string(i % 7) + "}";
  }
  return out + "]";
}

// Every kept value is an input value, and they stand in input order.
inline void expect_in_input_order(const json::Array& kept, const json::Array& items) {
  size_t next = 0;
  for (const json::Value& v : kept) {
    while (next < items.size() && !(items[next] == v)) ++next;
    ASSERT_LT(next, items.size());
    ++next;
  }
}

}  // namespace wisp::testing

#endif  // WISP_TESTING_SMART_CRUSHER_SUPPORT_H_
