// Deflate sizes: the length of the level-1 zlib stream of some bytes, or of items joined
// with line feeds (and of a head of them) from one pass, without keeping the output.
//
// Pure functions; thread-safe. A zlib failure (which an in-memory stream cannot have) is an
// InternalFailure.
#ifndef WISP_SIZING_DEFLATE_SIZE_H_
#define WISP_SIZING_DEFLATE_SIZE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace wisp {

// Length of the complete zlib stream (level 1) of the bytes.
uint64_t deflate_size(std::string_view bytes);

// deflate_size and length of the items joined with line feeds, and of the first `head_items`
// of them so joined (size 0 for an empty head), from one pass over the items.
struct JoinedDeflateSizes {
  uint64_t full_size = 0;
  uint64_t full_length = 0;
  uint64_t head_size = 0;
  uint64_t head_length = 0;
};
JoinedDeflateSizes joined_deflate_sizes(std::span<const std::string_view> items, size_t head_items);

}  // namespace wisp

#endif  // WISP_SIZING_DEFLATE_SIZE_H_
