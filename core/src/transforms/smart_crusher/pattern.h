// The pattern of an array of objects, shared by the array analysis and the position anchors.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_PATTERN_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_PATTERN_H_

#include <cstdint>

namespace wisp::crusher {

enum class ArrayPattern : uint8_t {
  kSearchResults,  // a score-like numeric field ranks the items
  kLogs,           // a long varying message field and a short level-like field
  kTimeSeries,     // a time field and a numeric field whose values vary
  kGeneric,
};

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_PATTERN_H_
