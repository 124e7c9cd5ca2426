#include "util/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "util/json_string_scan.h"
#include "util/seeded_hash.h"
#include "util/short_equal.h"
#include "util/utf8.h"

namespace wisp::json {

namespace internal {

struct ValueAccess {
  // Makes `v` (null) a text of kind `kind` holding `text`, written straight into it.
  static void set_text(Value& v, Kind kind, std::string_view text) { v.init_text(kind, text); }
  // The same, viewing `text` rather than copying it when it is too long to be held inline.
  static void set_borrowed_text(Value& v, Kind kind, std::string_view text) {
    v.init_viewing(kind, text);
  }
  // `key` (null) becomes `text`, viewed likewise.
  static void set_borrowed_key(Key& key, std::string_view text) {
    if (text.size() <= Key::kInline) {
      key.init(text);
    } else {
      key.init_borrowed(text);
    }
  }
};

}  // namespace internal

namespace {

using internal::ValueAccess;

// Byte classes inside a string literal.
enum : uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };

constexpr std::array<uint8_t, 256> kStringClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Objects up to this many members find repeated keys by a linear scan; larger ones switch to
// a hash index so that an object of n members costs O(n), not O(n^2).
constexpr size_t kLinearKeyScan = 16;

// Open-addressing index over the members of one object being read (slot = member index + 1).
class KeyIndex {
 public:
  bool active() const { return !slots_.empty(); }

  // Indexes members [0, n) of `ms` (keys unique).
  void build(const Member* ms, size_t n) {
    size_t cap = 64;
    while (cap < 2 * n + 2) cap <<= 1;
    slots_.assign(cap, 0);
    count_ = 0;
    for (size_t i = 0; i < n; ++i) insert_new(ms, i);
  }

  // Index of the member whose key equals `key`, or SIZE_MAX.
  size_t find(const Member* ms, std::string_view key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = seeded_hash(key) & mask;; s = (s + 1) & mask) {
      const uint32_t v = slots_[s];
      if (v == 0) return SIZE_MAX;
      if (ms[v - 1].key == key) return v - 1;
    }
  }

  // Adds member i (its key not yet indexed); grows the table first when half full.
  void insert_new(const Member* ms, size_t i) {
    if (2 * (count_ + 1) > slots_.size()) {
      const size_t n = count_;
      slots_.assign(slots_.size() * 2, 0);
      count_ = 0;
      for (size_t j = 0; j < n; ++j) place(ms, j);
    }
    place(ms, i);
  }

 private:
  void place(const Member* ms, size_t i) {
    const size_t mask = slots_.size() - 1;
    size_t s = seeded_hash(ms[i].key) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(i + 1);
    ++count_;
  }

  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

// The last object read at one depth under a name of one slot (see name_slot). It stays alive
// and unchanged while the reader runs, unless a repeated key of an enclosing object drops it
// (see drop_shapes_below). Rows of one array usually repeat its keys, and so do the objects
// under one name in every row ("user", "entities"), which alternate at one depth: a key equal
// to the one at its position, after keys that all matched, cannot repeat an earlier key of its
// object, so no duplicate search is needed; and one whose raw bytes are those of a plain key
// (no quote, backslash or control byte) is recognised without decoding. Plain data (no member
// initializers), so that the reader's tables of them cost nothing until used; Shape{} is the
// empty shape.
struct Shape {
  const Member* members;
  size_t size;
  uint64_t plain;  // bit i: the key of member i (i < 64) is known to be plain
};

// Objects of one depth keep their shapes and member counts apart by the name they are the
// value of (array elements by the array's name): a hash of a few of its bytes picks one of
// kNameSlots. Two names sharing a slot only predict each other's keys and counts worse.
constexpr size_t kNameSlots = 8;

inline size_t name_slot(std::string_view name) {
  if (name.empty()) return 0;
  const size_t h = name.size() * 5 + static_cast<unsigned char>(name[0]) +
                   static_cast<unsigned char>(name.back()) * 3;
  return h & (kNameSlots - 1);
}

// One depth's tables, by name slot: the last object read and its member count.
struct DepthTables {
  Shape shapes[kNameSlots];
  size_t member_hint[kNameSlots];
  bool hint_missed[kNameSlots];  // the last object had another count than the one before
};

// What a thread keeps between reads. The depth tables live here rather than on the call
// stack: all of them take ~33 kB, more than a Python thread may be given as its whole stack.
struct Scratch {
  std::vector<Value> stack;         // elements of the arrays being read, innermost last
  std::vector<DepthTables> depths;  // grows to the deepest object read, kMaxDepth + 1 at most
  // By depth, the members of the object being read there, when objects are built at their
  // exact size (see Reader::parse_object).
  std::array<Object, kMaxDepth + 1> members;
};

// The first byte at or after p that ends a plain run inside a string literal: a quote, a
// backslash, a control byte or a byte of 0x80 or above. Sixteen bytes a step while that many
// remain, then eight at a time; may stop before the first such byte when fewer than eight
// remain, where the caller goes on byte by byte.
inline const char* skip_plain_string(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask = json_scan::stop_bits16<true, false>(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  return json_scan::skip_plain<true, false>(p, end);
}

// Whether `key` is written in JSON as its own bytes between quotes.
inline bool is_plain_key(std::string_view key) {
  const char* p = key.data();
  const char* end = p + key.size();
  p = json_scan::skip_plain<false, false>(p, end);
  // Eight or more bytes left: the skip stopped at (or just before) a byte that needs escaping.
  if (end - p >= 8) return false;
  return json_scan::find_stop_short<false, false>(p, end) == end;
}

// Containers come from `arena` while the reader runs (it calls nothing that builds trees of
// its own), and from the heap again after it, also after an exception.
class ArenaInstalled {
 public:
  explicit ArenaInstalled(TreeArena* arena) : before_(internal::tree_arena) {
    internal::tree_arena = arena;
  }
  ~ArenaInstalled() { internal::tree_arena = before_; }
  ArenaInstalled(const ArenaInstalled&) = delete;
  ArenaInstalled& operator=(const ArenaInstalled&) = delete;

 private:
  TreeArena* const before_;
};

class Reader {
 public:
  Reader(std::string_view text, Scratch& scratch, bool borrow, bool exact)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        stack_(scratch.stack),
        depth_store_(scratch.depths),
        depth_tables_(scratch.depths.data()),
        member_stacks_(scratch.members),
        borrow_(borrow),
        exact_(exact) {}

  // Deepest object read (its member stack may hold members left over after an error).
  size_t deepest_object() const { return prepared_depth_; }

  ParseResult run() {
    ParseResult r;
    Value v;
    if (parse_value(0, Key(), v)) {
      skip_ws();
      if (p_ == end_) {
        r.ok = true;
        r.value = std::move(v);
        return r;
      }
      refuse(p_, "trailing characters");
    }
    r.error = error_text();
    return r;
  }

 private:
  // Records the first error and returns false, so a step can `return refuse(...)`.
  bool refuse(const char* at, const char* message) {
    err_at_ = at;
    err_message_ = message;
    return false;
  }

  std::string error_text() const {
    size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < err_at_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    const size_t column = static_cast<size_t>(err_at_ - line_start) + 1;
    char buf[24];
    std::string out = err_message_;
    out += " at line ";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, line).ptr);
    out += " column ";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, column).ptr);
    return out;
  }

  void skip_ws() {
    // Compact text has no white space: one test settles most calls.
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') [[likely]]
      return;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `depth` = number of arrays/objects enclosing the value; `name` = the name it is the value
  // of (empty for none), whose slot is worked out only for a container. `out` must not live in
  // stack_: reading a container may move it.
  [[gnu::always_inline]] bool parse_value(size_t depth, const Key& name, Value& out) {
    skip_ws();
    if (p_ == end_) return refuse(p_, "EOF while parsing a value");
    if (*p_ == '[' || *p_ == '{') return parse_container(depth, name_slot(name), out);
    return parse_scalar(out);
  }

  // Reads one value into stack_[at]: a scalar straight into it (no recursion, so the element
  // stays put), a container through a local. `slot` = name_slot of the array's name.
  bool parse_into(size_t depth, size_t slot, size_t at) {
    skip_ws();
    if (p_ < end_ && (*p_ == '[' || *p_ == '{')) {
      Value v;
      if (!parse_container(depth, slot, v)) return false;
      stack_[at] = std::move(v);
      return true;
    }
    if (p_ == end_) return refuse(p_, "EOF while parsing a value");
    return parse_scalar(stack_[at]);
  }

  // p_ at the '[' or '{' of a container enclosed by `depth` others.
  [[gnu::always_inline]] bool parse_container(size_t depth, size_t slot, Value& out) {
    if (depth >= kMaxDepth) return refuse(p_, "recursion limit exceeded");
    if (*p_ == '[') return parse_array(depth + 1, slot, out);
    return parse_object(depth + 1, slot, out);
  }

  // p_ < end_, at a byte that does not open a container.
  [[gnu::always_inline]] bool parse_scalar(Value& out) {
    switch (*p_) {
      case '"':
        return parse_string_value(out);
      case 't':
        return parse_literal("true", Value::boolean(true), out);
      case 'f':
        return parse_literal("false", Value::boolean(false), out);
      case 'n':
        return parse_literal("null", Value(), out);
      default:
        if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
        return refuse(p_, "expected value");
    }
  }

  bool parse_literal(std::string_view word, Value v, Value& out) {
    for (char w : word) {
      if (p_ == end_) return refuse(p_, "EOF while parsing a value");
      if (*p_ != w) return refuse(p_, "expected ident");
      ++p_;
    }
    out = std::move(v);
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  // Walked with a local cursor: stores into `out` could alias p_ and force reloads.
  bool parse_number(Value& out) {
    const char* const start = p_;
    const char* const end = end_;
    const char* p = p_;
    auto fail = [&](const char* at) {
      p_ = at;
      return refuse(at, "invalid number");
    };
    auto digits = [&](const char* q) {
      while (q < end && is_digit(*q)) ++q;
      return q;
    };
    if (*p == '-') ++p;
    if (p == end) return fail(p);
    if (*p == '0') {
      ++p;
      if (p < end && is_digit(*p)) return fail(p);
    } else if (is_digit(*p)) {
      p = digits(p + 1);
    } else {
      return fail(p);
    }
    if (p < end && *p == '.') {
      ++p;
      if (p == end || !is_digit(*p)) return fail(p);
      p = digits(p + 1);
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !is_digit(*p)) return fail(p);
      p = digits(p + 1);
    }
    p_ = p;
    out = Value();
    set_text(out, Kind::kNumber, std::string_view(start, static_cast<size_t>(p - start)));
    return true;
  }

  // Reads four hex digits at p_ into *cp.
  bool read_hex4(uint32_t* cp) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return refuse(p_, "EOF while parsing a string");
      const int h = hex_value(*p_);
      if (h < 0) return refuse(p_, "invalid escape");
      v = (v << 4) | static_cast<uint32_t>(h);
      ++p_;
    }
    *cp = v;
    return true;
  }

  // p_ at the backslash; appends the decoded character.
  bool parse_escape(std::string& out) {
    const char* esc = p_;
    ++p_;
    if (p_ == end_) return refuse(p_, "EOF while parsing a string");
    const char c = *p_++;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return refuse(p_ - 1, "invalid escape");
    }
    uint32_t cp;
    if (!read_hex4(&cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return refuse(esc, "lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2) {
        if (p_ == end_ || (*p_ == '\\' && p_ + 1 == end_)) {
          return refuse(end_, "EOF while parsing a string");
        }
        return refuse(esc, "lone leading surrogate in hex escape");
      }
      if (p_[0] != '\\' || p_[1] != 'u') return refuse(esc, "lone leading surrogate in hex escape");
      p_ += 2;
      uint32_t lo;
      if (!read_hex4(&lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) return refuse(esc, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    utf8::append(out, cp);  // never a surrogate here
    return true;
  }

  // p_ at the opening quotation mark. A literal without escapes comes back as `*plain`, a
  // view of the input; one with escapes is decoded into `decoded` (appended).
  bool read_string(std::string_view* plain, std::string& decoded, bool* was_plain) {
    ++p_;
    const char* const start = p_;
    const char* run = p_;
    bool escaped = false;
    for (;;) {
      p_ = skip_plain_string(p_, end_);
      while (p_ < end_ && kStringClass[static_cast<unsigned char>(*p_)] == kPlain) ++p_;
      if (p_ == end_) return refuse(p_, "EOF while parsing a string");
      switch (kStringClass[static_cast<unsigned char>(*p_)]) {
        case kQuote:
          if (escaped) {
            decoded.append(run, p_);
          } else {
            *plain = std::string_view(start, static_cast<size_t>(p_ - start));
          }
          *was_plain = !escaped;
          ++p_;
          return true;
        case kBackslash:
          decoded.append(run, p_);
          escaped = true;
          if (end_ - p_ >= 2 && (p_[1] == '"' || p_[1] == '\\' || p_[1] == '/')) {
            // The character stands for itself: it starts the next run.
            run = p_ + 1;
            p_ += 2;
            break;
          }
          if (!parse_escape(decoded)) return false;
          run = p_;
          break;
        case kControl:
          return refuse(p_, "control character (\\u0000-\\u001F) found while parsing a string");
        default: {  // kHigh
          char32_t cp;
          const size_t n = utf8::decode_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                 static_cast<size_t>(end_ - p_), &cp);
          if (n == 0) return refuse(p_, "invalid UTF-8 in string");
          p_ += n;
        }
      }
    }
  }

  // Reads a string literal as the value `out`: built once at its final size.
  bool parse_string_value(Value& out) {
    std::string_view plain;
    bool was_plain;
    std::string decoded;
    if (!read_string(&plain, decoded, &was_plain)) return false;
    out = Value();
    if (was_plain) {
      set_text(out, Kind::kString, plain);
    } else {
      ValueAccess::set_text(out, Kind::kString, decoded);
    }
    return true;
  }

  // `out` (null) becomes a text of the input: a view of it when borrowing.
  void set_text(Value& out, Kind kind, std::string_view source) const {
    if (borrow_) {
      ValueAccess::set_borrowed_text(out, kind, source);
    } else {
      ValueAccess::set_text(out, kind, source);
    }
  }

  bool parse_array(size_t depth, size_t slot, Value& out) {
    ++p_;
    skip_ws();
    if (p_ == end_) return refuse(p_, "EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      out = Value::array();
      return true;
    }
    const size_t start = stack_.size();
    for (;;) {
      stack_.emplace_back();
      if (!parse_into(depth, slot, stack_.size() - 1)) return false;
      skip_ws();
      if (p_ == end_) return refuse(p_, "EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return refuse(p_, "EOF while parsing a list");
        if (*p_ == ']') return refuse(p_, "trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return refuse(p_, "expected `,` or `]`");
    }
    Array items(std::make_move_iterator(stack_.begin() + start),
                std::make_move_iterator(stack_.end()));
    stack_.erase(stack_.begin() + start, stack_.end());
    out = Value::array(std::move(items));
    return true;
  }

  // Members are read straight into the object's own vector, sized by the member count of the
  // last object read at the same depth under a name of the same slot: rows of one array
  // usually have the same keys, so the guess is exact and no member is moved. When reading
  // into an arena, where a block outgrown or cut to size stays taken until the tree goes, an
  // object whose count is not known that way (the first of its slot, or one after a miss) is
  // read into the depth's member stack instead and moved once into a block of its size.
  bool parse_object(size_t depth, size_t slot, Value& out) {
    ++p_;
    skip_ws();
    if (p_ == end_) return refuse(p_, "EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      out = Value::object();
      return true;
    }
    if (depth > prepared_depth_) [[unlikely]]
      prepare_depths(depth);
    // The entries of this depth and slot stay as they are until this object is read (only
    // objects of this depth write them, and deeper ones clear only deeper entries), but a
    // deeper object may move the tables: they are read again through depth_tables_ below,
    // not kept here, so that a level of nesting takes less stack.
    const DepthTables& tables = depth_tables_[depth];
    const size_t hint = tables.member_hint[slot];
    const bool exact = exact_ && (hint == 0 || tables.hint_missed[slot]);
    Object* into;
    if (exact) {
      into = &member_stacks_[depth];  // left empty by the object read here before
    } else {
      out = Value::object();
      into = &out.as_object();
      // Capped, so that one huge object cannot make every later small one reserve its size.
      into->reserve(hint == 0 ? 8 : std::min<size_t>(hint, 256));
    }
    Object& members = *into;
    KeyIndex index;
    // While on the shape, members [0, matched) have exactly the shape's first keys.
    size_t matched = 0;
    uint64_t plain_keys = 0;  // as Shape::plain, for this object
    bool on_shape = tables.shapes[slot].size != 0;
    // A key with escapes, decoded: used up before the member's value is read, so one serves
    // every depth, and a level of nesting takes that much less stack.
    std::string& decoded = decoded_key_;
    for (;;) {
      if (*p_ != '"') return refuse(p_, "key must be a string");
      std::string_view key;
      bool plain = true;
      bool predicted = false;
      decoded.clear();
      const Shape* shape = on_shape ? &depth_tables_[depth].shapes[slot] : nullptr;
      if (shape != nullptr && matched < shape->size) {
        const std::string_view want = shape->members[matched].key;
        if (static_cast<size_t>(end_ - p_) >= want.size() + 2 && p_[want.size() + 1] == '"' &&
            same_bytes<16>(p_ + 1, want.data(), want.size()) &&
            (((shape->plain >> (matched & 63)) & (matched < 64)) != 0 || is_plain_key(want))) {
          // The input's own bytes, so that a borrowed name views this text.
          key = std::string_view(p_ + 1, want.size());
          p_ += want.size() + 2;
          predicted = true;
        } else {
          if (!read_string(&key, decoded, &plain)) return false;
          // A key without escapes is its raw bytes, which were just found to differ.
          predicted = !plain && decoded == want;
        }
      } else if (!read_string(&key, decoded, &plain)) {
        return false;
      }
      if (exact && members.size() == members.capacity()) [[unlikely]]
        grow_member_stack(members);
      Key& name = members.emplace_back().key;
      if (!plain) {
        name = Key(std::string_view(decoded));
      } else if (borrow_) {
        ValueAccess::set_borrowed_key(name, key);
      } else {
        name = Key(key);
      }
      if (predicted) {
        ++matched;
      } else {
        on_shape = false;
      }
      skip_ws();
      if (p_ == end_) return refuse(p_, "EOF while parsing an object");
      if (*p_ != ':') return refuse(p_, "expected `:`");
      ++p_;
      // Nothing else writes to `members` while the value is read, so the slot stays put.
      Value& value = members.back().value;
      if (!parse_value(depth, members.back().key, value)) return false;
      // A predicted key follows only predicted ones, all distinct: it repeats none of them.
      const size_t at = members.size() - 1;
      if (!predicted) settle_member(members, index, depth);
      // A key read without escapes is its own bytes, so plain (raw control bytes are refused);
      // a repeated key was dropped from the end.
      if (plain && at < 64 && members.size() == at + 1) plain_keys |= uint64_t{1} << at;
      skip_ws();
      if (p_ == end_) return refuse(p_, "EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return refuse(p_, "EOF while parsing an object");
        if (*p_ == '}') return refuse(p_, "trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return refuse(p_, "expected `,` or `}`");
    }
    if (exact) {
      out = Value::object(
          Object(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end())));
      members.clear();
    } else if (members.capacity() != members.size()) {
      members.shrink_to_fit();
    }
    const Object& done_members = out.as_object();
    DepthTables& done = depth_tables_[depth];
    done.hint_missed[slot] = done_members.size() != done.member_hint[slot];
    done.member_hint[slot] = done_members.size();
    // The object is complete and its members stay where they are from here on.
    if (!on_shape || matched < done_members.size()) {
      done.shapes[slot] = Shape{done_members.data(), done_members.size(), plain_keys};
      deepest_shape_ = std::max(deepest_shape_, depth);
    }
    return true;
  }

  // A member stack grows on the heap, not in the arena being filled: it outlives the read.
  [[gnu::noinline]] static void grow_member_stack(Object& members) {
    ArenaInstalled heap(nullptr);
    members.reserve(std::max<size_t>(8, members.capacity() * 2));
  }

  // The member just read is the last of `members`. A repeated key keeps its first position and
  // takes the new value.
  void settle_member(Object& members, KeyIndex& index, size_t depth) {
    Member* ms = members.data();
    const size_t n = members.size() - 1;  // members before this one
    const std::string_view key = members.back().key;
    size_t found = SIZE_MAX;
    if (!index.active()) {
      for (size_t i = 0; i < n; ++i) {
        if (ms[i].key == key) {
          found = i;
          break;
        }
      }
    } else {
      found = index.find(ms, key);
    }
    if (found != SIZE_MAX) {
      drop_shapes_below(depth);
      ms[found].value = std::move(members.back().value);
      members.pop_back();
      return;
    }
    if (index.active()) {
      index.insert_new(ms, n);
    } else if (n + 1 > kLinearKeyScan) {
      index.build(ms, n + 1);
    }
  }

  // The value a repeated key replaces is destroyed, with any objects inside it that serve as
  // shapes (they lie deeper than the object holding the key).
  void drop_shapes_below(size_t depth) {
    for (size_t d = depth + 1; d <= deepest_shape_; ++d) {
      for (Shape& s : depth_tables_[d].shapes) s = Shape{};
    }
    deepest_shape_ = std::min(deepest_shape_, depth);
  }

  // The tables of a depth are cleared when an object first reaches it: a small document
  // clears only the few it uses.
  [[gnu::noinline]] void prepare_depths(size_t depth) {
    if (depth_store_.size() <= depth) {
      depth_store_.resize(depth + 1);
      depth_tables_ = depth_store_.data();
    }
    while (prepared_depth_ < depth) {
      ++prepared_depth_;
      depth_tables_[prepared_depth_] = DepthTables{};
    }
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const char* err_at_ = nullptr;
  const char* err_message_ = "";
  std::vector<Value>& stack_;  // elements of the arrays being read, innermost last
  // By depth, for depths up to prepared_depth_ (the entries deeper down are left over from
  // earlier reads).
  std::vector<DepthTables>& depth_store_;
  DepthTables* depth_tables_;  // depth_store_'s own
  std::array<Object, kMaxDepth + 1>& member_stacks_;
  std::string decoded_key_;    // see parse_object
  const bool borrow_;          // long plain texts as views of the input
  const bool exact_;           // objects built at their exact size through the member stacks
  size_t prepared_depth_ = 0;  // depth 0 holds no object
  size_t deepest_shape_ = 0;   // no shape deeper than this
};

}  // namespace

// The array scratch stack is kept per thread between reads, so that reading many documents
// does not grow it afresh each time; but only up to 4096 values (128 kB): the stack of a big
// array is as large as the array itself, and a thread would hold it for good. A big array is
// copied out of the stack rather than handed the stack's own block: that measured a higher
// peak for the whole crush of a 10 MB feed (7.05x the input against 6.5x), likely as the heap
// then keeps mapping later large blocks afresh instead of reusing freed ones.
namespace {

constexpr size_t kKeptStack = size_t{1} << 12;    // values
constexpr size_t kKeptMembers = size_t{1} << 10;  // members of one depth

ParseResult read(std::string_view text, bool borrow, TreeArena* arena) {
  thread_local Scratch scratch;
  std::vector<Value>& stack = scratch.stack;
  ParseResult r;
  {
    // Into an arena, the element stack is sized at the start for an element per 64 bytes of
    // text: grown step by step while the arena takes its blocks, it would leave holes in the
    // heap that the blocks do not fit, and later allocations of the call would pin them.
    if (arena != nullptr) stack.reserve(text.size() / 64);
    ArenaInstalled installed(arena);
    Reader reader(text, scratch, borrow, arena != nullptr);
    // Left over after an error or a failed allocation: their containers may lie in the arena,
    // and a later read fills the member stacks from where this one left them. A big read's
    // scratch is given back, not kept by the thread.
    auto clear_scratch = [&] {
      const size_t deepest = reader.deepest_object();
      stack.clear();
      if (stack.capacity() > kKeptStack) std::vector<Value>().swap(stack);
      for (size_t d = 1; d <= deepest; ++d) {
        Object& members = scratch.members[d];
        members.clear();
        if (members.capacity() > kKeptMembers) Object().swap(members);
      }
    };
    try {
      r = reader.run();
    } catch (...) {
      clear_scratch();
      throw;
    }
    clear_scratch();
  }
  // The tree is read: its blocks go as soon as the walk frees what is in them.
  if (arena != nullptr) arena->seal();
  return r;
}

}  // namespace

ParseResult parse(std::string_view text) { return read(text, false, nullptr); }

ParseResult parse_borrowing(std::string_view text) { return read(text, true, nullptr); }

ParseResult parse_borrowing(std::string_view text, TreeArena& arena) {
  return read(text, true, &arena);
}

}  // namespace wisp::json
