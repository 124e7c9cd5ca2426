// The one walk over a scalar value's kind that the text table formats share. Each format
// spells null its own way and writes strings and JSON containers by its own quoting rule:
// the `Format` passed in has `null()`, `text(view)` (for booleans and number texts, as they
// are), `string(view)` and `container(value)`.
//
// Header-only; runs on the caller's thread. Nothing fails.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_SCALAR_TEXT_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_SCALAR_TEXT_H_

#include "util/json_value.h"

namespace wisp::compaction {

template <class Format>
void write_scalar(Format& format, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      format.null();
      return;
    case json::Kind::kBool:
      format.text(v.as_bool() ? "true" : "false");
      return;
    case json::Kind::kNumber:
      format.text(v.number_text());
      return;
    case json::Kind::kString:
      format.string(v.as_string());
      return;
    case json::Kind::kArray:
    case json::Kind::kObject:
      format.container(v);
      return;
  }
}

}  // namespace wisp::compaction

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_COMPACTION_SCALAR_TEXT_H_
