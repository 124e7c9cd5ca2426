#include "util/json_string_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace wisp {
namespace {

template <bool kStopNonAscii, bool kStopDel>
size_t first_stop(const std::string& s) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\' || (kStopNonAscii && c >= 0x80) ||
        (kStopDel && c == 0x7F)) {
      break;
    }
  }
  return i;
}

// Every byte value at every position of every short length, with plain bytes around it (and
// a second stop byte after it, so that only the first one counts).
TEST(JsonStringScanTest, FindStopShortFindsTheFirstStopByte) {
  for (size_t n = 0; n < 8; ++n) {
    for (size_t pos = 0; pos < n; ++pos) {
      for (int c = 0; c < 256; ++c) {
        for (bool second : {false, true}) {
          std::string s(n, 'a');
          s[pos] = static_cast<char>(c);
          if (second && pos + 1 < n) s[n - 1] = '"';
          const char* b = s.data();
          ASSERT_EQ((json_scan::find_stop_short<true, true>(b, b + n) - b),
                    (first_stop<true, true>(s)))
              << n << " " << pos << " " << c;
          ASSERT_EQ((json_scan::find_stop_short<false, false>(b, b + n) - b),
                    (first_stop<false, false>(s)))
              << n << " " << pos << " " << c;
        }
      }
    }
    const std::string plain(n, 'z');
    const char* end = json_scan::find_stop_short<true, true>(plain.data(), plain.data() + n);
    EXPECT_EQ(end, plain.data() + n);
  }
}

#if defined(__SSE2__)
// Every byte value at every position of a block: the mask flags exactly the stop bytes.
template <bool kStopNonAscii, bool kStopDel>
void expect_stop_bits16_exact() {
  for (size_t pos = 0; pos < 16; ++pos) {
    for (int c = 0; c < 256; ++c) {
      std::string s(16, 'a');
      s[pos] = static_cast<char>(c);
      s[(pos + 5) % 16] = static_cast<char>(c ^ 0x80);  // the other half's twin as well
      unsigned want = 0;
      for (size_t i = 0; i < 16; ++i) {
        if (first_stop<kStopNonAscii, kStopDel>(s.substr(i, 1)) == 0) want |= 1u << i;
      }
      ASSERT_EQ((json_scan::stop_bits16<kStopNonAscii, kStopDel>(s.data())), want)
          << kStopNonAscii << kStopDel << " " << pos << " " << c;
    }
  }
}

TEST(JsonStringScanTest, StopBits16FlagsExactlyTheStopBytes) {
  expect_stop_bits16_exact<false, false>();
  expect_stop_bits16_exact<true, false>();
  expect_stop_bits16_exact<false, true>();
  expect_stop_bits16_exact<true, true>();
}
#endif

}  // namespace
}  // namespace wisp
