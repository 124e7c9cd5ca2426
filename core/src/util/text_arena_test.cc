#include "util/text_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace wisp {
namespace {

// Views handed out earlier stay valid and unchanged however many texts, short or long, are
// added after them, and after a clear the arena serves again.
TEST(TextArena, CopiesStayPutWhileMoreAreAdded) {
  TextArena arena;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> want;
    std::vector<std::string_view> got;
    for (size_t i = 0; i < 3000; ++i) {
      // Lengths from 0 past a block's quarter, so some texts get a place of their own.
      std::string text(i * 37 % 6000, static_cast<char>('a' + i % 26));
      want.push_back(text);
      got.push_back(i % 3 == 0 ? arena.keep(text) : arena.copy(text));
    }
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
    arena.clear();
  }
}

}  // namespace
}  // namespace wisp
