// StagedCcrStore: holds back the puts of one call, so that the call can make the ones its
// output points at, or none, once it knows them all.
//
// A bounded store evicts its oldest entries to take new ones: a call that puts more payloads
// than the store keeps would push out every earlier entry and then its own first ones. Such a
// call stages its puts here and, at its end, either commits those of the keys it keeps
// (replayed into the target store in their order, so that the target's rules for refreshes
// and collisions apply unchanged) or drops them all, leaving the target untouched. While
// staged, get answers with the latest staged payload of a key, else with the target's.
//
// Thread-safe (one mutex; a staging store normally serves one call on one thread). Nothing
// fails.
#ifndef WISP_CCR_STAGED_H_
#define WISP_CCR_STAGED_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ccr/ccr_store.h"
#include "util/seeded_hash.h"

namespace wisp {

using CcrKeySet = std::unordered_set<std::string_view, SeededHash, std::equal_to<>>;

class StagedCcrStore final : public CcrStore {
 public:
  explicit StagedCcrStore(std::shared_ptr<CcrStore> target);
  StagedCcrStore(const StagedCcrStore&) = delete;
  StagedCcrStore& operator=(const StagedCcrStore&) = delete;

  void put(std::string_view key, std::string payload) override;
  std::optional<std::string> get(std::string_view key) const override;
  bool contains(std::string_view key) const override;
  // The target's live entries and the staged keys it does not hold.
  size_t len() const override;
  uint64_t capacity() const override { return target_->capacity(); }

  // Distinct keys among the staged puts.
  size_t staged_keys() const;
  // Replays into the target, in order, the staged puts whose key is in `keys`, and forgets
  // every staged put.
  void commit(const CcrKeySet& keys);
  // Forgets every staged put.
  void discard();

 private:
  struct Put {
    std::string key;
    std::string payload;
  };

  const std::shared_ptr<CcrStore> target_;
  mutable std::mutex mu_;
  std::vector<Put> puts_;  // under mu_, in put order
  std::unordered_map<std::string, size_t, SeededHash, std::equal_to<>> latest_;  // under mu_
};

}  // namespace wisp

#endif  // WISP_CCR_STAGED_H_
