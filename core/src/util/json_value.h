// The JSON value of the system: null, bool, number, string, array or object.
//
// Objects keep their members in insertion order (keys unique: the reader keeps the first
// position of a repeated key with its last value). Numbers keep their exact decimal source
// text, so numbers and key order survive reading and writing unchanged. Strings are valid
// UTF-8. A value is 24 bytes: a number or string text of up to 22 bytes lives inside it (most
// texts of real rows: timestamps, host names, numbers, short words), so reading, copying and
// freeing such a scalar costs no heap allocation and reading its text no pointer chase; longer
// texts live on the heap, or, in a tree read with json::parse_borrowing, may be views into the
// text that was read (a copy of such a value owns its text again; a move keeps the view). A
// member is 32 bytes: its name (Key) is one word, holding up to 7 bytes inside it and viewing
// a longer name in a borrowing tree. A parsed tree is mostly members, so their size sets the
// memory a document takes (a wider inline text saves fewer allocations than it costs on every
// member). Arrays and objects take their blocks from the heap, or from a TreeArena while a
// read fills one (see there). Values are plain data: safe to read from many threads, not to
// mutate. Allocation failure throws std::bad_alloc; nothing else fails.
#ifndef WISP_UTIL_JSON_VALUE_H_
#define WISP_UTIL_JSON_VALUE_H_

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/short_copy.h"

namespace wisp::json {

enum class Kind : uint8_t { kNull = 0, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object": the kind as error texts name it.
std::string_view kind_name(Kind kind);

class Value;
struct Member;
class TreeArena;
namespace internal {
struct ValueAccess;  // the reader's hook for building texts in place

// The arena that this thread's reader is filling, or null (set only while a read runs).
inline thread_local TreeArena* tree_arena = nullptr;
// Container blocks carry a word before them saying where they came from, so that a tree can
// mix blocks of an arena with blocks of the heap (a walk replaces parts of a tree it read):
// 0 for the heap; for an arena, its bytes and where its arena block starts (see TreeArena).
inline constexpr size_t kTreeBlockHeader = 8;
inline constexpr uint64_t kFromHeap = 0;
void* tree_allocate_in_arena(size_t bytes);
void tree_release_in_arena(char* header, uint64_t word) noexcept;
// A block of `bytes` for a container: from the reading arena if there is one, else the heap.
inline void* tree_allocate(size_t bytes) {
  if (tree_arena != nullptr) return tree_allocate_in_arena(bytes);
  char* p = static_cast<char*>(::operator new(bytes + kTreeBlockHeader));
  std::memcpy(p, &kFromHeap, sizeof kFromHeap);
  return p + kTreeBlockHeader;
}
// Gives back a block of tree_allocate.
inline void tree_deallocate(void* block) noexcept {
  char* p = static_cast<char*>(block) - kTreeBlockHeader;
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if (word == kFromHeap) {
    ::operator delete(p);
  } else {
    tree_release_in_arena(p, word);
  }
}
}  // namespace internal

// The allocator of the tree's containers (stateless: a vector stays three words).
template <class T>
struct TreeAllocator {
  using value_type = T;
  TreeAllocator() = default;
  template <class U>
  TreeAllocator(const TreeAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    static_assert(alignof(T) <= internal::kTreeBlockHeader, "blocks are aligned to 8 bytes only");
    if (n > max_size()) throw std::bad_array_new_length();
    return static_cast<T*>(internal::tree_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept { internal::tree_deallocate(p); }
  static constexpr size_t max_size() noexcept {
    return (SIZE_MAX - 2 * internal::kTreeBlockHeader) / sizeof(T);
  }
  friend bool operator==(TreeAllocator, TreeAllocator) noexcept { return true; }
};

using Array = std::vector<Value, TreeAllocator<Value>>;
using Object = std::vector<Member, TreeAllocator<Member>>;

// Memory for the containers of one read, taken from the heap in blocks of 64 kB growing to
// 8 MB: a tree of many small objects is built without a heap call for each, and freed
// without one. A block goes back to the heap as soon as every container in it is gone (a walk
// that replaces a big array gives its rows' memory back then, as the heap would), the rest
// when the arena goes. Large containers get heap blocks of their own, and the containers read
// after one start a new block: they are the ones around it, which a walk keeps when it
// replaces it. A tree read into an arena, and its moves, must not outlive it; copies take
// heap blocks. Not thread-safe: one arena serves one call.
class TreeArena {
 public:
  TreeArena() = default;
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;
  ~TreeArena();

  // A block of `bytes` for a container, after its header word.
  void* allocate(size_t bytes);
  // Ends the filling of the current block (the read is done): from here on every block goes
  // back to the heap once it holds nothing.
  void seal() noexcept;
  // Blocks it holds now.
  size_t blocks_held() const noexcept;

 private:
  friend void internal::tree_release_in_arena(char* header, uint64_t word) noexcept;
  struct Block;  // the head of each block of the arena

  static constexpr size_t kFirstBlock = size_t{64} << 10;
  static constexpr size_t kLastBlock = size_t{8} << 20;
  // Larger requests get a heap block of their own.
  static constexpr size_t kLargest = size_t{16} << 10;

  void* start_block(size_t need);
  void free_block(Block* block) noexcept;

  Block* blocks_ = nullptr;   // every block still held, the current one first
  Block* current_ = nullptr;  // the block being filled, if any
  char* at_ = nullptr;        // free bytes of the current block: [at_, end_)
  char* end_ = nullptr;
  size_t next_block_ = kFirstBlock;
};

class Value {
 public:
  // Longest text kept inside the value.
  static constexpr size_t kInlineText = 22;

  Value() noexcept { raw_[kTagByte] = tag_of(Kind::kNull); }  // null
  Value(const Value& other);
  Value(Value&& other) noexcept { construct_from(std::move(other)); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    // Most values of a tree are scalars: a text frees its block here, only containers call out.
    const auto tag = static_cast<unsigned char>(raw_[kTagByte]);
    if (tag == tag_of(Kind::kNumber) || tag == tag_of(Kind::kString)) {
      free_text();
    } else if (tag == tag_of(Kind::kObject) || tag == tag_of(Kind::kArray)) {
      destroy();
    }
  }

  static Value null() { return Value(); }
  static Value boolean(bool b) {
    Value v;
    v.raw_[kTagByte] = tag_of(Kind::kBool);
    v.raw_[0] = b ? 1 : 0;
    return v;
  }
  // `text` must be a valid JSON number text (the reader checks; builders pass canonical text).
  static Value number(std::string_view text) {
    Value v;
    v.init_text(Kind::kNumber, text);
    return v;
  }
  static Value string(std::string_view text) {
    Value v;
    v.init_text(Kind::kString, text);
    return v;
  }
  // A string viewing `text` when it is longer than kInlineText (as a borrowing read makes):
  // `text` must outlive the value and its moves; a copy owns its text.
  static Value borrowed_string(std::string_view text) {
    Value v;
    v.init_viewing(Kind::kString, text);
    return v;
  }
  static Value array(Array items = {});
  // No default argument: Member is incomplete here, and clang instantiates the default.
  static Value object();
  static Value object(Object members);

  Kind kind() const {
    const auto tag = static_cast<unsigned char>(raw_[kTagByte]);
    return tag == 0 ? Kind::kObject : static_cast<Kind>(tag - 1);
  }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return raw_[kTagByte] == 0; }

  // Accessors: the caller checks kind() first. Texts are views into the value: valid while it
  // lives unchanged (moving the value moves an inline text with it).
  bool as_bool() const { return raw_[0] != 0; }
  std::string_view number_text() const { return text(); }
  std::string_view as_string() const { return text(); }
  const Array& as_array() const {
    const Array* items = array_items();
    return items != nullptr ? *items : empty_array();
  }
  Array& as_array() {
    if (array_items() == nullptr) set_array_items(new_array(Array()));
    return *array_items();
  }
  const Object& as_object() const { return *std::launder(reinterpret_cast<const Object*>(raw_)); }
  Object& as_object() { return *std::launder(reinterpret_cast<Object*>(raw_)); }

  // The member named `key` of an object, or nullptr (also for non-objects). Linear scan:
  // objects of the system are small; callers with many lookups build an index.
  const Value* find(std::string_view key) const;

  // Deep equality of the system: numbers by their stored text (1 and 1.0 differ), strings
  // byte for byte, arrays element by element, objects with the same keys and equal values in
  // any order. Recursion is bounded by the depth of the values (the reader caps it).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct internal::ValueAccess;

  // The layout, 24 bytes:
  // - an object is its member vector, placed at the start and filling the value. Its last
  //   byte, kTagByte, is the top byte of a pointer, which is 0 for every user-space address of
  //   the platforms built for (x86-64 and AArch64 Linux without pointer tagging), so 0 there
  //   means "object" and every other kind has a tag of its own (tag_of) in that byte;
  // - an array is the address of its element vector on the heap (null while empty);
  // - a text (number or string) of up to kInlineText bytes lives in raw_[0, 22), its length in
  //   raw_[kLengthByte]; a longer one is a HeapText there with kOnHeap or kBorrowed instead.
  // Both vectors in place would need 24 bytes and a kind byte, 32 in all. A parsed tree is
  // mostly members of objects (rows are objects), so 8 bytes less on every value and member
  // outweigh the one block more that each non-empty array takes.
  struct HeapText {
    char* data;
    size_t size;
  };
  static constexpr size_t kLengthByte = kInlineText;
  static constexpr size_t kTagByte = kInlineText + 1;
  static constexpr unsigned char kOnHeap = 0xFF;
  static constexpr unsigned char kBorrowed = 0xFE;

  static constexpr char tag_of(Kind kind) {
    return kind == Kind::kObject ? char{0} : static_cast<char>(static_cast<uint8_t>(kind) + 1);
  }
  static const Array& empty_array();
  // An array's element vector lives in a tree block like the elements themselves.
  static Array* new_array(Array&& items) {
    return new (internal::tree_allocate(sizeof(Array))) Array(std::move(items));
  }
  static Array* copy_array(const Array& items) {
    void* block = internal::tree_allocate(sizeof(Array));
    try {
      return new (block) Array(items);
    } catch (...) {
      internal::tree_deallocate(block);
      throw;
    }
  }
  static void delete_array(Array* items) noexcept {
    if (items == nullptr) return;
    items->~Array();
    internal::tree_deallocate(items);
  }

  Array* array_items() const {
    Array* items;
    std::memcpy(&items, raw_, sizeof items);
    return items;
  }
  void set_array_items(Array* items) { std::memcpy(raw_, &items, sizeof items); }

  bool text_on_heap() const { return static_cast<unsigned char>(raw_[kLengthByte]) == kOnHeap; }
  // A text value's own block, if its text is neither inline nor a view.
  void free_text() noexcept {
    if (text_on_heap()) delete[] heap_text().data;
  }
  bool text_inline() const { return static_cast<unsigned char>(raw_[kLengthByte]) <= kInlineText; }
  HeapText heap_text() const {
    HeapText h;
    std::memcpy(&h, raw_, sizeof h);
    return h;
  }
  std::string_view text() const {
    const auto n = static_cast<unsigned char>(raw_[kLengthByte]);
    if (n <= kInlineText) return std::string_view(raw_, n);
    const HeapText h = heap_text();
    return std::string_view(h.data, h.size);
  }
  // *this holds no resource (null or bool): becomes a text of `kind`.
  void init_text(Kind kind, std::string_view text) {
    if (text.size() <= kInlineText) {
      copy_short(raw_, text.data(), text.size());
      raw_[kLengthByte] = static_cast<char>(text.size());
    } else {
      const HeapText h{new char[text.size()], text.size()};
      std::memcpy(h.data, text.data(), text.size());
      std::memcpy(raw_, &h, sizeof h);
      raw_[kLengthByte] = static_cast<char>(kOnHeap);
    }
    raw_[kTagByte] = tag_of(kind);
  }
  // *this holds no resource: becomes a text of `kind`, held inline when short enough and else
  // viewing `text`, which must then outlive the value and its moves.
  void init_viewing(Kind kind, std::string_view text) {
    if (text.size() <= kInlineText) {
      init_text(kind, text);
      return;
    }
    const HeapText h{const_cast<char*>(text.data()), text.size()};
    std::memcpy(raw_, &h, sizeof h);
    raw_[kLengthByte] = static_cast<char>(kBorrowed);
    raw_[kTagByte] = tag_of(kind);
  }
  void destroy() noexcept;
  // Move assignment over an array or object (kept out of line: the common targets are
  // scalars, whose assignment stays small enough to inline).
  void replace_container(Value&& other) noexcept;
  void construct_from(Value&& other) noexcept;
  void construct_from(const Value& other);

  alignas(8) char raw_[kInlineText + 2];
};

#if !(defined(__x86_64__) || defined(__aarch64__)) || defined(__SANITIZE_HWADDRESS__)
#error "json::Value reads the top byte of a user-space address as 0"
#endif

static_assert(sizeof(Value) == 24);

namespace internal {
inline const Array kEmptyArray;  // what an array without elements reads as
}  // namespace internal

inline const Array& Value::empty_array() { return internal::kEmptyArray; }
static_assert(sizeof(Object) == sizeof(Value) && alignof(Object) <= alignof(Value));

// The name of an object member. Reads as a std::string_view (and converts to std::string
// where one is wanted). It is one word: a name of up to kInline bytes lives inside it (most
// names of real rows); a longer one is, in a tree read with json::parse_borrowing, a view into
// the text read (up to kMaxBorrowed bytes; owned again by any copy), and otherwise a heap block
// of its own. Like an inline text of a Value, the view of an inline name moves with it.
//
// Out-of-line names keep their address in the low 48 bits of the word, where every user-space
// address of x86-64 and AArch64 Linux lies (a heap block elsewhere throws std::bad_alloc; a
// view elsewhere is copied to the heap).
class Key {
 public:
  static constexpr size_t kInline = 7;
  static constexpr size_t kMaxBorrowed = 255;

  Key() noexcept { raw_[kTagByte] = 0; }
  Key(std::string_view text) { init(text); }    // NOLINT: names convert from any text
  Key(const char* text) { init(text); }         // NOLINT
  Key(const std::string& text) { init(text); }  // NOLINT
  Key(const Key& other) { init(other.view()); }
  Key(Key&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kTagByte] = 0;
  }
  Key& operator=(const Key& other) {
    if (this != &other) *this = Key(other);
    return *this;
  }
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.raw_[kTagByte] = 0;
    }
    return *this;
  }
  ~Key() { release(); }

  std::string_view view() const noexcept {
    const auto tag = static_cast<unsigned char>(raw_[kTagByte]);
    if (tag <= kInline) return std::string_view(raw_, tag);
    const char* p = address();
    if (tag == kBorrowed) return std::string_view(p, static_cast<unsigned char>(raw_[kLengthByte]));
    size_t n;
    std::memcpy(&n, p, sizeof n);
    return std::string_view(p + sizeof n, n);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  operator std::string() const { return std::string(view()); }   // NOLINT
  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  std::string_view::const_iterator begin() const noexcept { return view().begin(); }
  std::string_view::const_iterator end() const noexcept { return view().end(); }

  friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const Key& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const Key& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  friend struct internal::ValueAccess;

  // raw_[kTagByte] is an inline name's length, or kOnHeap (the address is of a block holding
  // the length as a size_t, then the bytes) or kBorrowed (the address is of the bytes, and
  // raw_[kLengthByte] holds their length).
  static constexpr size_t kTagByte = kInline;
  static constexpr size_t kLengthByte = 6;
  static constexpr unsigned char kOnHeap = 0xFF;
  static constexpr unsigned char kBorrowed = 0xFE;
  static constexpr uint64_t kAddressMask = (uint64_t{1} << 48) - 1;

  static bool addressable(const void* p) noexcept {
    return (reinterpret_cast<uintptr_t>(p) & ~kAddressMask) == 0;
  }
  char* address() const noexcept {
    uint64_t w;
    std::memcpy(&w, raw_, sizeof w);
    return reinterpret_cast<char*>(static_cast<uintptr_t>(w & kAddressMask));
  }
  void set_address(const char* p, unsigned char length_byte, unsigned char tag) noexcept {
    const uint64_t w = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    std::memcpy(raw_, &w, sizeof w);
    raw_[kLengthByte] = static_cast<char>(length_byte);
    raw_[kTagByte] = static_cast<char>(tag);
  }
  void init(std::string_view text) {
    if (text.size() <= kInline) {
      copy_short(raw_, text.data(), text.size());
      raw_[kTagByte] = static_cast<char>(text.size());
      return;
    }
    init_heap(text);
  }
  void init_heap(std::string_view text) {
    const size_t n = text.size();
    char* p = new char[sizeof n + n];
    if (!addressable(p)) {
      delete[] p;
      throw std::bad_alloc();
    }
    std::memcpy(p, &n, sizeof n);
    std::memcpy(p + sizeof n, text.data(), n);
    set_address(p, 0, kOnHeap);
  }
  // *this holds no resource: becomes a view of `text` (longer than kInline), which must
  // outlive the name and its moves; a copy when it cannot be viewed.
  void init_borrowed(std::string_view text) {
    if (text.size() > kMaxBorrowed || !addressable(text.data())) {
      init_heap(text);
      return;
    }
    set_address(text.data(), static_cast<unsigned char>(text.size()), kBorrowed);
  }
  void release() noexcept {
    if (static_cast<unsigned char>(raw_[kTagByte]) == kOnHeap) delete[] address();
  }

  alignas(8) char raw_[kInline + 1];
};

static_assert(sizeof(Key) == 8);
static_assert(std::endian::native == std::endian::little);

std::ostream& operator<<(std::ostream& os, const Key& key);

struct Member {
  Key key;
  Value value;
};

static_assert(sizeof(Member) == 32);

// Construction, assignment and destruction need Member complete (Object = std::vector<Member>).

inline void Value::destroy() noexcept {
  switch (kind()) {
    case Kind::kNumber:
    case Kind::kString:
      free_text();
      break;
    case Kind::kArray:
      delete_array(array_items());
      break;
    case Kind::kObject:
      as_object().~Object();
      break;
    default:
      break;
  }
}

inline void Value::construct_from(Value&& other) noexcept {
  switch (other.kind()) {
    case Kind::kNull:
    case Kind::kBool:
      std::memcpy(raw_, other.raw_, sizeof raw_);
      break;
    case Kind::kNumber:
    case Kind::kString:
      // A text is plain bytes; a heap text changes owner and `other` keeps an empty text.
      std::memcpy(raw_, other.raw_, sizeof raw_);
      if (other.text_on_heap()) other.raw_[kLengthByte] = 0;
      break;
    case Kind::kArray:
      // The elements change owner; `other` is left an empty array.
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.set_array_items(nullptr);
      break;
    case Kind::kObject:
      new (raw_) Object(std::move(other.as_object()));
      break;
  }
}

inline void Value::construct_from(const Value& other) {
  switch (other.kind()) {
    case Kind::kNull:
    case Kind::kBool:
      std::memcpy(raw_, other.raw_, sizeof raw_);
      break;
    case Kind::kNumber:
    case Kind::kString:
      if (!other.text_inline()) {
        init_text(other.kind(), other.text());
      } else {
        std::memcpy(raw_, other.raw_, sizeof raw_);
      }
      break;
    case Kind::kArray: {
      const Array* items = other.array_items();
      set_array_items(items != nullptr ? copy_array(*items) : nullptr);
      raw_[kTagByte] = tag_of(Kind::kArray);
      break;
    }
    case Kind::kObject:
      new (raw_) Object(other.as_object());
      break;
  }
}

inline Value::Value(const Value& other) { construct_from(other); }

inline Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  const Kind k = kind();
  if (k >= Kind::kArray) {
    replace_container(std::move(other));
  } else {
    if (k >= Kind::kNumber) free_text();
    construct_from(std::move(other));
  }
  return *this;
}

inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // other may live inside *this
    *this = std::move(copy);
  }
  return *this;
}

inline Value Value::array(Array items) {
  Value v;
  v.set_array_items(items.empty() ? nullptr : new_array(std::move(items)));
  v.raw_[kTagByte] = tag_of(Kind::kArray);
  return v;
}

inline Value Value::object(Object members) {
  Value v;
  new (v.raw_) Object(std::move(members));
  return v;
}

inline Value Value::object() { return object(Object{}); }

}  // namespace wisp::json

#endif  // WISP_UTIL_JSON_VALUE_H_
