/*
 * Stages puts in a vector with a key-to-latest-index map, answering reads from the newest staged
 * payload before the target. commit moves the staged puts out under the lock and replays the
 * chosen ones into the target in put order. discard drops them all.
 */
#include "ccr/staged.h"

#include <utility>

namespace wisp {

StagedCcrStore::StagedCcrStore(std::shared_ptr<CcrStore> target) : target_(std::move(target)) {}

void StagedCcrStore::put(std::string_view key, std::string payload) {
  std::lock_guard<std::mutex> lock(mu_);
  // The index is taken before push_back, so it is the new put's position; a repeated key points at
  // its newest put.
  latest_.insert_or_assign(std::string(key), puts_.size());
  puts_.push_back(Put{std::string(key), std::move(payload)});
}

std::optional<std::string> StagedCcrStore::get(std::string_view key) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = latest_.find(key);
    // This returns a copy of the payload. The target is asked only after the lock is released.
    if (it != latest_.end()) return puts_[it->second].payload;
  }
  return target_->get(key);
}

bool StagedCcrStore::contains(std::string_view key) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (latest_.contains(key)) return true;
  }
  return target_->contains(key);
}

size_t StagedCcrStore::len() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = target_->len();
  for (const auto& entry : latest_) {
    // Each staged key the target lacks counts once, however often it was put.
    if (!target_->contains(entry.first)) ++n;
  }
  return n;
}

size_t StagedCcrStore::staged_keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return latest_.size();
}

void StagedCcrStore::commit(const CcrKeySet& keys) {
  std::vector<Put> puts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping under the lock and replaying outside it keeps the target's put out from under mu_.
    // Every put is replayed, duplicates included: "k" put twice reaches the target twice.
    puts.swap(puts_);
    latest_.clear();
  }
  for (Put& p : puts) {
    if (keys.contains(p.key)) target_->put(p.key, std::move(p.payload));
  }
}

void StagedCcrStore::discard() {
  std::lock_guard<std::mutex> lock(mu_);
  puts_.clear();
  latest_.clear();
}

}  // namespace wisp
