// The JSON reader and the compact writer: whatever the reader accepts, the compact writer
// writes as valid UTF-8 that reads back to the same text; the canonical form (sorted keys,
// ASCII escapes) is pure ASCII and reads back too; a refused text gets a located error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "util/json_reader.h"
#include "util/pyjson.h"

using wisp::fuzz::as_text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  wisp::json::ParseResult parsed = wisp::json::parse(text);
  if (!parsed.ok) {
    FUZZ_CHECK(parsed.error.find(" at line ") != std::string::npos);
    FUZZ_CHECK(wisp::json::parse(text).error == parsed.error);
    return 0;
  }
  // Accepted text is valid UTF-8 (the reader refuses anything else).
  FUZZ_CHECK(wisp::utf8::is_valid(text));

  const std::string compact = wisp::compact_json(parsed.value);
  FUZZ_CHECK(wisp::utf8::is_valid(compact));
  wisp::json::ParseResult again = wisp::json::parse(compact);
  FUZZ_CHECK(again.ok);
  FUZZ_CHECK(wisp::compact_json(again.value) == compact);
  FUZZ_CHECK(wisp::compact_json(wisp::json::parse(text).value) == compact);

  std::string canonical;
  wisp::py_json_dumps(parsed.value, canonical, wisp::kPyJsonCanonical);
  for (char c : canonical) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  wisp::json::ParseResult canon_again = wisp::json::parse(canonical);
  FUZZ_CHECK(canon_again.ok);
  std::string canonical2;
  wisp::py_json_dumps(canon_again.value, canonical2, wisp::kPyJsonCanonical);
  FUZZ_CHECK(canonical2 == canonical);

  const std::string hash = wisp::item_hash(parsed.value);
  FUZZ_CHECK(hash.size() == 16);
  FUZZ_CHECK(wisp::item_hash(again.value) == hash);
  return 0;
}
