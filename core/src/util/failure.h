// Internal failures: a violated invariant of the engine (never bad input).
//
// Engine operations return result records and do not throw for bad input. When an
// invariant the code relies on does not hold, it throws InternalFailure with a fixed
// message; the binding layer turns it into the documented Python exception. The report
// helper writes a short line (location and message) to standard error first.
// Thread-safe.
#ifndef WISP_UTIL_FAILURE_H_
#define WISP_UTIL_FAILURE_H_

#include <source_location>
#include <stdexcept>
#include <string>

namespace wisp {

class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& message) : std::runtime_error(message) {}
};

// Writes the report to standard error and throws InternalFailure(message).
[[noreturn]] void fail(const std::string& message,
                       std::source_location where = std::source_location::current());

// Writes "wisp-core: internal failure in thread TID at FILE:LINE: MESSAGE" to standard error.
void report_failure(const std::string& message, const std::source_location& where);

}  // namespace wisp

#endif  // WISP_UTIL_FAILURE_H_
