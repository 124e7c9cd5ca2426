// Helpers for the smart crusher's tests: JSON fixtures from text.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_TEST_SUPPORT_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

inline std::vector<json::Value> values_of(std::string_view text) { return items_of(text); }

inline std::vector<const json::Value*> pointers(const std::vector<json::Value>& values) {
  std::vector<const json::Value*> out;
  for (const json::Value& v : values) out.push_back(&v);
  return out;
}

}  // namespace wisp::testing

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_TEST_SUPPORT_H_
