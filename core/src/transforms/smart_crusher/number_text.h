// Reading the stored decimal text of a JSON number as a 64-bit float, without the locale.
//
// Pure; thread-safe. Never fails: a magnitude beyond the double range reads as +-inf, one
// below the smallest subnormal as +-0, and a text that is not a number reads as NaN.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_NUMBER_TEXT_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_NUMBER_TEXT_H_

#include <optional>
#include <string_view>

#include "util/json_value.h"

namespace wisp::crusher {

double number_text_value(std::string_view text);

// The value of a JSON number when it reads as a finite double; none for anything else.
std::optional<double> finite_number(const json::Value& v);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_NUMBER_TEXT_H_
