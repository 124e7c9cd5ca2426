// CcrStore: the interface through which every writer and reader reaches a CCR store.
//
// put stores a payload under its CCR key, get returns a copy of it (contains only says whether
// there is one), len counts live entries,
// capacity tells how many entries it keeps at once.
// None of them reports an error to its caller. Implementations accept calls from many threads
// at once; a store is held through a shared handle (an engine and its compaction stage share
// one) or borrowed for the length of a call.
#ifndef WISP_CCR_CCR_STORE_H_
#define WISP_CCR_CCR_STORE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wisp {

class CcrStore {
 public:
  virtual ~CcrStore() = default;

  virtual void put(std::string_view key, std::string payload) = 0;
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Whether get would return a payload now, without copying it.
  virtual bool contains(std::string_view key) const { return get(key).has_value(); }
  virtual size_t len() const = 0;
  // How many entries the store keeps at once; a put of a new key beyond it evicts the oldest.
  // No bound unless the store says otherwise.
  virtual uint64_t capacity() const { return UINT64_MAX; }
};

}  // namespace wisp

#endif  // WISP_CCR_CCR_STORE_H_
