/*
 * Exercises the global sink in several ways. Emitting with none installed does nothing. A scoped
 * capture keeps level, target, message and ordered fields. The previous sink returns when the
 * scope ends. Concurrent emitters lose no events.
 */
#include "util/events.h"

#include <gtest/gtest.h>

#include <thread>

namespace wisp {
namespace {

TEST(EventsTest, DefaultSinkDiscardsAndCaptureKeepsOrder) {
  emit_event(EventLevel::kError, "t", "nobody listens");  // no sink: nothing happens
  {
    ScopedEventCapture capture;
    emit_event(EventLevel::kError, "wisp_core::ccr::in_memory", "m", {{"hash", "k"}, {"b", "2"}});
    emit_event(EventLevel::kWarn, "x", "second");
    const std::vector<Event> events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, EventLevel::kError);
    EXPECT_EQ(events[0].target, "wisp_core::ccr::in_memory");
    EXPECT_EQ(events[0].message, "m");
    EXPECT_EQ(events[0].fields, (std::vector<EventField>{{"hash", "k"}, {"b", "2"}}));
    EXPECT_EQ(event_level_name(events[1].level), "WARN");
  }
  // Installing nullptr returns the sink the capture restored, so null proves the default came
  // back, and the default stays in place for later tests.
  EXPECT_EQ(set_event_sink(nullptr), nullptr);  // the capture restored the discarding default
}

TEST(EventsConcurrentTest, ManyEmittersOneSink) {
  ScopedEventCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) emit_event(EventLevel::kInfo, "t", "m", {{"i", "x"}});
    });
  }
  for (auto& th : threads) th.join();
  // Four threads emitting 200 each: 800 captured events mean none were dropped.
  EXPECT_EQ(capture.events().size(), 800u);
}

}  // namespace
}  // namespace wisp
