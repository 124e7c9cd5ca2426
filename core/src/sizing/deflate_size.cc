#include "sizing/deflate_size.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "util/failure.h"

namespace wisp {
namespace {

// A level-1 zlib stream whose output is only counted.
class DeflateCounter {
 public:
  DeflateCounter() {
    if (deflateInit(&zs_, 1) != Z_OK) fail("in-memory write");
  }
  // A copy of the stream as it stands: it continues from the same input and output.
  explicit DeflateCounter(DeflateCounter& from) : written_(from.written_) {
    if (deflateCopy(&zs_, &from.zs_) != Z_OK) fail("in-memory write");
  }
  DeflateCounter(const DeflateCounter&) = delete;
  DeflateCounter& operator=(const DeflateCounter&) = delete;
  ~DeflateCounter() { deflateEnd(&zs_); }

  void write(const char* data, size_t size) {
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    while (size > 0) {
      // zlib counts input in unsigned int; longer inputs go in pieces.
      const size_t piece = std::min<size_t>(size, UINT_MAX);
      zs_.next_in = const_cast<unsigned char*>(in);
      zs_.avail_in = static_cast<unsigned>(piece);
      do {
        run(Z_NO_FLUSH, "in-memory write");
      } while (zs_.avail_out == 0 || zs_.avail_in != 0);
      in += piece;
      size -= piece;
    }
  }

  // Ends the stream; the length of the complete zlib stream.
  uint64_t finish() {
    while (run(Z_FINISH, "flush") != Z_STREAM_END) {
    }
    return written_;
  }

 private:
  int run(int flush, const char* failure) {
    unsigned char out[1 << 14];
    zs_.next_out = out;
    zs_.avail_out = sizeof out;
    const int status = deflate(&zs_, flush);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) fail(failure);
    written_ += sizeof out - zs_.avail_out;
    return status;
  }

  z_stream zs_{};
  uint64_t written_ = 0;
};

}  // namespace

uint64_t deflate_size(std::string_view bytes) {
  DeflateCounter stream;
  stream.write(bytes.data(), bytes.size());
  return stream.finish();
}

JoinedDeflateSizes joined_deflate_sizes(std::span<const std::string_view> items,
                                        size_t head_items) {
  // The items go through one stream in pieces of a reused buffer. Level-1 deflate does not
  // depend on how its input is cut, so the stream holds exactly the state of compressing the
  // head alone once the head has gone in; a copy of it finished there gives the head's length.
  JoinedDeflateSizes sizes;
  DeflateCounter stream;
  constexpr size_t kBuffer = 1 << 16;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kBuffer);
  size_t used = 0;
  auto flush = [&] {
    stream.write(buffer.get(), used);
    used = 0;
  };
  auto append = [&](const char* p, size_t size) {
    if (used + size > kBuffer) {
      flush();
      if (size > kBuffer) {
        stream.write(p, size);
        return;
      }
    }
    std::memcpy(buffer.get() + used, p, size);
    used += size;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      append("\n", 1);
      ++sizes.full_length;
    }
    append(items[i].data(), items[i].size());
    sizes.full_length += items[i].size();
    if (i + 1 == head_items) {
      sizes.head_length = sizes.full_length;
      if (sizes.head_length > 0) {
        flush();
        DeflateCounter head(stream);
        sizes.head_size = head.finish();
      }
    }
  }
  flush();
  sizes.full_size = stream.finish();
  return sizes;
}

}  // namespace wisp
