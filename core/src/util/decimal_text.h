// Decimal text of unsigned counts, as the engine writes them into strategy texts, notes,
// markers and keys: digits only, no sign, no grouping, independent of the locale.
// Pure functions, thread-safe; they fail only when memory runs out (std::bad_alloc).
#ifndef WISP_UTIL_DECIMAL_TEXT_H_
#define WISP_UTIL_DECIMAL_TEXT_H_

#include <cstdint>
#include <string>

namespace wisp {

// Appends the decimal digits of `v` to `out`.
void append_decimal(std::string& out, uint64_t v);

// The decimal digits of `v`.
std::string decimal_text(uint64_t v);

}  // namespace wisp

#endif  // WISP_UTIL_DECIMAL_TEXT_H_
