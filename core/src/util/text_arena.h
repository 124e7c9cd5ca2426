// Texts kept at stable addresses while views into them are handed around within one call:
// a text written on the way (a container's JSON, say) lives as long as the arena.
//
// Not thread-safe; one arena serves one call. Fails only when memory runs out.
#ifndef WISP_UTIL_TEXT_ARENA_H_
#define WISP_UTIL_TEXT_ARENA_H_

#include <forward_list>
#include <string>
#include <string_view>
#include <utility>

namespace wisp {

class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // The text, kept until the arena is cleared or gone.
  std::string_view keep(std::string text) { return texts_.emplace_front(std::move(text)); }
  void clear() { texts_.clear(); }

 private:
  std::forward_list<std::string> texts_;  // a node never moves
};

}  // namespace wisp

#endif  // WISP_UTIL_TEXT_ARENA_H_
