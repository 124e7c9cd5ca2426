// Benchmark input shared by the benchmarks that read diffs. Single-threaded use at set-up;
// allocation failure throws as any std::string does.
#pragma once

#include <string>

namespace wisp::bench {

// A git diff of at least `target` bytes: files of `hunks_per_file` hunks that each change one
// handler. With `errors`, every fifth hunk's new line mentions a crash, so that scoring and
// hunk selection have work.
inline std::string make_diff(size_t target, int hunks_per_file, bool errors) {
  std::string text;
  text.reserve(target + 4096);
  for (int file = 0; text.size() < target; ++file) {
    const std::string name = "src/module_" + std::to_string(file) + ".py";
    text += "diff --git a/" + name + " b/" + name + "\nindex 3f2a1b0..9c8d7e6 100644\n";
    text += "--- a/" + name + "\n+++ b/" + name + "\n";
    for (int hunk = 0; hunk < hunks_per_file; ++hunk) {
      text += "@@ -" + std::to_string(hunk * 40 + 1) + ",7 +" + std::to_string(hunk * 40 + 1) +
              ",8 @@ def handler(request):\n";
      text += "     context = build_context(request)\n     user = context.user\n";
      text += "-    result = process(user, context.payload)\n";
      text += (errors && hunk % 5 == 0)
                  ? "+    result = process(user, timeout=30)  # fix crash\n"
                  : "+    result = process(user, context.payload, timeout=30)\n";
      text += "+    log.debug(\"processed %s\", user.id)\n";
      text += "     if result.failed:\n         raise HandlerError(result.reason)\n";
      text += "     return result\n";
    }
  }
  return text;
}

}  // namespace wisp::bench
