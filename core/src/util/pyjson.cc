#include "util/pyjson.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "util/digest.h"

namespace wisp {

namespace {

using json::Array;
using json::Kind;
using json::Member;
using json::Object;
using json::Value;

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a run of bytes copied unchanged: controls, quote and backslash; under
// ensure_ascii also U+007F and every byte of a multi-byte sequence.
constexpr std::array<bool, 256> make_stop_table(bool ensure_ascii) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  if (ensure_ascii) {
    for (int c = 0x7F; c < 0x100; ++c) t[c] = true;
  }
  return t;
}
constexpr std::array<bool, 256> kStopRaw = make_stop_table(false);
constexpr std::array<bool, 256> kStopAscii = make_stop_table(true);

inline void append_u_escape(std::string& out, uint32_t unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                 kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(buf, 6);
}

// Decodes the well-formed UTF-8 sequence at p (first byte >= 0x80); returns its length, or 0.
inline size_t decode_utf8(const unsigned char* p, size_t avail, uint32_t* cp) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF && cont(1, 0x80, 0xBF)) {
    *cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
      *cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      return 3;
    }
    return 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      *cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
            (p[3] & 0x3Fu);
      return 4;
    }
  }
  return 0;
}

bool by_key(const Member* a, const Member* b) { return a->key < b->key; }

// Iterative writer: one frame per open array/object.
class Writer {
 public:
  Writer(std::string& out, PyJsonOptions o)
      : out_(out),
        o_(o),
        item_sep_(o.compact ? std::string_view(",") : std::string_view(", ")),
        key_sep_(o.compact ? std::string_view(":") : std::string_view(": ")) {}

  void write(const Value& root) {
    if (!open(root)) return;
    run();
  }

  // Writes "{" members "}" for an explicit member list, already in the wanted order.
  void write_members(std::span<const Member* const> members) {
    if (members.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    const size_t start = sorted_.size();
    sorted_.insert(sorted_.end(), members.begin(), members.end());
    frames_.push_back(Frame{nullptr, 0, members.size(), start, true});
    run();
  }

 private:
  struct Frame {
    const Value* v;       // the container (nullptr for an explicit member list)
    size_t next;          // index of the next element/member
    size_t end;           // number of elements/members
    size_t sorted_start;  // members come from sorted_[sorted_start...], or SIZE_MAX
    bool is_object;
  };

  void run() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.next == f.end) {
        out_.push_back(f.is_object ? '}' : ']');
        if (f.sorted_start != SIZE_MAX) sorted_.resize(f.sorted_start);
        frames_.pop_back();
        continue;
      }
      if (f.next != 0) out_.append(item_sep_);
      const Value* child;
      if (f.is_object) {
        const Member* m = f.sorted_start != SIZE_MAX ? sorted_[f.sorted_start + f.next]
                                                     : &f.v->as_object()[f.next];
        py_json_escape_str(m->key, out_, o_.ensure_ascii);
        out_.append(key_sep_);
        child = &m->value;
      } else {
        child = &f.v->as_array()[f.next];
      }
      ++f.next;  // `f` may dangle once open() pushes a frame
      open(*child);
    }
  }

  // Writes a scalar or an empty container whole (false), or opens a frame (true).
  bool open(const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        out_.append("null");
        return false;
      case Kind::kBool:
        out_.append(v.as_bool() ? "true" : "false");
        return false;
      case Kind::kNumber:
        out_.append(v.number_text());
        return false;
      case Kind::kString:
        py_json_escape_str(v.as_string(), out_, o_.ensure_ascii);
        return false;
      case Kind::kArray:
        if (v.as_array().empty()) {
          out_.append("[]");
          return false;
        }
        out_.push_back('[');
        frames_.push_back(Frame{&v, 0, v.as_array().size(), SIZE_MAX, false});
        return true;
      case Kind::kObject: {
        const Object& obj = v.as_object();
        if (obj.empty()) {
          out_.append("{}");
          return false;
        }
        out_.push_back('{');
        size_t start = SIZE_MAX;
        if (o_.sort_keys && obj.size() > 1) {
          start = sorted_.size();
          for (const Member& m : obj) sorted_.push_back(&m);
          std::sort(sorted_.begin() + start, sorted_.end(), by_key);
        }
        frames_.push_back(Frame{&v, 0, obj.size(), start, true});
        return true;
      }
    }
    return false;
  }

  std::string& out_;
  const PyJsonOptions o_;
  const std::string_view item_sep_;
  const std::string_view key_sep_;
  std::vector<Frame> frames_;
  std::vector<const Member*> sorted_;  // key-sorted member lists of the open objects
};

// Hashes the canonical text in `buf` and lets go of a buffer that a huge value grew.
std::string md5_prefix16(std::string& buf) {
  const std::array<uint8_t, 16> d = md5_digest(buf);
  if (buf.capacity() > (size_t{1} << 20)) std::string().swap(buf);
  std::string hash;
  append_hex(hash, d.data(), 8);
  return hash;
}

// One canonical-text buffer per thread, so hashing many rows does not allocate per row.
std::string& hash_buffer() {
  thread_local std::string buf;
  buf.clear();
  return buf;
}

}  // namespace

void py_json_escape_str(std::string_view text, std::string& out, bool ensure_ascii) {
  const std::array<bool, 256>& stop = ensure_ascii ? kStopAscii : kStopRaw;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out.push_back('"');
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && !stop[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    switch (c) {
      case '"': out.append("\\\""); ++p; continue;
      case '\\': out.append("\\\\"); ++p; continue;
      case '\b': out.append("\\b"); ++p; continue;
      case '\t': out.append("\\t"); ++p; continue;
      case '\n': out.append("\\n"); ++p; continue;
      case '\f': out.append("\\f"); ++p; continue;
      case '\r': out.append("\\r"); ++p; continue;
      default: break;
    }
    if (c < 0x80) {  // other controls, and DEL under ensure_ascii
      append_u_escape(out, c);
      ++p;
      continue;
    }
    uint32_t cp = 0xFFFD;
    size_t n = decode_utf8(p, static_cast<size_t>(end - p), &cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (cp >= 0x10000) {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    p += n;
  }
  out.push_back('"');
}

void py_json_dumps(const Value& value, std::string& out, PyJsonOptions options) {
  Writer(out, options).write(value);
}

std::string py_json_dumps_list(std::span<const Value> values) {
  std::string out = "[";
  Writer w(out, kPyJsonCompact);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.push_back(',');
    w.write(values[i]);
  }
  out.push_back(']');
  return out;
}

std::string py_json_dumps_list(std::span<const Value* const> values) {
  std::string out = "[";
  Writer w(out, kPyJsonCompact);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.push_back(',');
    w.write(*values[i]);
  }
  out.push_back(']');
  return out;
}

std::string compact_json(const Value& value) {
  std::string out;
  py_json_dumps(value, out, kPyJsonCompact);
  return out;
}

std::string item_hash(const Value& value) {
  std::string& buf = hash_buffer();
  py_json_dumps(value, buf, kPyJsonCanonical);
  return md5_prefix16(buf);
}

std::string item_hash_over_fields(const Value& value, const std::set<std::string>& excluded) {
  if (excluded.empty() || !value.is_object()) return item_hash(value);
  std::vector<const Member*> kept;
  kept.reserve(value.as_object().size());
  for (const Member& m : value.as_object()) {
    if (excluded.find(m.key) == excluded.end()) kept.push_back(&m);
  }
  std::sort(kept.begin(), kept.end(), by_key);
  std::string& buf = hash_buffer();
  Writer(buf, kPyJsonCanonical).write_members(kept);
  return md5_prefix16(buf);
}

}  // namespace wisp
