// Test tool: reads one JSON document per line from standard input and, for each, prints the
// eight py_json_dumps forms (option bits: 1 sort_keys, 2 compact, 4 ensure_ascii, in order
// 0..7) and the item_hash, one per line; a document the reader refuses prints "ERROR " and
// the error text instead. Driven by tests/test_pyjson.py against Python's json module.
#include <iostream>
#include <string>

#include "util/json_reader.h"
#include "util/pyjson.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    out.clear();
    wisp::json::ParseResult r = wisp::json::parse(line);
    if (!r.ok) {
      out = "ERROR " + r.error + "\n";
    } else {
      for (int bits = 0; bits < 8; ++bits) {
        wisp::PyJsonOptions o{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
        wisp::py_json_dumps(r.value, out, o);
        out.push_back('\n');
      }
      out += wisp::item_hash(r.value);
      out.push_back('\n');
    }
    std::cout << out;
  }
  return 0;
}
