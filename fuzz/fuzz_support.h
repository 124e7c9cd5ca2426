// Shared pieces of the fuzz targets: the input layout, the invariant check, and the checks
// every compressor's output must pass (valid UTF-8, retrieval keys that lead to their payload).
//
// A violated invariant prints what failed and aborts, so libFuzzer stops, reports the input
// and saves it. Only for the fuzz targets: nothing here is part of the engine.
#ifndef WISP_FUZZ_FUZZ_SUPPORT_H_
#define WISP_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ccr/ccr_store.h"
#include "ccr/persist.h"
#include "util/json_reader.h"
#include "util/utf8.h"

namespace wisp::fuzz {

[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant violated at %s:%d: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::wisp::fuzz::violated(#cond, __FILE__, __LINE__))

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Targets with settings read them from the first byte; the rest is the content. When the
// flag's high bit is set, the content ends at the first NUL byte and what follows it is the
// query (or context). Seed files therefore start with one settings byte, e.g. "0".
struct FlaggedInput {
  uint8_t flags = 0;
  std::string_view content;
  std::string_view query;
};

inline constexpr uint8_t kQueryFlag = 0x80;

inline FlaggedInput split_flagged(const uint8_t* data, size_t size) {
  FlaggedInput in;
  if (size == 0) return in;
  in.flags = data[0];
  in.content = as_text(data + 1, size - 1);
  if (in.flags & kQueryFlag) {
    const size_t nul = in.content.find('\0');
    if (nul != std::string_view::npos) {
      in.query = in.content.substr(nul + 1);
      in.content = in.content.substr(0, nul);
    }
  }
  return in;
}

inline bool is_hex24(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Every "<<ccr:KEY" in `output` whose KEY does not already occur in the input was put there
// by the engine, so the store must hold its payload; and every stored payload hashes back to
// its key (sha256_hex24 for what the crusher and compaction offload).
inline void check_output_keys_resolve(std::string_view input, std::string_view output,
                                      const CcrStore& store) {
  constexpr std::string_view kOpen = "<<ccr:";
  for (size_t at = output.find(kOpen); at != std::string_view::npos;
       at = output.find(kOpen, at + 1)) {
    const std::string_view key = output.substr(at + kOpen.size(), 24);
    if (!is_hex24(key) || input.find(key) != std::string_view::npos) continue;
    std::optional<std::string> payload = store.get(key);
    FUZZ_CHECK(payload.has_value());
    FUZZ_CHECK(sha256_hex24(*payload) == key);
    const size_t end = output.find(">>", at);
    if (end == std::string_view::npos) continue;
    const std::string_view marker = output.substr(at, end + 2 - at);
    const std::string_view rest = marker.substr(kOpen.size() + 24);
    if (rest.starts_with(",")) {
      // "<<ccr:KEY,KIND,SIZE>>": the size is the payload's.
      const size_t comma = rest.find(',', 1);
      FUZZ_CHECK(comma != std::string_view::npos);
      const std::string_view kind = rest.substr(1, comma - 1);
      FUZZ_CHECK(marker == opaque_ccr_marker(key, kind, payload->size()));
    } else if (rest.starts_with(" ") && rest.ends_with("_rows_offloaded>>")) {
      // "<<ccr:KEY N_rows_offloaded>>": N of the payload's rows were dropped.
      json::ParseResult rows = json::parse(*payload);
      FUZZ_CHECK(rows.ok && rows.value.is_array());
      const std::string_view digits = rest.substr(1, rest.size() - 1 - 17);
      uint64_t dropped = 0;
      for (char c : digits) {
        FUZZ_CHECK(c >= '0' && c <= '9');
        dropped = dropped * 10 + static_cast<uint64_t>(c - '0');
      }
      FUZZ_CHECK(dropped >= 1 && dropped <= rows.value.as_array().size());
    }
  }
}

// The retrieval line a log, search or text result ends with names the input's own key.
inline void check_retrieval_line(std::string_view compressed, std::string_view content,
                                 const std::optional<std::string>& cache_key) {
  FUZZ_CHECK(cache_key.has_value());
  FUZZ_CHECK(*cache_key == ccr_key(content));
  const std::string tail = "Retrieve more: hash=" + *cache_key + "]";
  FUZZ_CHECK(compressed.ends_with(tail));
}

// Output of a text compressor: valid UTF-8 whenever the input was.
inline void check_utf8_kept(std::string_view input, std::string_view output) {
  if (utf8::is_valid(input)) FUZZ_CHECK(utf8::is_valid(output));
}

inline size_t line_count(std::string_view text) {
  size_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace wisp::fuzz

#endif  // WISP_FUZZ_FUZZ_SUPPORT_H_
