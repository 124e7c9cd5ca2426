// Content-type detection: any text gets an answer, the same one twice, "diff" exactly when
// the unified-diff parse finds a hunk, with confidence 1.0 and no metadata.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "signals/content_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = wisp::fuzz::as_text(data, size);
  const wisp::DetectionResult r = wisp::detect_content_type(text);
  const bool diff = wisp::is_unified_diff(text);
  FUZZ_CHECK((r.content_type == wisp::ContentType::kDiff) == (diff && !text.empty()));
  FUZZ_CHECK(r.confidence == 1.0);
  FUZZ_CHECK(r.metadata.empty());
  FUZZ_CHECK(wisp::detect_content_type(text).content_type == r.content_type);
  FUZZ_CHECK(wisp::content_type_name(r.content_type) == (diff && !text.empty() ? "diff" : "text"));
  return 0;
}
