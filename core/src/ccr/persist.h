// CCR keys and markers: how dropped material is named and pointed at.
//
// ccr_key keys the originals of the text, log, diff and search compressors (MD5), and
// sha256_hex24 keys what compaction and the smart crusher offload (SHA-256); both return
// 24 lower-case hex digits. opaque_ccr_marker is the inline marker left where an opaque value
// was; ccr_retrieval_marker is the line appended after compressed text.
//
// Pure functions; thread-safe; nothing here fails on any input. Numbers are written with
// std::to_chars, so the texts do not depend on the process locale.
#ifndef WISP_CCR_PERSIST_H_
#define WISP_CCR_PERSIST_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace wisp {

// Unit word of a retrieval marker.
enum class CcrMarkerUnit : uint8_t {
  kLines = 0,     // "lines": the log compressor
  kMatches = 1,   // "matches": the search compressor
  kSegments = 2,  // "segments": the text crusher
};

// First 24 hex digits of the MD5 of the text's bytes.
std::string ccr_key(std::string_view text);

// First 12 bytes of the SHA-256 of the bytes, as 24 hex digits.
std::string sha256_hex24(std::string_view bytes);

// "\n[{original} {unit} compressed to {kept}. Retrieve more: hash={key}]"
std::string ccr_retrieval_marker(uint64_t original_count, uint64_t kept_count, std::string_view key,
                                 CcrMarkerUnit unit);

// "<<ccr:{key},{kind},{size}>>": every ">" of the kind becomes "_"; the size is "{n}B" below
// 1024 bytes, else kilobytes, else megabytes, with one decimal (the double n / 2^10 or
// n / 2^20 correctly rounded to a tenth, ties to even): 1023B, 1.0KB, 1.2KB (1280), 1.0MB.
std::string opaque_ccr_marker(std::string_view key, std::string_view kind, uint64_t size_bytes);

}  // namespace wisp

#endif  // WISP_CCR_PERSIST_H_
