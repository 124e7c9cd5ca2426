// count_tokens ENCODING [FILE...]: prints "COUNT<TAB>NAME" for each file (or "COUNT<TAB>-" for
// standard input when no file is named), the number of tokens of the file's bytes under the
// encoding (o200k_base, cl100k_base, p50k_base or r50k_base). A test tool: tests and
// benchmarks compare its counts with the reference tokenizer. Exit status 2 for bad usage,
// 1 when a file cannot be read.
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: count_tokens ENCODING [FILE...]\n";
    return 2;
  }
  const auto id = wisp::bpe::encoding_id(argv[1]);
  if (!id) {
    std::cerr << "count_tokens: unknown encoding " << argv[1] << "\n";
    return 2;
  }
  const auto encoding = wisp::bpe::shared_encoding(*id);
  std::string text;
  std::string out;
  if (argc == 2) {
    std::ios::sync_with_stdio(false);
    if (!read_all(std::cin, &text)) {
      std::cerr << "count_tokens: cannot read standard input\n";
      return 1;
    }
    std::cout << encoding->count(text) << "\t-\n";
    return 0;
  }
  for (int i = 2; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file || !read_all(file, &text)) {
      std::cerr << "count_tokens: cannot read " << argv[i] << "\n";
      return 1;
    }
    out += std::to_string(encoding->count(text));
    out += '\t';
    out += argv[i];
    out += '\n';
  }
  std::cout << out;
  return 0;
}
