// count_tokens ENCODING [FILE...]: prints "COUNT<TAB>NAME" for each file (or "COUNT<TAB>-" for
// standard input when no file is named), the number of tokens of the file's bytes under the
// encoding (o200k_base, cl100k_base, p50k_base or r50k_base). A test tool: tests and
// benchmarks compare its counts with the reference tokenizer. Exit status 2 for bad usage,
// 1 when a file cannot be read.
//
// count_tokens --time ROUNDS ENCODING FILE...: for the benchmarks. The first line reads
// "ready<TAB>S1<TAB>S2": S1 the time this process took to make its first counter and count one
// word ("hello"), S2 the time until it had also counted a text beyond ASCII (the first such
// text builds the map of whole characters); then "COUNT<TAB>SECONDS<TAB>NAME" per file,
// SECONDS the best of ROUNDS counts of the file's bytes, already in memory (only the counting
// is timed).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "tokenizer/bpe.h"

namespace {

bool read_all(std::istream& in, std::string* out) {
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *out = std::move(buffer).str();
  return !in.bad();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string seconds_text(double seconds) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 9);
  return std::string(buf, r.ptr);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 0;
  int first = 1;
  if (argc >= 3 && std::string(argv[1]) == "--time") {
    rounds = std::atoi(argv[2]);
    first = 3;
    if (rounds < 1 || argc < 5) {
      std::cerr << "usage: count_tokens --time ROUNDS ENCODING FILE...\n";
      return 2;
    }
  }
  if (argc < first + 1) {
    std::cerr << "usage: count_tokens ENCODING [FILE...]\n";
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto id = wisp::bpe::encoding_id(argv[first]);
  if (!id) {
    std::cerr << "count_tokens: unknown encoding " << argv[first] << "\n";
    return 2;
  }
  const auto encoding = wisp::bpe::shared_encoding(*id);
  std::string text;
  std::string out;
  if (rounds > 0) {
    const uint64_t word = encoding->count("hello");
    const double ready = seconds_since(start);
    const uint64_t words = encoding->count("\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
    out += "ready\t" + seconds_text(ready) + "\t" + seconds_text(seconds_since(start)) + "\n";
    if (word + words == 0) return 1;  // keeps both counts from being optimised away
  }
  if (argc == first + 1) {
    std::ios::sync_with_stdio(false);
    if (!read_all(std::cin, &text)) {
      std::cerr << "count_tokens: cannot read standard input\n";
      return 1;
    }
    std::cout << encoding->count(text) << "\t-\n";
    return 0;
  }
  for (int i = first + 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file || !read_all(file, &text)) {
      std::cerr << "count_tokens: cannot read " << argv[i] << "\n";
      return 1;
    }
    uint64_t count = 0;
    double best = 0;
    for (int r = 0; r < std::max(rounds, 1); ++r) {
      const auto begin = std::chrono::steady_clock::now();
      count = encoding->count(text);
      const double took = seconds_since(begin);
      if (r == 0 || took < best) best = took;
    }
    out += std::to_string(count);
    out += '\t';
    if (rounds > 0) {
      out += seconds_text(best);
      out += '\t';
    }
    out += argv[i];
    out += '\n';
  }
  std::cout << out;
  return 0;
}
