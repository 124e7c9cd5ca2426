/*
 * Opens a read-only view over a token table blob and slices token bytes by rank. open() copies the
 * 64-byte header into sixteen words, checks magic, version, field ranges and that each section
 * lies inside the blob, then points the section pointers into the blob itself. build_filter()
 * hashes every present token into a bit filter that may_hold() consults.
 */
#include "tokenizer/bpe_table.h"

#include <bit>

namespace wisp::bpe {

static_assert(std::endian::native == std::endian::little, "the token blobs are little-endian");

namespace {

bool section_fits(uint64_t offset, uint64_t size, uint64_t blob_size) {
  // Sections must be 64-byte aligned and lie past the header. Comparing size with blob_size -
  // offset keeps offset + size from overflowing: offset 128 and size 100 in a 200-byte blob fail,
  // since 100 > 72.
  return offset % 64 == 0 && offset >= 64 && offset <= blob_size && size <= blob_size - offset;
}

}  // namespace

std::optional<BpeTable> BpeTable::open(std::span<const unsigned char> blob, uint8_t tag,
                                       std::string* error) {
  if (blob.size() < 64) {
    *error = "token table blob is truncated";
    return std::nullopt;
  }
  uint32_t h[16];
  std::memcpy(h, blob.data(), sizeof h);
  const uint32_t rank_count = h[2], token_count = h[3], slot_bits = h[4], longest = h[5];
  const uint32_t slots_at = h[6], starts_at = h[7], pairs_at = h[8], singles_at = h[9];
  const uint32_t tokens_at = h[10], token_bytes = h[11], total = h[12];
  if (h[0] != internal::kBlobMagic || h[1] != internal::kBlobVersion) {
    *error = "token table blob has a wrong magic number or version";
    return std::nullopt;
  }
  const uint64_t size = blob.size();
  if (total != size || slot_bits < 10 || slot_bits > 28 || rank_count == 0 ||
      rank_count >= (uint32_t{1} << kRankBits) || tag > 3 || token_count > rank_count ||
      longest == 0 || longest >= (1u << kLenBits) ||
      !section_fits(slots_at, uint64_t{kSlotBytes} << slot_bits, size) ||
      !section_fits(starts_at, 4 * (uint64_t{rank_count} + 1), size) ||
      !section_fits(pairs_at, 4 * 65536, size) || !section_fits(singles_at, 4 * 256, size) ||
      !section_fits(tokens_at, uint64_t{token_bytes} + 16, size)) {
    *error = "token table blob has an inconsistent header";
    return std::nullopt;
  }
  BpeTable t;
  const unsigned char* base = blob.data();
  t.slots_ = base + slots_at;
  t.starts_ = base + starts_at;
  t.pairs_ = base + pairs_at;
  t.singles_ = base + singles_at;
  t.tokens_ = base + tokens_at;
  t.slot_mask_ = (size_t{1} << slot_bits) - 1;
  // With slot_bits 10 the mask is 1023 and the shift 54, so the hash's top 10 bits pick the first
  // probed slot.
  t.slot_shift_ = 64 - slot_bits;
  t.max_token_len_ = longest;
  t.rank_count_ = rank_count;
  t.token_count_ = token_count;
  t.token_bytes_ = token_bytes;
  t.size_bytes_ = blob.size();
  t.tag_ = tag;
  // The start entry after the last rank must equal token_bytes.
  if (internal::load32(t.starts_ + 4 * size_t{rank_count}) != token_bytes) {
    *error = "token table blob has an inconsistent header";
    return std::nullopt;
  }
  return t;
}

void BpeTable::build_filter() {
  size_t words = 1;
  while (words * 4 < token_count_) words *= 2;  // 16 bits or more per token
  auto filter = std::make_shared<std::vector<uint64_t>>(words, 0);
  filter_mask_ = words - 1;
  for (uint32_t r = 0; r < rank_count_; ++r) {
    const std::string_view t = token(r);
    // Skipped ranks have no bytes and are not hashed, since bpe_hash needs at least one byte.
    if (t.empty()) continue;
    const uint64_t h = bpe_hash(reinterpret_cast<const unsigned char*>(t.data()), t.size());
    (*filter)[filter_word(h)] |= filter_bits(h);
  }
  filter_ = filter->data();
  // The shared owner keeps the vector alive, and copies of the table share filter_.
  filter_owner_ = std::move(filter);
}

std::string_view BpeTable::token(uint32_t rank) const {
  if (rank >= rank_count_) return {};
  const uint32_t begin = internal::load32(starts_ + 4 * size_t{rank});
  const uint32_t end = internal::load32(starts_ + 4 * (size_t{rank} + 1));
  // Offsets out of order or past token_bytes_ give an empty view.
  if (begin > end || end > token_bytes_) return {};
  return {reinterpret_cast<const char*>(tokens_) + begin, end - begin};
}

}  // namespace wisp::bpe
