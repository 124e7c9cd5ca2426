// InMemoryCcrStore: a bounded, time-limited concurrent map from CCR key to payload.
//
// First-in-first-out eviction by the time of each key's last successful put: a put of a new
// key first evicts the oldest entries (expired ones included) while the store holds
// `capacity` entries or more. The same key with the same payload refreshes the entry (time and
// eviction order, reviving it if expired); the same key with a different payload is a
// collision: the binding is dropped, nothing is stored, and an ERROR event is emitted, so that
// retrieval misses loudly instead of serving foreign content. An entry is live while its age
// on the monotonic clock is at most `ttl`; expired entries are removed lazily (by get, or by
// eviction) and are never served.
//
// Thread-safe. Locks: one reader/writer lock per shard of the map and one order mutex over the
// eviction queue. A thread may take a shard lock while it holds the order mutex, never the
// other way round, and holds at most one shard lock at a time. get and len never take the
// order mutex. No lock is held while an event is emitted.
//
// Failures: capacity 0 at construction, and a put after a failure left the order mutex
// poisoned, end the call with an InternalFailure carrying a fixed message.
#ifndef WISP_CCR_IN_MEMORY_H_
#define WISP_CCR_IN_MEMORY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ccr/ccr_store.h"
#include "util/seeded_hash.h"

namespace wisp {

// A monotonic clock; the store reads it for entry ages. Tests inject a fake one.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
};

// std::chrono::steady_clock.
std::shared_ptr<const MonotonicClock> steady_monotonic_clock();

inline constexpr std::string_view kCcrCapacityZeroMessage =
    "InMemoryCcrStore capacity must be >= 1 (a capacity-0 store would still hold one entry)";
inline constexpr std::string_view kCcrCollisionMessage =
    "CCR hash collision: same key, different payload; dropping the ambiguous binding so "
    "retrieval loud-misses instead of serving foreign content";
inline constexpr std::string_view kCcrEventTarget = "wisp_core::ccr::in_memory";

class InMemoryCcrStore final : public CcrStore {
 public:
  // `ttl` is whole seconds plus nanoseconds. A null clock means the steady clock.
  InMemoryCcrStore(uint64_t capacity, uint64_t ttl_seconds, uint32_t ttl_nanos,
                   std::shared_ptr<const MonotonicClock> clock = nullptr);
  InMemoryCcrStore(const InMemoryCcrStore&) = delete;
  InMemoryCcrStore& operator=(const InMemoryCcrStore&) = delete;

  void put(std::string_view key, std::string payload) override;
  std::optional<std::string> get(std::string_view key) const override;
  bool contains(std::string_view key) const override;
  size_t len() const override;

  uint64_t capacity() const override { return capacity_; }
  // For tests and diagnostics.
  size_t shard_count() const { return shard_count_; }
  size_t order_queue_len() const;
  size_t entry_count() const { return entry_count_.load(std::memory_order_relaxed); }

 private:
  struct CcrEntry {
    std::string payload;
    std::chrono::nanoseconds inserted;  // of the last successful put of this binding
    uint64_t stamp;                     // of that put
  };
  using Map = std::unordered_map<std::string, CcrEntry, SeededHash, std::equal_to<>>;
  struct Shard {
    mutable std::shared_mutex mu;
    Map map;
  };
  class OrderLock;

  Shard& shard_for(std::string_view key) const;
  // `read(payload)` over the live payload of `key` while its shard is locked, or `read(nullptr)`
  // (removing an expired entry).
  template <class Read>
  auto read_live(std::string_view key, Read read) const;
  bool live(const CcrEntry& e, std::chrono::nanoseconds now) const;
  // Under the order mutex.
  void evict_for_new_key();
  void push_order_record(std::string_view key, uint64_t stamp);
  void rebuild_order_queue();

  const uint64_t capacity_;
  const uint64_t ttl_ns_;  // saturated at 2^64-1
  const std::shared_ptr<const MonotonicClock> clock_;
  std::atomic<uint64_t> next_stamp_{0};
  mutable std::atomic<size_t> entry_count_{0};  // changed only under a shard's write lock
  size_t shard_count_;                          // a power of two
  std::unique_ptr<Shard[]> shards_;
  mutable std::mutex order_mu_;
  bool order_poisoned_ = false;                               // under order_mu_
  std::deque<std::pair<std::string, uint64_t>> order_queue_;  // under order_mu_
};

// The store of the system's callers: capacity and time-to-live (seconds + nanoseconds).
std::shared_ptr<InMemoryCcrStore> in_memory_store_new(uint64_t capacity, uint64_t ttl_seconds,
                                                      uint32_t ttl_nanos);

// The store an engine makes for itself: 1000 entries for 1800 seconds.
inline constexpr uint64_t kDefaultStoreCapacity = 1000;
inline constexpr uint64_t kDefaultStoreTtlSeconds = 1800;
std::shared_ptr<InMemoryCcrStore> default_in_memory_store();

}  // namespace wisp

#endif  // WISP_CCR_IN_MEMORY_H_
