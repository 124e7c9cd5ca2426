// The secret rail, against a plain reference written from its rules: every test tried at
// every position, every character run measured on its own. The rail's scans skip work
// (non-overlapping prefix search, JSON Web Token starts inside a tested run); the reference
// skips nothing, so the two must agree on every text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "transforms/text_crusher/secret_rail.h"

namespace {

bool upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool alnum(unsigned char c) { return upper(c) || lower(c) || digit(c); }
bool token(unsigned char c) { return alnum(c) || c == '_'; }
bool key(unsigned char c) { return token(c) || c == '-'; }
bool b64(unsigned char c) { return key(c) || c == '+' || c == '/' || c == '='; }
bool hex(unsigned char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned char at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

template <typename Pred>
size_t run_len(std::string_view s, size_t i, Pred pred) {
  size_t j = i;
  while (j < s.size() && pred(at(s, j))) ++j;
  return j - i;
}

// A prefix at i, not after a letter or digit, followed by at least `min` characters of a class.
template <typename Pred>
bool prefixed_run(std::string_view s, size_t i, std::string_view prefix, size_t min, Pred pred) {
  if (s.substr(i, prefix.size()) != prefix) return false;
  if (i > 0 && alnum(at(s, i - 1))) return false;
  return run_len(s, i + prefix.size(), pred) >= min;
}

bool jwt_at(std::string_view s, size_t i) {
  if (s.substr(i, 3) != "eyJ" || (i > 0 && alnum(at(s, i - 1)))) return false;
  const size_t r1 = run_len(s, i, key);
  if (r1 < 8 || i + r1 >= s.size() || s[i + r1] != '.') return false;
  const size_t j = i + r1 + 1;
  const size_t r2 = run_len(s, j, key);
  if (r2 < 8 || j + r2 >= s.size() || s[j + r2] != '.') return false;
  return run_len(s, j + r2 + 1, key) >= 8;
}

// A maximal run of base64 characters, judged on its own and by its hex pieces.
bool secret_run(std::string_view run) {
  bool u = false, l = false, d = false;
  for (unsigned char c : run) u |= upper(c), l |= lower(c), d |= digit(c);
  if (run.size() >= 40 && u && l && d && wisp::text::internal::byte_entropy(run) >= 4.0)
    return true;
  for (size_t i = 0; i < run.size();) {
    const size_t n = run_len(run, i, hex);
    if (n == 0) {
      ++i;
      continue;
    }
    const std::string_view piece = run.substr(i, n);
    bool pd = false, pl = false;
    for (unsigned char c : piece) pd |= digit(c), pl |= !digit(c);
    if (n >= 32 && pd && pl && wisp::text::internal::byte_entropy(piece) >= 3.0) return true;
    i += n;
  }
  return false;
}

bool reference(std::string_view s) {
  if (s.find("-----BEGIN ") != std::string_view::npos) return true;
  static constexpr std::string_view kHosting[] = {"ghp_", "gho_", "ghu_",
                                                  "ghs_", "ghr_", "github_pat_"};
  for (size_t i = 0; i < s.size(); ++i) {
    if (prefixed_run(s, i, "AKIA", 16, [](unsigned char c) { return upper(c) || digit(c); }))
      return true;
    for (std::string_view p : kHosting) {
      if (prefixed_run(s, i, p, 20, token)) return true;
    }
    if (prefixed_run(s, i, "sk-", 20, key)) return true;
    if (jwt_at(s, i)) return true;
  }
  for (size_t i = 0; i < s.size();) {
    const size_t n = run_len(s, i, b64);
    if (n == 0) {
      ++i;
      continue;
    }
    if (secret_run(s.substr(i, n))) return true;
    i += n;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reference is quadratic in the worst case; long inputs add nothing it can check.
  if (size > 4096) return 0;
  const std::string_view text = wisp::fuzz::as_text(data, size);
  const bool found = wisp::text::looks_like_secret(text);
  FUZZ_CHECK(found == reference(text));
  FUZZ_CHECK(wisp::text::looks_like_secret(text) == found);
  const double h = wisp::text::internal::byte_entropy(text);
  FUZZ_CHECK(h >= 0.0 && h <= 8.0 + 1e-9);
  return 0;
}
