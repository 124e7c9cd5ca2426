// The smart crusher on JSON made from a grammar: byte mutation alone seldom keeps a document
// valid while it changes rows, so here the input bytes choose the shape instead (how many
// rows, which columns of which kinds, which cells go missing or change kind, how the array
// is wrapped) and the text is always valid JSON. That reaches analysis, tables, buckets,
// opaque cells and the lossy crush far more often than plain bytes do.
//
// The first byte is the settings byte of crush_check.h (the query comes from the grammar
// when bit 7 is set); the invariants are those of crush_check.h.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/crush_check.h"
#include "fuzz/fuzz_support.h"
#include "util/pyjson.h"

namespace {

constexpr const char* kKeys[] = {"id",  "name", "status", "level", "timestamp", "value",
                                 "msg", "tags", "url",    "count", "type",      "payload"};
constexpr const char* kWords[] = {"ok",    "error", "failed", "latest", "pending", "timeout",
                                  "alpha", "beta",  "café",   "日本",   "",        "ERROR"};

enum class ColumnKind : uint8_t {
  kSequence,
  kSmallInt,
  kFloat,
  kWord,
  kFreeText,
  kBool,
  kNull,
  kTimestamp,
  kOpaque,
  kObject,
  kIntArray,
  kMessage,
  kBigInt,
};

struct Column {
  std::string key;
  ColumnKind kind;
  int64_t base = 0;
  int64_t step = 1;
};

void write_string(std::string_view text, std::string& out) {
  // ensure_ascii writes any ill-formed byte as \ufffd, so the text stays valid JSON.
  wisp::py_json_escape_str(text, out, true);
}

void write_cell(FuzzedDataProvider& fdp, const Column& c, size_t row, std::string& out) {
  switch (c.kind) {
    case ColumnKind::kSequence:
      out += std::to_string(c.base + c.step * static_cast<int64_t>(row));
      break;
    case ColumnKind::kSmallInt:
      out += std::to_string(fdp.ConsumeIntegralInRange<int>(-3, 20));
      break;
    case ColumnKind::kFloat: {
      static constexpr const char* kFloats[] = {
          "0.5", "-0.0", "1e3", "3.14159", "1E-7", "2.50", "1e308", "99999999999999999999", "0"};
      out += fdp.PickValueInArray(kFloats);
      break;
    }
    case ColumnKind::kWord:
      write_string(fdp.PickValueInArray(kWords), out);
      break;
    case ColumnKind::kFreeText:
      write_string(fdp.ConsumeRandomLengthString(48), out);
      break;
    case ColumnKind::kBool:
      out += fdp.ConsumeBool() ? "true" : "false";
      break;
    case ColumnKind::kNull:
      out += "null";
      break;
    case ColumnKind::kTimestamp: {
      const unsigned s = static_cast<unsigned>(c.base + c.step * static_cast<int64_t>(row));
      out += "\"2024-05-0" + std::to_string(1 + (s / 86400) % 9) + "T" +
             std::to_string(10 + (s / 3600) % 14) + ":" + std::to_string(10 + (s / 60) % 50) + ":" +
             std::to_string(10 + s % 50) + (fdp.ConsumeBool() ? "Z\"" : "+02:00\"");
      break;
    }
    case ColumnKind::kOpaque: {
      // Long base64-like or HTML-like text: the opaque substitution's food.
      const std::string piece = fdp.ConsumeBool() ? "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY"
                                                  : "<div class=\"row\"><p>text</p></div>";
      std::string text;
      const size_t reps = 4 + fdp.ConsumeIntegralInRange<size_t>(0, 20);
      for (size_t i = 0; i < reps; ++i) text += piece;
      text += std::to_string(row);
      write_string(text, out);
      break;
    }
    case ColumnKind::kObject:
      out += "{\"a\":" + std::to_string(row % 3) + ",\"b\":";
      write_string(fdp.PickValueInArray(kWords), out);
      out += "}";
      break;
    case ColumnKind::kIntArray:
      out += "[" + std::to_string(row) + "," + std::to_string(c.base) + "]";
      break;
    case ColumnKind::kMessage:
      write_string(std::string(fdp.PickValueInArray(kWords)) + " request " + std::to_string(row),
                   out);
      break;
    case ColumnKind::kBigInt:
      out += std::to_string(fdp.ConsumeIntegralInRange<int64_t>(0, 1000000));
      break;
  }
}

std::string make_rows(FuzzedDataProvider& fdp) {
  const size_t n_cols = fdp.ConsumeIntegralInRange<size_t>(1, 7);
  std::vector<Column> cols;
  for (size_t i = 0; i < n_cols; ++i) {
    Column c;
    c.key = fdp.PickValueInArray(kKeys);
    if (fdp.ConsumeProbability<float>() < 0.1f) c.key = fdp.ConsumeRandomLengthString(8);
    c.kind = static_cast<ColumnKind>(
        fdp.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(ColumnKind::kBigInt)));
    c.base = fdp.ConsumeIntegralInRange<int64_t>(-5, 100000);
    c.step = fdp.ConsumeIntegralInRange<int64_t>(0, 61);
    cols.push_back(std::move(c));
  }
  const size_t n_rows = fdp.ConsumeIntegralInRange<size_t>(0, 48);
  const float missing = fdp.ConsumeProbability<float>() * 0.3f;
  const float odd = fdp.ConsumeProbability<float>() * 0.2f;
  std::string out = "[";
  for (size_t r = 0; r < n_rows; ++r) {
    if (r) out += ",";
    if (fdp.ConsumeProbability<float>() < odd / 4) {  // a row that is not an object
      write_cell(fdp, cols[0], r, out);
      continue;
    }
    out += "{";
    bool first = true;
    for (const Column& c : cols) {
      if (fdp.ConsumeProbability<float>() < missing) continue;
      if (!first) out += ",";
      first = false;
      write_string(c.key, out);
      out += ":";
      if (fdp.ConsumeProbability<float>() < odd) {
        Column other = c;
        other.kind = static_cast<ColumnKind>(
            fdp.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(ColumnKind::kBigInt)));
        write_cell(fdp, other, r, out);
      } else {
        write_cell(fdp, c, r, out);
      }
    }
    out += "}";
  }
  out += "]";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  wisp::fuzz::FlaggedInput in;
  in.flags = data[0];
  FuzzedDataProvider fdp(data + 1, size - 1);
  std::string content;
  switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      content = make_rows(fdp);
      break;
    case 1:
      content = "{\"data\":" + make_rows(fdp) +
                ",\"meta\":{\"page\":1,\"results\":" + make_rows(fdp) + "}}";
      break;
    case 2:  // an array nested in rows, and rows as a JSON string
      content = "[{\"group\":" + make_rows(fdp) + "},{\"embedded\":";
      wisp::py_json_escape_str(make_rows(fdp), content, false);
      content += "}]";
      break;
    default:
      content = "[" + make_rows(fdp) + ",\"text\",3," + make_rows(fdp) + "]";
      break;
  }
  std::string query;
  if (in.flags & wisp::fuzz::kQueryFlag) query = fdp.PickValueInArray(kWords);
  in.content = content;
  in.query = query;
  wisp::fuzz::crush_check::check_crush(in);
  return 0;
}
