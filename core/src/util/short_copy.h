// Short copies without a library call.
//
// Table cells, keys and written JSON runs are mostly a few bytes to a few dozen, where a call
// to memcpy costs more than the copy. Pure function: thread-safe; never fails.
#pragma once

#include <cstddef>
#include <cstring>

namespace wisp {

// Copies n bytes from `from` to `to` (the ranges must not overlap). Up to 64 bytes: two
// fixed-size moves that overlap in the middle (three single bytes under 4), reading and
// writing only [0, n); longer texts by memcpy. A reader of what was just written can read
// it back in the same pieces (8 or 4 bytes from each end up to 16 bytes) and have each read
// served whole from one pending store.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, size_t n) {
  auto move_pair = [&]<size_t W>() {
    char head[W], tail[W];
    std::memcpy(head, from, W);
    std::memcpy(tail, from + n - W, W);
    std::memcpy(to, head, W);
    std::memcpy(to + n - W, tail, W);
  };
  if (n > 16) {
    if (n > 64) {
      std::memcpy(to, from, n);
    } else if (n >= 32) {
      move_pair.template operator()<32>();
    } else {
      move_pair.template operator()<16>();
    }
  } else if (n >= 8) {
    move_pair.template operator()<8>();
  } else if (n >= 4) {
    move_pair.template operator()<4>();
  } else if (n != 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace wisp
