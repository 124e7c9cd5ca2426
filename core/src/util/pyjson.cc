#include "util/pyjson.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "util/digest.h"
#include "util/json_string_scan.h"
#include "util/md5_multi.h"
#include "util/short_copy.h"

namespace wisp {

namespace {

using json::Array;
using json::Kind;
using json::Member;
using json::Object;
using json::Value;

constexpr char kHex[] = "0123456789abcdef";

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
      *cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      return 4;
    }
  }
  return 0;
}

// A growable byte buffer written through a raw pointer: the writer's inner loops do one
// capacity check per token instead of one per byte. It grows with realloc, which moves big
// blocks by remapping pages rather than copying them.
class OutBuf {
 public:
  OutBuf() = default;
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;
  ~OutBuf() { std::free(begin_); }

  void clear() { cur_ = begin_; }
  const char* data() const { return begin_; }
  size_t size() const { return static_cast<size_t>(cur_ - begin_); }
  std::string_view view() const { return std::string_view(begin_, size()); }

  // Room for n more bytes; write through the pointer, then commit() the new end.
  char* reserve(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) grow(n);
    return cur_;
  }
  void commit(char* p) { cur_ = p; }
  void append(const char* s, size_t n) {
    char* d = reserve(n);
    // Most runs are short.
    copy_short(d, s, n);
    cur_ = d + n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void put(char c) {
    reserve(1);
    *cur_++ = c;
  }
  // Gives back the memory a huge value made the buffer grow to.
  void trim() {
    if (static_cast<size_t>(end_ - begin_) > (size_t{1} << 20)) {
      std::free(begin_);
      begin_ = cur_ = end_ = nullptr;
    }
  }

 private:
  void grow(size_t n) {
    const size_t used = size();
    const size_t cap = std::max({2 * static_cast<size_t>(end_ - begin_), used + n, size_t{1024}});
    char* b = static_cast<char*>(std::realloc(begin_, cap));
    if (b == nullptr) throw std::bad_alloc();
    begin_ = b;
    cur_ = b + used;
    end_ = b + cap;
  }

  char* begin_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

inline char* put_u_escape(char* w, uint32_t unit) {
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHex[(unit >> 12) & 0xF];
  w[3] = kHex[(unit >> 8) & 0xF];
  w[4] = kHex[(unit >> 4) & 0xF];
  w[5] = kHex[unit & 0xF];
  return w + 6;
}

// The first byte at or after p that the writer must escape, or `end`.
inline const unsigned char* next_stop(const unsigned char* p, const unsigned char* end,
                                      bool ensure_ascii) {
  if (ensure_ascii) {
    p = json_scan::skip_plain<true, true>(p, end);
    if (end - p < 8) p = json_scan::find_stop_short<true, true>(p, end);
  } else {
    p = json_scan::skip_plain<false, false>(p, end);
    if (end - p < 8) p = json_scan::find_stop_short<false, false>(p, end);
  }
  return p;
}

void escape_into(OutBuf& b, std::string_view text, bool ensure_ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const unsigned char* stop = next_stop(p, end, ensure_ascii);
  if (stop == end) {  // most strings: nothing to escape, one reservation for all of it
    char* w = b.reserve(text.size() + 2);
    w[0] = '"';
    copy_short(w + 1, text.data(), text.size());
    w[text.size() + 1] = '"';
    b.commit(w + text.size() + 2);
    return;
  }
  b.put('"');
  while (true) {
    b.append(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    p = stop;
    if (p == end) break;
    char* w = b.reserve(12);
    const unsigned char c = *p;
    const char* two = nullptr;
    switch (c) {
      case '"':
        two = "\\\"";
        break;
      case '\\':
        two = "\\\\";
        break;
      case '\b':
        two = "\\b";
        break;
      case '\t':
        two = "\\t";
        break;
      case '\n':
        two = "\\n";
        break;
      case '\f':
        two = "\\f";
        break;
      case '\r':
        two = "\\r";
        break;
      default:
        break;
    }
    if (two != nullptr) {
      w[0] = two[0];
      w[1] = two[1];
      b.commit(w + 2);
      ++p;
    } else if (c < 0x80) {  // other controls, and DEL under ensure_ascii
      b.commit(put_u_escape(w, c));
      ++p;
    } else {
      uint32_t cp = 0xFFFD;
      size_t n = decode_utf8(p, static_cast<size_t>(end - p), &cp);
      if (n == 0) {
        cp = 0xFFFD;
        n = 1;
      }
      if (cp >= 0x10000) {
        w = put_u_escape(w, 0xD800 + ((cp - 0x10000) >> 10));
        w = put_u_escape(w, 0xDC00 + (cp & 0x3FF));
      } else {
        w = put_u_escape(w, cp);
      }
      b.commit(w);
      p += n;
    }
    stop = next_stop(p, end, ensure_ascii);
  }
  b.put('"');
}

// Byte order of keys (UTF-8 bytes compare like code points, Python's order). Most keys differ
// in their first byte, which is compared inline.
inline bool key_less(const Member* a, const Member* b) {
  const std::string& x = a->key;
  const std::string& y = b->key;
  const size_t n = std::min(x.size(), y.size());
  if (n != 0 && x[0] != y[0]) {
    return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
  }
  const int c = std::memcmp(x.data(), y.data(), n);
  return c < 0 || (c == 0 && x.size() < y.size());
}

void sort_members(const Member** first, const Member** last) {
  // Fewer than two need no order; an empty list may start at null, where first + 1 is UB.
  if (last - first < 2) return;
  if (last - first <= 16) {  // rows have few keys: insertion sort beats std::sort's set-up
    for (const Member** i = first + 1; i < last; ++i) {
      const Member* m = *i;
      const Member** j = i;
      while (j > first && key_less(m, *(j - 1))) {
        *j = *(j - 1);
        --j;
      }
      *j = m;
    }
    return;
  }
  std::sort(first, last, key_less);
}

struct Frame {
  const Value* v;       // the container (nullptr for an explicit member list)
  size_t next;          // index of the next element/member
  size_t end;           // number of elements/members
  size_t sorted_start;  // members come from sorted[sorted_start...], or SIZE_MAX
  bool is_object;
};

// Per-thread scratch of the writer: no call allocates once these have grown. The writer
// never calls out, so a thread is never inside two writes at once.
struct Scratch {
  OutBuf buf;
  std::vector<Frame> frames;
  std::vector<const Member*> sorted;           // key-sorted member lists of the open objects
  std::array<std::vector<uint8_t>, 33> perms;  // last key order seen, by object size

  void reset() {
    buf.clear();
    frames.clear();
    sorted.clear();
  }
  // Gives back what a huge value made the buffers grow to.
  void trim() {
    buf.trim();
    if (frames.capacity() > 4096) std::vector<Frame>().swap(frames);
    if (sorted.capacity() > 65536) std::vector<const Member*>().swap(sorted);
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  s.reset();
  return s;
}

// Iterative writer: one frame per open array/object, so depth costs heap, not stack.
class Writer {
 public:
  Writer(OutBuf& b, Scratch& s, PyJsonOptions o)
      : b_(b), frames_(s.frames), sorted_(s.sorted), perms_(s.perms), o_(o), compact_(o.compact) {}

  void write(const Value& root) {
    if (!open(root)) return;
    run();
  }

  // Writes "{" members "}" for an explicit member list, already in the wanted order.
  void write_members(std::span<const Member* const> members) {
    if (members.empty()) {
      b_.append("{}", 2);
      return;
    }
    b_.put('{');
    const size_t start = sorted_.size();
    sorted_.insert(sorted_.end(), members.begin(), members.end());
    frames_.push_back(Frame{nullptr, 0, members.size(), start, true});
    run();
  }

 private:
  // ", " or ": ", or the character alone when compact: fixed-size stores, not a copy call.
  void put_sep(char c) {
    if (compact_) {
      b_.put(c);
    } else {
      char* w = b_.reserve(2);
      w[0] = c;
      w[1] = ' ';
      b_.commit(w + 2);
    }
  }

  // The separator before a member (none for the first), its key and the colon. A key with
  // nothing to escape, nearly every key, goes out under one reservation.
  void put_key(std::string_view key, bool first) {
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    if (next_stop(p, p + key.size(), o_.ensure_ascii) == p + key.size()) {
      char* w = b_.reserve(key.size() + 6);
      if (!first) {
        *w++ = ',';
        if (!compact_) *w++ = ' ';
      }
      *w++ = '"';
      copy_short(w, key.data(), key.size());
      w += key.size();
      *w++ = '"';
      *w++ = ':';
      if (!compact_) *w++ = ' ';
      b_.commit(w);
      return;
    }
    if (!first) put_sep(',');
    escape_into(b_, key, o_.ensure_ascii);
    put_sep(':');
  }

  void run() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.next == f.end) {
        b_.put(f.is_object ? '}' : ']');
        if (f.sorted_start != SIZE_MAX) sorted_.resize(f.sorted_start);
        frames_.pop_back();
        continue;
      }
      const Value* child;
      if (f.is_object) {
        const Member* m = f.sorted_start != SIZE_MAX ? sorted_[f.sorted_start + f.next]
                                                     : &f.v->as_object()[f.next];
        put_key(m->key, f.next == 0);
        child = &m->value;
      } else {
        if (f.next != 0) put_sep(',');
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
        b_.append("null", 4);
        return false;
      case Kind::kBool:
        if (v.as_bool()) {
          b_.append("true", 4);
        } else {
          b_.append("false", 5);
        }
        return false;
      case Kind::kNumber:
        b_.append(v.number_text());
        return false;
      case Kind::kString:
        escape_into(b_, v.as_string(), o_.ensure_ascii);
        return false;
      case Kind::kArray:
        if (v.as_array().empty()) {
          b_.append("[]", 2);
          return false;
        }
        b_.put('[');
        frames_.push_back(Frame{&v, 0, v.as_array().size(), SIZE_MAX, false});
        return true;
      case Kind::kObject: {
        const Object& obj = v.as_object();
        if (obj.empty()) {
          b_.append("{}", 2);
          return false;
        }
        b_.put('{');
        size_t start = SIZE_MAX;
        if (o_.sort_keys && obj.size() > 1) {
          start = sorted_.size();
          sort_object(obj, start);
        }
        frames_.push_back(Frame{&v, 0, obj.size(), start, true});
        return true;
      }
    }
    return false;
  }

  // Appends the members of `obj` to sorted_ in key order. Rows of one array usually share
  // their keys: the order found for the last object of the same size is tried first and
  // checked with n-1 comparisons; only when it does not fit is the object sorted afresh.
  void sort_object(const Object& obj, size_t start) {
    const size_t n = obj.size();
    std::vector<uint8_t>* perm = n < perms_.size() ? &perms_[n] : nullptr;
    if (perm != nullptr && perm->size() == n) {
      for (uint8_t i : *perm) sorted_.push_back(&obj[i]);
      const Member* const* m = sorted_.data() + start;
      size_t i = 1;
      while (i < n && key_less(m[i - 1], m[i])) ++i;
      if (i == n) return;  // strictly ascending: keys are unique, so this is the order
      sorted_.resize(start);
    }
    for (const Member& m : obj) sorted_.push_back(&m);
    sort_members(sorted_.data() + start, sorted_.data() + sorted_.size());
    if (perm != nullptr) {
      perm->resize(n);
      for (size_t i = 0; i < n; ++i)
        (*perm)[i] = static_cast<uint8_t>(sorted_[start + i] - obj.data());
    }
  }

  OutBuf& b_;
  std::vector<Frame>& frames_;
  std::vector<const Member*>& sorted_;
  std::array<std::vector<uint8_t>, 33>& perms_;
  const PyJsonOptions o_;
  const bool compact_;
};

// Writes the canonical text of `value` (or of an explicit member list) and fingerprints it.
template <typename WriteFn>
std::string fingerprint(WriteFn write) {
  Scratch& s = scratch();
  Writer w(s.buf, s, kPyJsonCanonical);
  write(w);
  const std::array<uint8_t, 16> d = md5_digest(s.buf.view());
  s.trim();
  std::string hash;
  append_hex(hash, d.data(), 8);
  return hash;
}

// Hands the scratch buffer's text to the caller.
void move_out(Scratch& s, std::string& out) {
  out.append(s.buf.data(), s.buf.size());
  s.trim();
}

}  // namespace

void py_json_escape_str(std::string_view text, std::string& out, bool ensure_ascii) {
  Scratch& s = scratch();
  escape_into(s.buf, text, ensure_ascii);
  move_out(s, out);
}

void py_json_dumps(const Value& value, std::string& out, PyJsonOptions options) {
  Scratch& s = scratch();
  Writer(s.buf, s, options).write(value);
  move_out(s, out);
}

namespace {

template <typename Get>
std::string dumps_list(size_t n, Get get) {
  Scratch& s = scratch();
  Writer w(s.buf, s, kPyJsonCompact);
  s.buf.put('[');
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) s.buf.put(',');
    w.write(get(i));
  }
  s.buf.put(']');
  std::string out;
  move_out(s, out);
  return out;
}

}  // namespace

std::string py_json_dumps_list(std::span<const Value> values) {
  return dumps_list(values.size(), [&](size_t i) -> const Value& { return values[i]; });
}

std::string py_json_dumps_list(std::span<const Value* const> values) {
  return dumps_list(values.size(), [&](size_t i) -> const Value& { return *values[i]; });
}

size_t py_json_compact_size(const Value& value) {
  Scratch& s = scratch();
  Writer(s.buf, s, kPyJsonCompact).write(value);
  const size_t n = s.buf.size();
  s.trim();
  return n;
}

size_t py_json_compact_size_lower_bound(const Value& v, std::vector<const Value*>& stack) {
  size_t total = 0;
  stack.assign(1, &v);
  while (!stack.empty()) {
    const Value& at = *stack.back();
    stack.pop_back();
    switch (at.kind()) {
      case Kind::kNull:
        total += 4;
        break;
      case Kind::kBool:
        total += at.as_bool() ? 4 : 5;
        break;
      case Kind::kNumber:
        total += at.number_text().size();
        break;
      case Kind::kString:
        total += at.as_string().size() + 2;
        break;
      case Kind::kArray: {
        const Array& a = at.as_array();
        total += a.empty() ? 2 : a.size() + 1;  // brackets and commas
        for (const Value& x : a) stack.push_back(&x);
        break;
      }
      case Kind::kObject: {
        const Object& o = at.as_object();
        total += o.empty() ? 2 : o.size() + 1;  // braces and commas
        for (const Member& m : o) {
          total += m.key.size() + 3;  // quotes and colon
          stack.push_back(&m.value);
        }
        break;
      }
    }
  }
  return total;
}

std::string compact_json(const Value& value) {
  std::string out;
  py_json_dumps(value, out, kPyJsonCompact);
  return out;
}

std::string item_hash(const Value& value) {
  return fingerprint([&](Writer& w) { w.write(value); });
}

namespace {

// Writes the canonical texts of n values into one buffer, a chunk at a time, and hands each
// value's MD5 to emit(i, digest): the texts stay in cache until hashed, and the digests of a
// chunk are computed several at a time, which is far quicker than one MD5 call per value.
template <typename WriteFn, typename EmitFn>
void digest_in_chunks(size_t n, WriteFn write, EmitFn emit) {
  // Chunks large enough that lanes seldom wait for the last long text of a chunk.
  constexpr size_t kChunkValues = 1024;
  constexpr size_t kChunkBytes = 256 << 10;
  std::vector<size_t> ends;
  std::vector<std::string_view> texts;
  std::vector<std::array<uint8_t, 16>> digests;
  ends.reserve(std::min(n, kChunkValues));
  texts.reserve(std::min(n, kChunkValues));
  digests.resize(std::min(n, kChunkValues));
  Scratch& s = scratch();
  Writer w(s.buf, s, kPyJsonCanonical);
  size_t i = 0;
  while (i < n) {
    const size_t first = i;
    s.buf.clear();
    ends.clear();
    while (i < n && ends.size() < kChunkValues && s.buf.size() < kChunkBytes) {
      write(w, i++);
      ends.push_back(s.buf.size());
    }
    texts.clear();
    size_t begin = 0;
    for (size_t end : ends) {  // views only now: the buffer may move while it grows
      texts.emplace_back(s.buf.data() + begin, end - begin);
      begin = end;
    }
    md5_digests(texts, digests);
    for (size_t k = 0; k < texts.size(); ++k) emit(first + k, digests[k]);
  }
  s.trim();
}

// The members of an object that are not in `excluded`, in key order.
void kept_members(const Value& object, const std::set<std::string>& excluded,
                  std::vector<const Member*>& kept) {
  kept.clear();
  for (const Member& m : object.as_object()) {
    if (excluded.find(m.key) == excluded.end()) kept.push_back(&m);
  }
  sort_members(kept.data(), kept.data() + kept.size());
}

}  // namespace

std::vector<std::string> item_hashes(std::span<const Value> values) {
  std::vector<std::string> hashes;
  hashes.reserve(values.size());
  digest_in_chunks(
      values.size(), [&](Writer& w, size_t i) { w.write(values[i]); },
      [&](size_t, const std::array<uint8_t, 16>& d) {
        std::string& h = hashes.emplace_back(16, '\0');
        for (size_t j = 0; j < 8; ++j) {
          h[2 * j] = kHex[d[j] >> 4];
          h[2 * j + 1] = kHex[d[j] & 0xF];
        }
      });
  return hashes;
}

void item_hash_words_over_fields(std::span<const Value* const> values,
                                 const std::set<std::string>& excluded, std::span<uint64_t> out) {
  // Rows of one array mostly share their member names in one order: the kept members found
  // for one row, in key order, serve the next rows while their names are the same (names are
  // unique within an object, so equal names give equal choices).
  std::vector<std::string_view> names;  // of the row the order was found for
  std::vector<uint32_t> order;          // positions of its kept members, in key order
  std::vector<const Member*> kept;
  digest_in_chunks(
      values.size(),
      [&](Writer& w, size_t i) {
        const Value& v = *values[i];
        if (excluded.empty() || !v.is_object()) {
          w.write(v);
          return;
        }
        const Object& obj = v.as_object();
        bool same = obj.size() == names.size();
        for (size_t j = 0; same && j < obj.size(); ++j) same = obj[j].key == names[j];
        if (!same) {
          kept_members(v, excluded, kept);
          names.clear();
          for (const Member& m : obj) names.push_back(m.key);
          order.clear();
          for (const Member* m : kept) order.push_back(static_cast<uint32_t>(m - obj.data()));
        }
        kept.clear();
        for (uint32_t j : order) kept.push_back(&obj[j]);
        w.write_members(kept);
      },
      [&](size_t i, const std::array<uint8_t, 16>& d) {
        uint64_t word = 0;
        for (size_t j = 0; j < 8; ++j) word = (word << 8) | d[j];
        out[i] = word;
      });
}

std::string item_hash_over_fields(const Value& value, const std::set<std::string>& excluded) {
  if (excluded.empty() || !value.is_object()) return item_hash(value);
  std::vector<const Member*> kept;
  kept_members(value, excluded, kept);
  return fingerprint([&](Writer& w) { w.write_members(kept); });
}

}  // namespace wisp
