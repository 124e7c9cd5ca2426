/*
 * Checks both decimal functions against a table from zero up to UINT64_MAX, the 20-digit maximum,
 * and checks that appending keeps the text already in the string.
 */
#include "util/decimal_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace wisp {
namespace {

TEST(DecimalTextTest, Table) {
  const struct {
    uint64_t v;
    const char* text;
  } cases[] = {
      {0, "0"}, {7, "7"}, {10, "10"}, {1000000, "1000000"}, {UINT64_MAX, "18446744073709551615"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimal_text(c.v), c.text);
    std::string out = "n=";
    append_decimal(out, c.v);
    EXPECT_EQ(out, std::string("n=") + c.text);
  }
}

}  // namespace
}  // namespace wisp
