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
#include "util/utf8.h"

namespace wisp {

namespace {

using json::Array;
using json::Kind;
using json::Member;
using json::Object;
using json::Value;

constexpr char kHex[] = "0123456789abcdef";

// A growable byte buffer written through a raw pointer: the writer's inner loops do one
// capacity check per token instead of one per byte. It grows with realloc, which moves big
// blocks by remapping pages rather than copying them.
//
// Over a string, it writes into the string's own storage instead, sized `hint` bytes at
// once: a text that must end in a string is then written once, in place, instead of into a
// buffer of doubling size and copied out (for a big text: a copy, and the page faults of two
// buffers). A hint below the text costs a move of the string; finish() sets its length.
class OutBuf {
 public:
  OutBuf() = default;
  OutBuf(std::string& target, size_t hint) : target_(&target) {
    target.clear();
    point_at_target(0, std::max<size_t>(hint, 16));
  }
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;
  ~OutBuf() {
    if (target_ == nullptr) std::free(begin_);
  }

  // Over a string: cuts it to what was written and gives back a capacity far beyond that.
  void finish() {
    target_->resize(size());
    const size_t spare = target_->capacity() - target_->size();
    if (spare > 4096 && spare > target_->size() / 16) target_->shrink_to_fit();
    begin_ = cur_ = end_ = nullptr;
  }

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
    if (target_ == nullptr && static_cast<size_t>(end_ - begin_) > (size_t{1} << 20)) {
      std::free(begin_);
      begin_ = cur_ = end_ = nullptr;
    }
  }

 private:
  void grow(size_t n) {
    const size_t used = size();
    if (target_ != nullptr) {
      // A hint falls short only by the escapes it did not count; the string's own growth
      // doubles its room.
      point_at_target(used, used + n);
      return;
    }
    const size_t cap = std::max({2 * static_cast<size_t>(end_ - begin_), used + n, size_t{1024}});
    char* b = static_cast<char*>(std::realloc(begin_, cap));
    if (b == nullptr) throw std::bad_alloc();
    begin_ = b;
    cur_ = b + used;
    end_ = b + cap;
  }

  void point_at_target(size_t used, size_t cap) {
    target_->resize(cap);
    // A growing string takes at least twice its old room: write into all of it, or finish()
    // would find the unused part spare and copy the text to give it back.
    target_->resize(target_->capacity());
    begin_ = target_->data();
    cur_ = begin_ + used;
    end_ = begin_ + target_->size();
  }

  std::string* target_ = nullptr;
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

#if defined(__SSE2__)
// first_stop for 16 bytes or more: 32 bytes a step, then one block that ends at `end` (the
// bytes it shares with the blocks before are known plain).
template <bool kAscii>
const unsigned char* first_stop_long(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 32) {
    const uint32_t m = json_scan::stop_bits16<kAscii, kAscii>(p) |
                       (json_scan::stop_bits16<kAscii, kAscii>(p + 16) << 16);
    if (m != 0) return p + __builtin_ctz(m);
    p += 32;
  }
  if (end - p >= 16) {
    const unsigned m = json_scan::stop_bits16<kAscii, kAscii>(p);
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
  if (p == end) return end;
  const unsigned char* last = end - 16;
  const unsigned m = json_scan::stop_bits16<kAscii, kAscii>(last);
  return m != 0 ? last + __builtin_ctz(m) : end;
}
#endif

// The first byte in [p, end) the writer must escape, or `end`. Texts of any length are read in
// whole words or blocks, overlapping at the end, never byte by byte.
template <bool kAscii>
[[gnu::always_inline]] inline const unsigned char* first_stop(const unsigned char* p,
                                                              const unsigned char* end) {
  const size_t n = static_cast<size_t>(end - p);
#if defined(__SSE2__)
  if (n >= 16) return first_stop_long<kAscii>(p, end);
#endif
  if (n >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    uint64_t m = json_scan::stop_mask<kAscii, kAscii>(x);
    if (m != 0) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
    while (end - p >= 8) {  // only without SSE2
      std::memcpy(&x, p, 8);
      m = json_scan::stop_mask<kAscii, kAscii>(x);
      if (m != 0) return p + (__builtin_ctzll(m) >> 3);
      p += 8;
    }
    if (p == end) return end;
    std::memcpy(&x, end - 8, 8);
    m = json_scan::stop_mask<kAscii, kAscii>(x);
    return m != 0 ? end - 8 + (__builtin_ctzll(m) >> 3) : end;
  }
  return json_scan::find_stop_short<kAscii, kAscii>(p, end);
}

// The escape of the byte or character at p (which must be escaped) written at w; advances p.
template <bool kAscii>
[[gnu::always_inline]] inline char* put_escape(char* w, const unsigned char*& p,
                                               const unsigned char* end) {
  const unsigned char c = *p;
  char second = 0;
  switch (c) {
    case '"':
      second = '"';
      break;
    case '\\':
      second = '\\';
      break;
    case '\b':
      second = 'b';
      break;
    case '\t':
      second = 't';
      break;
    case '\n':
      second = 'n';
      break;
    case '\f':
      second = 'f';
      break;
    case '\r':
      second = 'r';
      break;
    default:
      break;
  }
  if (second != 0) {
    w[0] = '\\';
    w[1] = second;
    ++p;
    return w + 2;
  }
  if (c < 0x80) {  // other controls, and DEL under ensure_ascii
    ++p;
    return put_u_escape(w, c);
  }
  char32_t cp = 0xFFFD;
  size_t n = utf8::decode_sequence(p, static_cast<size_t>(end - p), &cp);
  if (n == 0) {
    cp = 0xFFFD;
    n = 1;
  }
  p += n;
  if (cp >= 0x10000) {
    w = put_u_escape(w, 0xD800 + ((cp - 0x10000) >> 10));
    return put_u_escape(w, 0xDC00 + (cp & 0x3FF));
  }
  return put_u_escape(w, cp);
}

// Writes the escaped rest of a string from `p`, the first byte to escape, then the closing
// quotation mark (the opening one and the plain bytes before `p` are written). A piece of the
// text at a time gets room for its worst case (six bytes out per byte in), so the runs and
// escapes inside it are written without a capacity check each; a character that starts in
// the piece may end up to three bytes past it (twelve bytes out for four in).
template <bool kAscii>
[[gnu::noinline]] void escape_rest(OutBuf& b, const unsigned char* p, const unsigned char* end) {
  constexpr size_t kPiece = 4096;
  while (p < end) {
    const unsigned char* piece_end = static_cast<size_t>(end - p) > kPiece ? p + kPiece : end;
    char* w = b.reserve(6 * static_cast<size_t>(piece_end - p) + 16);
#if defined(__SSE2__)
    // Escapes close together (a table's quoted cells held in a string): each block is copied
    // whole and the output moves on past its plain bytes only, so an escape costs one load
    // and one store instead of a search and a copy of the run before it. The room reserved
    // covers a whole block written past the piece's worst case.
    while (piece_end - p >= 32) {
      const uint32_t m = json_scan::stop_bits16<kAscii, kAscii>(p) |
                         (json_scan::stop_bits16<kAscii, kAscii>(p + 16) << 16);
      std::memcpy(w, p, 32);
      if (m == 0) {
        p += 32;
        w += 32;
        continue;
      }
      const unsigned at = static_cast<unsigned>(__builtin_ctz(m));
      p += at;
      w = put_escape<kAscii>(w + at, p, end);
    }
#endif
    while (p < piece_end) {
      const unsigned char* stop = first_stop<kAscii>(p, piece_end);
      const size_t run = static_cast<size_t>(stop - p);
      copy_short(w, reinterpret_cast<const char*>(p), run);
      w += run;
      p = stop;
      if (p == piece_end) break;
      w = put_escape<kAscii>(w, p, end);
    }
    b.commit(w);
  }
  b.put('"');
}

// One string literal whose first byte to escape is `stop` (or the end), written at `w`: the
// write position, past any bytes written but not yet committed, with room reserved for the
// literal's plain start and both quotation marks. The rest, when there is any, is escaped.
template <bool kAscii>
[[gnu::always_inline]] inline void put_string_at(OutBuf& b, char* w, std::string_view text,
                                                 const unsigned char* stop) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const size_t plain = static_cast<size_t>(stop - p);
  *w++ = '"';
  copy_short(w, text.data(), plain);
  w += plain;
  if (stop == end) {  // most strings: nothing to escape
    *w++ = '"';
    b.commit(w);
    return;
  }
  b.commit(w);
  escape_rest<kAscii>(b, stop, end);
}

template <bool kAscii>
inline void escape_into(OutBuf& b, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* stop = first_stop<kAscii>(p, p + text.size());
  put_string_at<kAscii>(b, b.reserve(static_cast<size_t>(stop - p) + 2), text, stop);
}

void escape_into(OutBuf& b, std::string_view text, bool ensure_ascii) {
  if (ensure_ascii) {
    escape_into<true>(b, text);
  } else {
    escape_into<false>(b, text);
  }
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

// Appends the members of `obj` to `sorted` in key order. Rows of one array usually share
// their keys: the order found for the last object of the same size is tried first and
// checked with n-1 comparisons; only when it does not fit is the object sorted afresh.
void sort_members_into(const Object& obj, size_t start, std::vector<const Member*>& sorted,
                       std::array<std::vector<uint8_t>, 33>& perms) {
  const size_t n = obj.size();
  std::vector<uint8_t>* perm = n < perms.size() ? &perms[n] : nullptr;
  if (perm != nullptr && perm->size() == n) {
    for (uint8_t i : *perm) sorted.push_back(&obj[i]);
    const Member* const* m = sorted.data() + start;
    size_t i = 1;
    while (i < n && key_less(m[i - 1], m[i])) ++i;
    if (i == n) return;  // strictly ascending: keys are unique, so this is the order
    sorted.resize(start);
  }
  for (const Member& m : obj) sorted.push_back(&m);
  sort_members(sorted.data() + start, sorted.data() + sorted.size());
  if (perm != nullptr) {
    perm->resize(n);
    for (size_t i = 0; i < n; ++i)
      (*perm)[i] = static_cast<uint8_t>(sorted[start + i] - obj.data());
  }
}

struct Frame {
  const Value* v;       // the container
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

// Iterative writer: one frame per open array/object, so depth costs heap, not stack. Takes
// the values nested deeper than the recursive writer goes.
class DeepWriter {
 public:
  DeepWriter(OutBuf& b, Scratch& s, PyJsonOptions o)
      : b_(b), frames_(s.frames), sorted_(s.sorted), perms_(s.perms), o_(o), compact_(o.compact) {}

  void write(const Value& root) {
    if (!open(root)) return;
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

  // The separator before a member (none for the first), its key and the colon.
  void put_key(std::string_view key, bool first) {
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

  void sort_object(const Object& obj, size_t start) {
    sort_members_into(obj, start, sorted_, perms_);
  }

  OutBuf& b_;
  std::vector<Frame>& frames_;
  std::vector<const Member*>& sorted_;
  std::array<std::vector<uint8_t>, 33>& perms_;
  const PyJsonOptions o_;
  const bool compact_;
};

// The writer for the depths documents have: a recursive walk whose loops keep their place in
// registers, which writes a member's separator, key and scalar value under one reservation.
// A value nested deeper than kRecursionLimit goes to the iterative writer, so the stack used
// stays bounded whatever the input.
template <bool kCompact, bool kAscii>
class RecursiveWriter {
 public:
  static constexpr size_t kRecursionLimit = 100;

  RecursiveWriter(OutBuf& b, Scratch& s, PyJsonOptions o) : b_(b), s_(s), o_(o) {}

  void value(const Value& v, size_t depth) {
    switch (v.kind()) {
      case Kind::kString:
        escape_into<kAscii>(b_, v.as_string());
        return;
      case Kind::kArray:
      case Kind::kObject:
        container(v, depth);
        return;
      default: {
        const std::string_view t = scalar_text(v);
        b_.append(t.data(), t.size());
      }
    }
  }

  // "{" members "}" for an explicit member list, already in the wanted order.
  void members(std::span<const Member* const> list) {
    if (list.empty()) {
      b_.append("{}", 2);
      return;
    }
    for (size_t i = 0; i < list.size(); ++i) member(*list[i], i == 0 ? '{' : ',', 0);
    b_.put('}');
  }

  // The text of an object as value() writes it, recording where the text of each member value
  // that is an array or object lies in the buffer, and of each such member of an object
  // member (the parts a table flattens into columns). A place costs 24 bytes to keep, and a
  // text found is read back from the joined text: only texts of kMinRecorded bytes or more get
  // one (recording from 24 bytes on measured slower on API rows); a shorter text is written
  // again where it is needed.
  static constexpr size_t kMinRecorded = 40;
  void object_recording(const Object& o, WrittenSpans& spans) {
    const size_t from = spans.size();
    members_recording(o, 0, spans);
    // The reader lays out an object's members after those of the objects inside it.
    spans.order_from(from);
  }

 private:
  void members_recording(const Object& o, size_t depth, WrittenSpans& spans) {
    if (o.empty()) {
      b_.append("{}", 2);
      return;
    }
    for (size_t i = 0; i < o.size(); ++i) {
      const Member& m = o[i];
      const char lead = i == 0 ? '{' : ',';
      if (!is_filled_container(m.value)) {
        member(m, lead, depth);
        continue;
      }
      const std::string_view key = m.key;
      const auto* kp = reinterpret_cast<const unsigned char*>(key.data());
      if (first_stop<kAscii>(kp, kp + key.size()) == kp + key.size()) [[likely]] {
        b_.commit(put_key(key, lead, 0));
      } else {
        escaped_key(key, lead);
      }
      const size_t begin = b_.size();
      if (depth == 0 && m.value.is_object()) {
        members_recording(m.value.as_object(), 1, spans);
      } else {
        container(m.value, depth + 1);
      }
      if (b_.size() - begin >= kMinRecorded) spans.add(&m.value, begin, b_.size());
    }
    b_.put('}');
  }

  // The text of null, a bool or a number.
  static std::string_view scalar_text(const Value& v) {
    if (v.is_number()) return v.number_text();
    if (v.is_null()) return std::string_view("null", 4);
    return v.as_bool() ? std::string_view("true", 4) : std::string_view("false", 5);
  }

  // Writes `lead` ("{", "[" or ","; a space after "," unless compact) at w.
  static char* put_lead(char* w, char lead) {
    *w++ = lead;
    if (!kCompact && lead == ',') *w++ = ' ';
    return w;
  }

  void container(const Value& v, size_t depth) {
    if (depth >= kRecursionLimit) [[unlikely]] {
      DeepWriter(b_, s_, o_).write(v);
      return;
    }
    if (v.is_array()) {
      const Array& a = v.as_array();
      if (a.empty()) {
        b_.append("[]", 2);
        return;
      }
      for (size_t i = 0; i < a.size(); ++i) element(a[i], i == 0 ? '[' : ',', depth);
      b_.put(']');
      return;
    }
    const Object& o = v.as_object();
    if (o.empty()) {
      b_.append("{}", 2);
      return;
    }
    if (o_.sort_keys && o.size() > 1) {
      // Nested objects append their own orders after this one's: read by index.
      std::vector<const Member*>& sorted = s_.sorted;
      const size_t start = sorted.size();
      sort_members_into(o, start, sorted, s_.perms);
      for (size_t i = 0; i < o.size(); ++i) member(*sorted[start + i], i == 0 ? '{' : ',', depth);
      sorted.resize(start);
    } else {
      for (size_t i = 0; i < o.size(); ++i) member(o[i], i == 0 ? '{' : ',', depth);
    }
    b_.put('}');
  }

  // One array element after `lead`.
  [[gnu::always_inline]] void element(const Value& x, char lead, size_t depth) {
    switch (x.kind()) {
      case Kind::kString: {
        const std::string_view s = x.as_string();
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        string_after(put_lead(b_.reserve(2), lead), s, first_stop<kAscii>(p, p + s.size()));
        return;
      }
      case Kind::kArray:
      case Kind::kObject:
        b_.commit(put_lead(b_.reserve(2), lead));
        container(x, depth + 1);
        return;
      default: {
        const std::string_view t = scalar_text(x);
        char* w = put_lead(b_.reserve(t.size() + 2), lead);
        copy_short(w, t.data(), t.size());
        b_.commit(w + t.size());
      }
    }
  }

  // The string literal of `s` (first byte to escape at `stop`), after the bytes already written
  // up to `w` (not yet committed).
  [[gnu::always_inline]] void string_after(char* w, std::string_view s, const unsigned char* stop) {
    const size_t used = static_cast<size_t>(w - (b_.data() + b_.size()));
    const size_t plain =
        static_cast<size_t>(stop - reinterpret_cast<const unsigned char*>(s.data()));
    // Reserving keeps the bytes written before w.
    put_string_at<kAscii>(b_, b_.reserve(used + plain + 2) + used, s, stop);
  }

  // `lead`, the key and the colon at the write position, with room for `extra` more bytes.
  [[gnu::always_inline]] char* put_key(std::string_view key, char lead, size_t extra) {
    char* w = put_lead(b_.reserve(key.size() + extra + 6), lead);
    *w++ = '"';
    copy_short(w, key.data(), key.size());
    w += key.size();
    *w++ = '"';
    *w++ = ':';
    if (!kCompact) *w++ = ' ';
    return w;
  }

  // One member after `lead`: nearly every key has nothing to escape, and then the key and a
  // scalar value go out together.
  [[gnu::always_inline]] void member(const Member& m, char lead, size_t depth) {
    const std::string_view key = m.key;
    const auto* kp = reinterpret_cast<const unsigned char*>(key.data());
    if (first_stop<kAscii>(kp, kp + key.size()) != kp + key.size()) [[unlikely]] {
      escaped_key_member(m, lead, depth);
      return;
    }
    const Value& v = m.value;
    switch (v.kind()) {
      case Kind::kString: {
        const std::string_view s = v.as_string();
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const unsigned char* stop = first_stop<kAscii>(p, p + s.size());
        // Room for the key and the string's plain start at once.
        put_string_at<kAscii>(b_, put_key(key, lead, static_cast<size_t>(stop - p) + 2), s, stop);
        return;
      }
      case Kind::kArray:
      case Kind::kObject:
        b_.commit(put_key(key, lead, 0));
        container(v, depth + 1);
        return;
      default: {
        const std::string_view t = scalar_text(v);
        char* w = put_key(key, lead, t.size());
        copy_short(w, t.data(), t.size());
        b_.commit(w + t.size());
      }
    }
  }

  [[gnu::noinline]] void escaped_key_member(const Member& m, char lead, size_t depth) {
    escaped_key(m.key, lead);
    value(m.value, depth + 1);
  }

  // `lead`, a key that has something to escape, and the colon.
  void escaped_key(std::string_view key, char lead) {
    b_.commit(put_lead(b_.reserve(2), lead));
    escape_into<kAscii>(b_, key);
    char* w = b_.reserve(2);
    *w++ = ':';
    if (!kCompact) *w++ = ' ';
    b_.commit(w);
  }

  static bool is_filled_container(const Value& v) {
    return (v.is_array() && !v.as_array().empty()) || (v.is_object() && !v.as_object().empty());
  }

  OutBuf& b_;
  Scratch& s_;
  const PyJsonOptions o_;
};

// The writer every entry point uses: the recursive writer made for the options.
class Writer {
 public:
  Writer(OutBuf& b, Scratch& s, PyJsonOptions o) : b_(b), s_(s), o_(o) {}

  void write(const Value& root) {
    with_writer([&](auto w) { w.value(root, 0); });
  }
  void write_members(std::span<const Member* const> members) {
    with_writer([&](auto w) { w.members(members); });
  }

 private:
  template <typename F>
  void with_writer(F f) {
    if (o_.compact) {
      if (o_.ensure_ascii) {
        f(RecursiveWriter<true, true>(b_, s_, o_));
      } else {
        f(RecursiveWriter<true, false>(b_, s_, o_));
      }
    } else if (o_.ensure_ascii) {
      f(RecursiveWriter<false, true>(b_, s_, o_));
    } else {
      f(RecursiveWriter<false, false>(b_, s_, o_));
    }
  }

  OutBuf& b_;
  Scratch& s_;
  const PyJsonOptions o_;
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

namespace {

// The lower-bound length of a scalar; 0 for a container.
inline size_t scalar_len_lower_bound(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return 4;
    case Kind::kBool:
      return v.as_bool() ? 4 : 5;
    case Kind::kNumber:
      return v.number_text().size();
    case Kind::kString:
      return v.as_string().size() + 2;
    default:
      return 0;
  }
}

}  // namespace

namespace {

// The lower bound of py_json_compact_size_lower_bound; with kEscapable, `escapable` gets the
// bytes of the strings and keys inside too (see join_member_place_bound).
template <bool kEscapable>
size_t lower_bound_walk(const Value& v, std::vector<const Value*>& stack, size_t* escapable) {
  if (!v.is_array() && !v.is_object()) {
    if (kEscapable && v.is_string()) *escapable += v.as_string().size();
    return scalar_len_lower_bound(v);
  }
  size_t total = 0;
  size_t bytes = 0;
  stack.assign(1, &v);
  // Scalars are summed where their container lists them: only containers go on the stack.
  auto add = [&](const Value& x) {
    if (x.is_array() || x.is_object()) {
      stack.push_back(&x);
    } else {
      if (kEscapable && x.is_string()) bytes += x.as_string().size();
      total += scalar_len_lower_bound(x);
    }
  };
  while (!stack.empty()) {
    const Value& at = *stack.back();
    stack.pop_back();
    if (at.is_array()) {
      const Array& a = at.as_array();
      total += a.empty() ? 2 : a.size() + 1;  // brackets and commas
      for (const Value& x : a) add(x);
    } else {
      const Object& o = at.as_object();
      total += o.empty() ? 2 : o.size() + 1;  // braces and commas
      for (const Member& m : o) {
        total += m.key.size() + 3;  // quotes and colon
        if (kEscapable) bytes += m.key.size();
        add(m.value);
      }
    }
  }
  if (kEscapable) *escapable += bytes;
  return total;
}

}  // namespace

namespace {

// lower_bound_walk<true> of an object whose container members, and theirs for `levels` more
// levels, are recorded as they are written: counts in `places` those whose text can reach the
// recorded length (an escape writes a byte as at most six characters, so a text is at most
// its lower bound plus five characters per byte of the strings and keys inside it).
size_t recorded_object_bound(const Object& o, size_t levels, std::vector<const Value*>& stack,
                             size_t& escapable, size_t& places) {
  size_t lower = o.empty() ? 2 : o.size() + 1;  // braces and commas
  for (const Member& m : o) {
    lower += m.key.size() + 3;  // quotes and colon
    escapable += m.key.size();
    size_t own = 0;
    const size_t low =
        levels > 0 && m.value.is_object()
            ? recorded_object_bound(m.value.as_object(), levels - 1, stack, own, places)
            : lower_bound_walk<true>(m.value, stack, &own);
    lower += low;
    escapable += own;
    places += (m.value.is_array() || m.value.is_object()) &&
              low + 5 * own >= RecursiveWriter<true, false>::kMinRecorded;
  }
  return lower;
}

}  // namespace

size_t py_json_compact_size_lower_bound(const Value& v, std::vector<const Value*>& stack) {
  return lower_bound_walk<false>(v, stack, nullptr);
}

std::string compact_json(const Value& value) {
  std::string out;
  py_json_dumps(value, out, kPyJsonCompact);
  return out;
}

std::string_view py_json_compact_view(const Value& value) {
  // Not trimmed here: the text lives in the buffer; the thread's next call trims it.
  Scratch& s = scratch();
  Writer(s.buf, s, kPyJsonCompact).write(value);
  return s.buf.view();
}

void WrittenSpans::add(const Value* v, size_t begin, size_t end) {
  keys_.push_back(reinterpret_cast<uintptr_t>(v));
  places_.push_back(Place{begin, end});
}

void WrittenSpans::order_from(size_t from) {
  // Insertion sorts a row's few places; a row of many is left to index(), whose sort keeps
  // it n log n however its places arrive.
  if (keys_.size() - from > kOrderedAlone) return;
  for (size_t i = from + 1; i < keys_.size(); ++i) {
    const uintptr_t key = keys_[i];
    const Place place = places_[i];
    size_t j = i;
    for (; j > from && keys_[j - 1] > key; --j) {
      keys_[j] = keys_[j - 1];
      places_[j] = places_[j - 1];
    }
    keys_[j] = key;
    places_[j] = place;
  }
}

void WrittenSpans::index() {
  // Mostly in order already: the records below the running maximum are set aside, ordered
  // alone and merged back, so a few stragglers cost little more than the check.
  std::vector<size_t> kept, late;
  kept.reserve(keys_.size());
  uintptr_t top = 0;
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] < top) {
      late.push_back(i);
    } else {
      kept.push_back(i);
      top = keys_[i];
    }
  }
  if (late.empty()) return;
  const auto by_key = [&](size_t a, size_t b) { return keys_[a] < keys_[b]; };
  std::sort(late.begin(), late.end(), by_key);
  std::vector<size_t> order(keys_.size());
  std::merge(kept.begin(), kept.end(), late.begin(), late.end(), order.begin(), by_key);
  std::vector<uintptr_t> keys(order.size());
  std::vector<Place> places(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    keys[i] = keys_[order[i]];
    places[i] = places_[order[i]];
  }
  keys_ = std::move(keys);
  places_ = std::move(places);
}

bool WrittenSpans::find(const Value* v, size_t& cursor, size_t* begin, size_t* end) const {
  const uintptr_t key = reinterpret_cast<uintptr_t>(v);
  const uintptr_t* keys = keys_.data();
  const size_t n = keys_.size();
  const size_t c = std::min(cursor, n);
  // The first key not below `key` lies in [lo, hi]: reached from the cursor in steps that
  // double, so a lookup d places away costs about 2 log d reads.
  size_t lo = 0;
  size_t hi = n;
  if (c < n && keys[c] < key) {
    lo = c + 1;
    for (size_t step = 1; lo + step - 1 < n; step *= 2) {
      const size_t probe = lo + step - 1;
      if (keys[probe] >= key) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    hi = c;
    for (size_t step = 1; hi >= step; step *= 2) {
      const size_t probe = hi - step;
      if (keys[probe] < key) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  const size_t at = static_cast<size_t>(std::lower_bound(keys + lo, keys + hi, key) - keys);
  if (at < n && keys[at] == key) {
    cursor = at + 1;
    *begin = places_[at].begin;
    *end = places_[at].end;
    return true;
  }
  cursor = at;
  return false;
}

std::string_view KnownTexts::find(const Value& v) const {
  size_t begin = 0, end = 0;
  if (spans == nullptr || !spans->find(&v, cursor, &begin, &end) || end > text.size()) return {};
  return text.substr(begin, end - begin);
}

JoinedCompact py_json_join_compact(std::span<const Value> values) {
  JoinedCompact out;
  out.starts.reserve(values.size());
  // The text's length less its escapes, found without reading a string: written in place
  // within that and a little more, unless the strings are rich in escapes.
  size_t bound = values.size() + 1;
  // Room for the places that may be recorded: the container members of a row and of its
  // object members whose text can reach the recorded length.
  size_t places = 0;
  {
    std::vector<const Value*> stack;
    for (const Value& v : values) {
      size_t escapable = 0;  // a row itself is not recorded
      bound += v.is_object() ? recorded_object_bound(v.as_object(), 1, stack, escapable, places)
                             : py_json_compact_size_lower_bound(v, stack);
    }
  }
  out.members.reserve(places);
  Scratch& s = scratch();
  OutBuf b(out.text, bound + bound / 64 + 64);
  RecursiveWriter<true, false> w(b, s, kPyJsonCompact);
  b.put('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i != 0) b.put(',');
    out.starts.push_back(b.size());
    if (values[i].is_object()) {
      w.object_recording(values[i].as_object(), out.members);
    } else {
      w.value(values[i], 0);
    }
  }
  b.put(']');
  b.finish();
  s.trim();
  out.members.index();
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
