// The smart crusher's walk over whole documents (crush, smart_crush_content) and its array
// entry (crush_array, as crush_array_json runs it), under every lossless stage, both routing
// policies and lossless_only, on plain bytes: the settings byte and the invariants are in
// crush_check.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/crush_check.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wisp::fuzz::crush_check::check_crush(wisp::fuzz::split_flagged(data, size));
  return 0;
}
