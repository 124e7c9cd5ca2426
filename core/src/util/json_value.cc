#include "util/json_value.h"

#include <algorithm>
#include <ostream>

namespace wisp::json {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "null";
}

std::ostream& operator<<(std::ostream& os, const Key& key) { return os << key.view(); }

// Each block starts with its Block; a container's header word holds 1 in bit 0, the offset of
// the header from its block's start in bits 1-31 and the bytes taken (header included) in bits
// 32-63.
struct TreeArena::Block {
  Block* prev;
  Block* next;
  TreeArena* owner;
  size_t live;  // bytes of containers not yet given back
};

namespace internal {

void* tree_allocate_in_arena(size_t bytes) { return tree_arena->allocate(bytes); }

void tree_release_in_arena(char* header, uint64_t word) noexcept {
  auto* block = reinterpret_cast<TreeArena::Block*>(header - ((word & 0xFFFFFFFF) >> 1));
  block->live -= word >> 32;
  TreeArena* owner = block->owner;
  // The current block may still be filled.
  if (block->live == 0 && block != owner->current_) owner->free_block(block);
}

}  // namespace internal

TreeArena::~TreeArena() {
  while (blocks_ != nullptr) free_block(blocks_);
}

void TreeArena::free_block(Block* block) noexcept {
  if (block->prev != nullptr) {
    block->prev->next = block->next;
  } else {
    blocks_ = block->next;
  }
  if (block->next != nullptr) block->next->prev = block->prev;
  ::operator delete(block);
}

void* TreeArena::allocate(size_t bytes) {
  using internal::kTreeBlockHeader;
  if (bytes > kLargest) {
    // A large array or object is read to its end: the containers around it, which a walk
    // keeps when it replaces this one, start a block of their own (a small one again), so
    // that they do not hold the blocks of its elements. Only after a container at least that
    // block's size: else many mid-sized ones would each leave a block pinned by the few
    // bytes of their neighbours.
    if (bytes >= kFirstBlock) {
      seal();
      next_block_ = kFirstBlock;
    }
    char* p = static_cast<char*>(::operator new(bytes + kTreeBlockHeader));
    std::memcpy(p, &internal::kFromHeap, sizeof internal::kFromHeap);
    return p + kTreeBlockHeader;
  }
  // Container sizes are multiples of 8, and so every block stays aligned.
  const size_t need = kTreeBlockHeader + ((bytes + 7) & ~size_t{7});
  if (static_cast<size_t>(end_ - at_) < need) return start_block(need);
  char* p = at_;
  at_ += need;
  const uint64_t word = (uint64_t{need} << 32) |
                        (static_cast<uint64_t>(p - reinterpret_cast<char*>(current_)) << 1) | 1;
  std::memcpy(p, &word, sizeof word);
  current_->live += need;
  return p + kTreeBlockHeader;
}

void* TreeArena::start_block(size_t need) {
  static_assert(sizeof(Block) % 8 == 0 && kLargest + 64 < kFirstBlock);
  const size_t size = next_block_;
  auto* block = static_cast<Block*>(::operator new(size));
  next_block_ = std::min(size * 2, kLastBlock);
  *block = Block{nullptr, blocks_, this, 0};
  if (blocks_ != nullptr) blocks_->prev = block;
  blocks_ = block;
  seal();
  current_ = block;
  at_ = reinterpret_cast<char*>(block + 1);
  end_ = reinterpret_cast<char*>(block) + size;
  return allocate(need - internal::kTreeBlockHeader);
}

size_t TreeArena::blocks_held() const noexcept {
  size_t n = 0;
  for (const Block* b = blocks_; b != nullptr; b = b->next) ++n;
  return n;
}

void TreeArena::seal() noexcept {
  Block* done = current_;
  current_ = nullptr;
  at_ = end_ = nullptr;
  if (done != nullptr && done->live == 0) free_block(done);
}

void Value::replace_container(Value&& other) noexcept {
  Value keep(std::move(other));  // other may live inside *this
  destroy();
  construct_from(std::move(keep));
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace {

bool objects_equal(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  // Same order is the common case (rows of one table): compare pairwise first.
  size_t i = 0;
  while (i < a.size() && a[i].key == b[i].key) {
    if (!(a[i].value == b[i].value)) return false;
    ++i;
  }
  if (i == a.size()) return true;
  // Keys are unique within an object, so equal key sets of equal size match one to one.
  std::vector<const Member*> sa, sb;
  sa.reserve(a.size() - i);
  sb.reserve(b.size() - i);
  for (size_t j = i; j < a.size(); ++j) {
    sa.push_back(&a[j]);
    sb.push_back(&b[j]);
  }
  auto by_key = [](const Member* x, const Member* y) { return x->key < y->key; };
  std::sort(sa.begin(), sa.end(), by_key);
  std::sort(sb.begin(), sb.end(), by_key);
  for (size_t j = 0; j < sa.size(); ++j) {
    if (sa[j]->key != sb[j]->key || !(sa[j]->value == sb[j]->value)) return false;
  }
  return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Kind::kNumber:
      return a.number_text() == b.number_text();
    case Kind::kString:
      return a.as_string() == b.as_string();
    case Kind::kArray: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case Kind::kObject:
      return objects_equal(a.as_object(), b.as_object());
  }
  return false;
}

}  // namespace wisp::json
