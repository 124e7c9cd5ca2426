// Texts kept at stable addresses while views into them are handed around within one call:
// a text written on the way (a container's JSON, say) lives as long as the arena.
//
// Not thread-safe; one arena serves one call. Fails only when memory runs out.
#ifndef WISP_UTIL_TEXT_ARENA_H_
#define WISP_UTIL_TEXT_ARENA_H_

#include <cstring>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wisp {

class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // The text, kept until the arena is cleared or gone.
  std::string_view keep(std::string text) { return texts_.emplace_front(std::move(text)); }
  // A copy of the text, kept likewise. Copies share blocks of memory, so many short texts
  // cost no allocation each.
  std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kBlock / 4) return keep(std::string(text));
    if (kBlock - used_ < text.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return std::string_view(at, text.size());
  }
  void clear() {
    texts_.clear();
    blocks_.clear();
    used_ = kBlock;
  }

 private:
  static constexpr size_t kBlock = size_t{16} << 10;
  std::forward_list<std::string> texts_;  // a node never moves
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlock;  // bytes taken in the last block
};

}  // namespace wisp

#endif  // WISP_UTIL_TEXT_ARENA_H_
