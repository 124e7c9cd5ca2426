/*
 * Implements the store as a fixed array of shards, each an unordered map under its own
 * reader/writer lock, plus one eviction queue of (key, stamp) records under the order mutex. A put
 * is given a fresh stamp; under the order mutex it evicts from the queue front, then inserts or
 * refreshes the entry and appends a record carrying that stamp. A record whose stamp no longer
 * matches its entry is stale, and it is skipped when popped or dropped when the queue is rebuilt.
 * Reads go through read_live, which removes expired entries lazily. entry_count_ counts every held
 * entry, expired ones included.
 */
#include "ccr/in_memory.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <limits>
#include <thread>

#include "util/events.h"
#include "util/failure.h"
#include "util/saturating.h"

namespace wisp {

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
};

// The multiply and add saturate, so seconds of 2^64-1 give a ttl of 2^64-1 instead of a wrapped
// small value.
uint64_t saturating_ttl_ns(uint64_t seconds, uint32_t nanos) {
  return saturating_add(saturating_mul(seconds, 1000000000u), nanos);
}

// Four shards per CPU, rounded up to a power of two because shard_for masks with shard_count_-1: 6
// CPUs give 24, then 32. An unknown CPU count (0) gives 4.
size_t default_shard_count() {
  const unsigned cpus = std::thread::hardware_concurrency();
  if (cpus == 0) return 4;
  return std::bit_ceil(size_t{4} * cpus);
}

// Shards are pre-sized for their share of the capacity, but never by more than this: the
// capacity is configuration, and no allocation is sized by configuration alone.
constexpr size_t kMaxShardPresize = 1024;

void emit_collision(std::string_view key) {
  emit_event(EventLevel::kError, kCcrEventTarget, kCcrCollisionMessage, {{"hash", key}});
}

}  // namespace

std::shared_ptr<const MonotonicClock> steady_monotonic_clock() {
  static const std::shared_ptr<const MonotonicClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

// Holds the order mutex; refuses a poisoned one, and poisons it when an exception leaves the
// scope half-way through an update of the queue and map.
class InMemoryCcrStore::OrderLock {
 public:
  explicit OrderLock(InMemoryCcrStore& store)
      : store_(store), lock_(store.order_mu_), exceptions_(std::uncaught_exceptions()) {
    if (store_.order_poisoned_) {
      lock_.unlock();
      fail("ccr order mutex poisoned");
    }
  }
  // The exception count taken at construction is compared with the current one, so only an
  // exception thrown while this lock was held poisons the mutex, not one already in flight when it
  // was taken.
  ~OrderLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
      store_.order_poisoned_ = true;
  }

 private:
  InMemoryCcrStore& store_;
  std::unique_lock<std::mutex> lock_;
  const int exceptions_;
};

InMemoryCcrStore::InMemoryCcrStore(uint64_t capacity, uint64_t ttl_seconds, uint32_t ttl_nanos,
                                   std::shared_ptr<const MonotonicClock> clock)
    : capacity_(capacity),
      ttl_ns_(saturating_ttl_ns(ttl_seconds, ttl_nanos)),
      clock_(clock != nullptr ? std::move(clock) : steady_monotonic_clock()),
      shard_count_(default_shard_count()) {
  // Checked before any shard is allocated.
  if (capacity_ == 0) fail(std::string(kCcrCapacityZeroMessage));
  shards_ = std::make_unique<Shard[]>(shard_count_);
  // Ceiling division: capacity 1000 over 32 shards gives 31 + 1 = 32 per shard, which stays under
  // the 1024 cap.
  const uint64_t per_shard = capacity_ / shard_count_ + (capacity_ % shard_count_ != 0);
  const size_t presize = static_cast<size_t>(std::min<uint64_t>(per_shard, kMaxShardPresize));
  for (size_t i = 0; i < shard_count_; ++i) shards_[i].map.reserve(presize);
}

// With 32 shards the mask keeps bits 40 to 44 of the hash.
InMemoryCcrStore::Shard& InMemoryCcrStore::shard_for(std::string_view key) const {
  // The map hashes the low bits; the shard comes from the high ones.
  return shards_[(seeded_hash(key) >> 40) & (shard_count_ - 1)];
}

bool InMemoryCcrStore::live(const CcrEntry& e, std::chrono::nanoseconds now) const {
  const int64_t age = now.count() - e.inserted.count();
  // A non-positive age (the clock reads earlier than the put) counts as live. The unsigned
  // comparison after the sign test lets a ttl up to 2^64-1 compare correctly.
  return age <= 0 || static_cast<uint64_t>(age) <= ttl_ns_;
}

void InMemoryCcrStore::put(std::string_view key, std::string payload) {
  // Each put gets a distinct stamp, which marks the order record that is current for the entry.
  const uint64_t stamp = next_stamp_.fetch_add(1, std::memory_order_relaxed);
  Shard& shard = shard_for(key);
  {
    std::unique_lock<std::shared_mutex> w(shard.mu);
    auto it = shard.map.find(key);
    if (it != shard.map.end()) {
      if (it->second.payload == payload) {
        // Refresh: no expiry test, so an expired entry is revived. No eviction.
        it->second.inserted = clock_->now();
        it->second.stamp = stamp;
        // The shard lock is released before the order mutex is taken, because the lock order
        // allows only order mutex, then shard.
        w.unlock();
        OrderLock order(*this);
        push_order_record(key, stamp);
        return;
      }
      // The key's queued records become stale and are skipped at eviction.
      shard.map.erase(it);
      entry_count_.fetch_sub(1, std::memory_order_relaxed);
      w.unlock();
      // Emitted after the shard lock is released, so the event is sent with no lock held.
      emit_collision(key);
      return;
    }
  }
  bool collided = false;
  {
    OrderLock order(*this);
    evict_for_new_key();
    // Another put may have inserted the key since the first look: the same payload is a
    // refresh, a different one a collision (a blind overwrite could hand one caller's key
    // another caller's content).
    {
      std::unique_lock<std::shared_mutex> w(shard.mu);
      auto it = shard.map.find(key);
      if (it == shard.map.end()) {
        shard.map.emplace(std::string(key), CcrEntry{std::move(payload), clock_->now(), stamp});
        entry_count_.fetch_add(1, std::memory_order_relaxed);
      } else if (it->second.payload == payload) {
        it->second.inserted = clock_->now();
        it->second.stamp = stamp;
      } else {
        shard.map.erase(it);
        entry_count_.fetch_sub(1, std::memory_order_relaxed);
        collided = true;
      }
    }
    // A collided key gets no record, since nothing is stored under it.
    if (!collided) push_order_record(key, stamp);
  }
  if (collided) emit_collision(key);
}

void InMemoryCcrStore::evict_for_new_key() {
  // A stale record (key gone or stamp changed) is popped without lowering the count, so the loop
  // goes on to the next one. With capacity 2 and queue [A0, B1, A2], a put of C drops A0 as stale,
  // then evicts B.
  while (entry_count_.load(std::memory_order_relaxed) >= capacity_ && !order_queue_.empty()) {
    const std::pair<std::string, uint64_t> front = std::move(order_queue_.front());
    order_queue_.pop_front();
    Shard& shard = shard_for(front.first);
    std::unique_lock<std::shared_mutex> w(shard.mu);
    auto it = shard.map.find(front.first);
    if (it != shard.map.end() && it->second.stamp == front.second) {  // else a stale record
      shard.map.erase(it);
      entry_count_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

void InMemoryCcrStore::push_order_record(std::string_view key, uint64_t stamp) {
  order_queue_.emplace_back(std::string(key), stamp);
  // With capacity 3, the seventh record exceeds the bound of 6 and triggers a rebuild.
  const uint64_t bound = saturating_mul(2, capacity_);
  if (order_queue_.size() > bound) rebuild_order_queue();
}

void InMemoryCcrStore::rebuild_order_queue() {
  // Every held entry, expired or not, gets exactly its current record, sorted by stamp so the
  // oldest put is at the front. The shards are read one at a time under shared locks.
  std::vector<std::pair<std::string, uint64_t>> records;
  for (size_t i = 0; i < shard_count_; ++i) {
    std::shared_lock<std::shared_mutex> r(shards_[i].mu);
    for (const auto& [k, e] : shards_[i].map) records.emplace_back(k, e.stamp);
  }
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  std::deque<std::pair<std::string, uint64_t>> rebuilt(std::make_move_iterator(records.begin()),
                                                       std::make_move_iterator(records.end()));
  order_queue_.swap(rebuilt);
}

template <class Read>
auto InMemoryCcrStore::read_live(std::string_view key, Read read) const {
  Shard& shard = shard_for(key);
  {
    std::shared_lock<std::shared_mutex> r(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return read(nullptr);
    // The lambda runs while the shared lock is still held, so get copies the payload before any
    // writer can change it.
    if (live(it->second, clock_->now())) return read(&it->second.payload);
  }
  // Expired: remove it unless a concurrent put revived or replaced it meanwhile; only a live
  // payload is ever returned.
  std::unique_lock<std::shared_mutex> w(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return read(nullptr);
  if (live(it->second, clock_->now())) return read(&it->second.payload);
  shard.map.erase(it);
  // Decremented under the shard's write lock, like every other change to the count.
  entry_count_.fetch_sub(1, std::memory_order_relaxed);
  return read(nullptr);
}

std::optional<std::string> InMemoryCcrStore::get(std::string_view key) const {
  return read_live(key, [](const std::string* payload) -> std::optional<std::string> {
    if (payload == nullptr) return std::nullopt;
    return *payload;
  });
}

bool InMemoryCcrStore::contains(std::string_view key) const {
  return read_live(key, [](const std::string* payload) { return payload != nullptr; });
}

size_t InMemoryCcrStore::len() const {
  const std::chrono::nanoseconds now = clock_->now();
  size_t n = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    std::shared_lock<std::shared_mutex> r(shards_[i].mu);
    // Expired entries are counted out but not removed, so len can be lower than entry_count.
    for (const auto& [k, e] : shards_[i].map) n += live(e, now) ? 1 : 0;
  }
  return n;
}

size_t InMemoryCcrStore::order_queue_len() const {
  // Takes the mutex directly, not through OrderLock, so it still answers after the mutex is
  // poisoned.
  std::lock_guard<std::mutex> lock(order_mu_);
  return order_queue_.size();
}

std::shared_ptr<InMemoryCcrStore> in_memory_store_new(uint64_t capacity, uint64_t ttl_seconds,
                                                      uint32_t ttl_nanos) {
  return std::make_shared<InMemoryCcrStore>(capacity, ttl_seconds, ttl_nanos);
}

std::shared_ptr<InMemoryCcrStore> default_in_memory_store() {
  return in_memory_store_new(kDefaultStoreCapacity, kDefaultStoreTtlSeconds, 0);
}

}  // namespace wisp
