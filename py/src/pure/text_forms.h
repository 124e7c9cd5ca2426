// Text forms of values in the module's representations and messages.
//
// Representations follow the engine's own text forms rather than Python's: floats as the
// shortest decimal that reads back to the same value, written out without an exponent, and
// texts in double quotes with backslash escapes. Pure functions, thread-safe; they fail only
// when memory runs out (std::bad_alloc).
#ifndef WISP_PY_PURE_TEXT_FORMS_H_
#define WISP_PY_PURE_TEXT_FORMS_H_

#include <string>
#include <string_view>

#include "util/text_forms.h"

namespace wisp::py {

// Shortest round-trip decimal in plain notation: 1.0 -> "1", 1e-7 -> "0.0000001",
// 1e23 -> "100000000000000000000000", -0.0 -> "-0"; NaN, inf, -inf -> "NaN", "inf", "-inf".
std::string float_text(double value);

// "true" or "false".
std::string_view bool_text(bool value);

// `text` (valid UTF-8) in double quotes with backslash escapes (see util/text_forms.h).
using ::wisp::quoted_text;

}  // namespace wisp::py

#endif  // WISP_PY_PURE_TEXT_FORMS_H_
