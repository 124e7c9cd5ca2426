// Hash containers keyed by outside text (object keys, value texts), hashed under the
// per-process key so crafted input cannot force collisions.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_TEXT_HASH_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_TEXT_HASH_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "util/seeded_hash.h"

namespace wisp {

template <typename V>
using TextMap = std::unordered_map<std::string_view, V, SeededHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string_view, SeededHash, std::equal_to<>>;
template <typename V>
using OwnedTextMap = std::unordered_map<std::string, V, SeededHash, std::equal_to<>>;
using OwnedTextSet = std::unordered_set<std::string, SeededHash, std::equal_to<>>;

}  // namespace wisp

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_TEXT_HASH_H_
