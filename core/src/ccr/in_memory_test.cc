#include "ccr/in_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/events.h"
#include "util/failure.h"

namespace wisp {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

class FakeClock final : public MonotonicClock {
 public:
  nanoseconds now() const override { return nanoseconds(t_.load()); }
  void set(nanoseconds t) { t_.store(t.count()); }
  void advance(nanoseconds d) { t_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> t_{1000000000};
};

struct Fixture {
  explicit Fixture(uint64_t capacity, uint64_t ttl_s = 1800, uint32_t ttl_ns = 0)
      : clock(std::make_shared<FakeClock>()), store(capacity, ttl_s, ttl_ns, clock) {}
  std::shared_ptr<FakeClock> clock;
  InMemoryCcrStore store;
};

std::optional<std::string> none() { return std::nullopt; }

TEST(InMemoryCcrStoreTest, EvictionByLastPut) {
  {  // capacity 1: the newer key pushes the older one out
    Fixture f(1);
    f.store.put("A", "x");
    f.store.put("B", "y");
    EXPECT_EQ(f.store.get("A"), none());
    EXPECT_EQ(f.store.get("B"), "y");
    EXPECT_EQ(f.store.len(), 1u);
  }
  {  // a refresh makes A the newest: C evicts B
    Fixture f(2);
    f.store.put("A", "x");
    f.store.put("B", "y");
    f.store.put("A", "x");
    f.store.put("C", "z");
    EXPECT_EQ(f.store.get("A"), "x");
    EXPECT_EQ(f.store.get("B"), none());
    EXPECT_EQ(f.store.get("C"), "z");
    EXPECT_EQ(f.store.len(), 2u);
  }
}

TEST(InMemoryCcrStoreTest, CollisionDropsTheBindingAndEmitsOneEvent) {
  ScopedEventCapture capture;
  Fixture f(10);
  f.store.put("A", "x");
  f.store.put("B", "b");
  EXPECT_EQ(f.store.len(), 2u);
  f.store.put("A", "y");
  EXPECT_EQ(f.store.get("A"), none());
  EXPECT_EQ(f.store.len(), 1u);
  const std::vector<Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, EventLevel::kError);
  EXPECT_EQ(events[0].target, "wisp_core::ccr::in_memory");
  EXPECT_EQ(events[0].message,
            "CCR hash collision: same key, different payload; dropping the ambiguous binding so "
            "retrieval loud-misses instead of serving foreign content");
  EXPECT_EQ(events[0].fields, (std::vector<EventField>{{"hash", "A"}}));
  f.store.put("A", "y");
  EXPECT_EQ(f.store.get("A"), "y");
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST(InMemoryCcrStoreTest, TimeToLive) {
  ScopedEventCapture capture;
  {  // age == ttl is live; a nanosecond more is expired, removed by get, not counted by len
    Fixture f(10, 5, 0);
    f.store.put("A", "x");
    f.store.put("B", "y");
    f.clock->advance(seconds(5));
    EXPECT_EQ(f.store.get("A"), "x");
    EXPECT_TRUE(f.store.contains("A"));
    EXPECT_FALSE(f.store.contains("C"));
    EXPECT_EQ(f.store.len(), 2u);
    f.clock->advance(nanoseconds(1));
    EXPECT_EQ(f.store.len(), 0u);
    EXPECT_EQ(f.store.entry_count(), 2u);  // len removes nothing
    EXPECT_EQ(f.store.get("A"), none());
    EXPECT_EQ(f.store.entry_count(), 1u);  // get removed the expired entry
    EXPECT_FALSE(f.store.contains("B"));
    EXPECT_EQ(f.store.entry_count(), 0u);  // and so does contains
    f.store.put("A", "other");             // no collision: A is gone
    EXPECT_EQ(f.store.get("A"), "other");
  }
  {  // ttl 0: live only at age zero; a clock reading earlier than the put counts as age zero
    Fixture f(10, 0, 0);
    f.store.put("A", "x");
    EXPECT_EQ(f.store.get("A"), "x");
    f.clock->advance(nanoseconds(-7));
    EXPECT_EQ(f.store.get("A"), "x");
    f.clock->advance(nanoseconds(8));
    EXPECT_EQ(f.store.get("A"), none());
  }
  {  // ttl of sub-second precision
    Fixture f(10, 0, 500);
    f.store.put("A", "x");
    f.clock->advance(nanoseconds(500));
    EXPECT_EQ(f.store.len(), 1u);
    f.clock->advance(nanoseconds(1));
    EXPECT_EQ(f.store.len(), 0u);
  }
  {  // a huge ttl saturates instead of wrapping
    Fixture f(10, 18446744073709551615ULL, 999999999);
    f.store.put("A", "x");
    f.clock->advance(seconds(1000000000));
    EXPECT_EQ(f.store.get("A"), "x");
  }
  EXPECT_TRUE(capture.events().empty());
}

TEST(InMemoryCcrStoreTest, ExpiredEntriesRevivedCollidedAndEvicted) {
  ScopedEventCapture capture;
  {  // the same payload revives an expired entry
    Fixture f(10, 1, 0);
    f.store.put("A", "x");
    f.clock->advance(seconds(2));
    f.store.put("A", "x");
    EXPECT_EQ(f.store.get("A"), "x");
    EXPECT_TRUE(capture.events().empty());
  }
  {  // a different payload on an expired entry is a collision
    Fixture f(10, 1, 0);
    f.store.put("A", "x");
    f.clock->advance(seconds(2));
    f.store.put("A", "y");
    EXPECT_EQ(f.store.get("A"), none());
    EXPECT_EQ(f.store.entry_count(), 0u);
    EXPECT_EQ(capture.events().size(), 1u);
  }
  {  // expired entries fill the capacity: the older one is evicted by a new key
    Fixture f(2, 1, 0);
    const nanoseconds t0 = f.clock->now();
    f.store.put("A", "x");
    f.clock->advance(nanoseconds(1));
    f.store.put("B", "y");
    f.clock->advance(seconds(5));
    EXPECT_EQ(f.store.len(), 0u);
    f.store.put("C", "z");
    EXPECT_EQ(f.store.entry_count(), 2u);
    f.clock->set(t0);  // back in time: whatever is still held is live again
    EXPECT_EQ(f.store.get("A"), none());
    EXPECT_EQ(f.store.get("B"), "y");
    EXPECT_EQ(f.store.get("C"), "z");
  }
}

TEST(InMemoryCcrStoreTest, OrderQueueRebuild) {
  Fixture f(3);
  f.store.put("A", "x");
  EXPECT_EQ(f.store.order_queue_len(), 1u);
  for (int i = 0; i < 5; ++i) f.store.put("A", "x");
  EXPECT_EQ(f.store.order_queue_len(), 6u);  // stale records pile up to 2 x capacity
  f.store.put("A", "x");                     // the 7th record passes the bound: rebuild
  EXPECT_EQ(f.store.order_queue_len(), 1u);
  f.store.put("B", "y");
  f.store.put("C", "z");
  f.store.put("D", "w");  // evicts A, the oldest by last put
  EXPECT_EQ(f.store.get("A"), none());
  EXPECT_EQ(f.store.len(), 3u);
}

TEST(InMemoryCcrStoreTest, ConstructionAndDefaults) {
  try {
    InMemoryCcrStore bad(0, 1800, 0);
    FAIL() << "capacity 0 accepted";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(),
                 "InMemoryCcrStore capacity must be >= 1 (a capacity-0 store would still hold one "
                 "entry)");
  }
  std::shared_ptr<InMemoryCcrStore> store = in_memory_store_new(1000, 1800, 0);
  EXPECT_EQ(store->capacity(), 1000u);
  EXPECT_GT(store->shard_count(), 1u);
  EXPECT_EQ(store->shard_count() & (store->shard_count() - 1), 0u);
  EXPECT_EQ(store->get("nothing"), none());
  EXPECT_EQ(store->len(), 0u);
  std::shared_ptr<CcrStore> handle = store;  // usable through the interface
  handle->put("k", std::string(1 << 20, 'p'));
  EXPECT_EQ(handle->get("k")->size(), size_t{1} << 20);
  // A huge capacity is only a bound: nothing is sized by it.
  InMemoryCcrStore huge(18446744073709551615ULL, 1, 0);
  huge.put("a", "b");
  EXPECT_EQ(huge.len(), 1u);
}

// A clock that fails on demand stands in for any failure while the order mutex is held.
class FailingClock final : public MonotonicClock {
 public:
  nanoseconds now() const override {
    if (fail_next.exchange(false)) throw std::runtime_error("clock failure");
    return nanoseconds(0);
  }
  mutable std::atomic<bool> fail_next{false};
};

TEST(InMemoryCcrStoreTest, FailureUnderTheOrderMutexPoisonsLaterPuts) {
  auto clock = std::make_shared<FailingClock>();
  InMemoryCcrStore store(4, 60, 0, clock);
  store.put("A", "x");
  clock->fail_next = true;
  EXPECT_THROW(store.put("B", "y"), std::runtime_error);  // fails inside the order mutex
  try {
    store.put("C", "z");
    FAIL() << "put after a poisoning failure succeeded";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "ccr order mutex poisoned");
  }
  EXPECT_THROW(store.put("A", "x"), InternalFailure);  // a refresh needs the mutex too
  EXPECT_EQ(store.get("A"), "x");                      // get and len are unaffected
  EXPECT_EQ(store.len(), 1u);
}

// Many threads putting, refreshing, colliding and getting on one store: a get returns only a
// payload that was put under that key, and the store never holds more than capacity plus the
// number of writers.
TEST(InMemoryCcrStoreConcurrentTest, StressKeepsBindingsHonestAndBounded) {
  ScopedEventCapture capture;
  constexpr uint64_t kCapacity = 32;
  constexpr int kWriters = 6;
  constexpr int kReaders = 2;
  constexpr int kOps = 3000;
  constexpr int kKeys = 96;
  InMemoryCcrStore store(kCapacity, 1800, 0);
  std::atomic<bool> bad_payload{false};
  std::atomic<size_t> len_sink{0};
  std::atomic<size_t> max_seen{0};
  auto key_of = [](int k) { return "key" + std::to_string(k); };
  auto check = [&](int k, const std::optional<std::string>& got) {
    // The honest payloads of key k are "p:k" and "c:k:<writer>".
    const std::string id = std::to_string(k);
    if (got && *got != "p:" + id && got->rfind("c:" + id + ":", 0) != 0) bad_payload = true;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      uint32_t rng = 12345u + static_cast<uint32_t>(w);
      for (int i = 0; i < kOps; ++i) {
        rng = rng * 1664525u + 1013904223u;
        const int k = static_cast<int>((rng >> 8) % kKeys);
        const uint32_t what = (rng >> 24) % 10;
        if (what < 7) {
          store.put(key_of(k), "p:" + std::to_string(k));  // new key or refresh
        } else if (what < 8) {
          store.put(key_of(k), "c:" + std::to_string(k) + ":" + std::to_string(w));  // collides
        } else {
          check(k, store.get(key_of(k)));
        }
        size_t n = store.entry_count();
        size_t prev = max_seen.load();
        while (n > prev && !max_seen.compare_exchange_weak(prev, n)) {
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kOps; ++i) {
        const int k = (i * 7 + r) % kKeys;
        check(k, store.get(key_of(k)));
        if (i % 64 == 0) {
          // len() visits the shards one after another while puts go on, so it is no
          // snapshot and bounds nothing; the entry count is one.
          len_sink = store.len();
          size_t n = store.entry_count();
          size_t prev = max_seen.load();
          while (n > prev && !max_seen.compare_exchange_weak(prev, n)) {
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad_payload.load());
  EXPECT_LE(max_seen.load(), kCapacity + kWriters);
  EXPECT_LE(store.entry_count(), kCapacity + kWriters);
  EXPECT_LE(store.order_queue_len(), 2 * kCapacity + 1);
  EXPECT_EQ(store.len(), store.entry_count());
  for (const Event& e : capture.events()) {
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].name, "hash");
  }
  EXPECT_FALSE(capture.events().empty());
}

}  // namespace
}  // namespace wisp
