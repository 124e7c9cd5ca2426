#include "util/failure.h"

#include <unistd.h>

#include <cstdio>

namespace wisp {

void report_failure(const std::string& message, const std::source_location& where) {
  // One fprintf call keeps the line whole when several threads fail at once.
  std::fprintf(stderr, "wisp-core: internal failure in thread %ld at %s:%u: %s\n",
               static_cast<long>(gettid()), where.file_name(), static_cast<unsigned>(where.line()),
               message.c_str());
}

void fail(const std::string& message, std::source_location where) {
  report_failure(message, where);
  throw InternalFailure(message);
}

}  // namespace wisp
