// Content-type detection: is a text a unified diff with at least one hunk, or plain text?
//
// The parse reads file headers ("--- name", "+++ name") and hunk headers
// ("@@ -s[,n] +t[,m] @@ ...") line by line and consumes each hunk body by its announced
// line counts, in one pass and linear time, with hand-written scanners. Malformed input is
// never an error: any parse failure answers "text". Pure functions; thread-safe.
#ifndef WISP_TRANSFORMS_CONTENT_TYPE_H_
#define WISP_TRANSFORMS_CONTENT_TYPE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace wisp {

enum class ContentType : uint8_t { kDiff = 0, kText = 1 };

// "diff" or "text".
std::string_view content_type_name(ContentType type);

struct DetectionResult {
  ContentType content_type = ContentType::kText;
  double confidence = 1.0;                      // always 1.0
  std::map<std::string, std::string> metadata;  // always empty
};

// True when the text parses as a unified diff and some file section holds a hunk.
bool is_unified_diff(std::string_view text);

// "diff" when is_unified_diff, else "text" (the empty text without parsing).
DetectionResult detect_content_type(std::string_view text);

}  // namespace wisp

#endif  // WISP_TRANSFORMS_CONTENT_TYPE_H_
