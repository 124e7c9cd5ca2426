/*
 * Keeps one process-wide event sink in a mutex-guarded slot and forwards emitted events to it. An
 * atomic flag mirrors whether a sink is installed, so emit_event returns after a single acquire
 * load when none is. Otherwise it copies the shared pointer under the lock and calls the sink
 * after releasing it, and that copy keeps a sink replaced mid-emit alive until its call returns.
 * ScopedEventCapture swaps a CapturingEventSink in and the previous sink back out.
 */
#include "util/events.h"

#include <atomic>

namespace wisp {

namespace {

struct SinkSlot {
  std::mutex mu;
  std::shared_ptr<EventSink> sink;
  std::atomic<bool> installed{false};
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

}  // namespace

std::string_view event_level_name(EventLevel level) {
  switch (level) {
    case EventLevel::kError:
      return "ERROR";
    case EventLevel::kWarn:
      return "WARN";
    case EventLevel::kInfo:
      return "INFO";
    case EventLevel::kDebug:
      return "DEBUG";
    case EventLevel::kTrace:
      return "TRACE";
  }
  // Reached only for a value outside the listed enumerators.
  return "INFO";
}

std::shared_ptr<EventSink> set_event_sink(std::shared_ptr<EventSink> sink) {
  SinkSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mu);
  s.installed.store(sink != nullptr, std::memory_order_release);
  // After the swap, `sink` holds the previously installed sink, which is what the caller gets
  // back.
  std::swap(s.sink, sink);
  return sink;
}

void emit_event(EventLevel level, std::string_view target, std::string_view message,
                std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  SinkSlot& s = slot();
  if (!s.installed.load(std::memory_order_acquire)) return;
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    sink = s.sink;
  }
  // The flag can be read as true just before another thread clears the slot, so the copied pointer
  // is checked again.
  if (sink == nullptr) return;
  Event e;
  e.level = level;
  e.target = target;
  e.message = message;
  e.fields.reserve(fields.size());
  for (const auto& [name, value] : fields)
    e.fields.push_back({std::string(name), std::string(value)});
  sink->emit(e);  // outside the slot's lock: a sink may install another sink
}

void CapturingEventSink::emit(const Event& event) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(event);
}

std::vector<Event> CapturingEventSink::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

ScopedEventCapture::ScopedEventCapture()
    : sink_(std::make_shared<CapturingEventSink>()), previous_(set_event_sink(sink_)) {}

ScopedEventCapture::~ScopedEventCapture() { set_event_sink(std::move(previous_)); }

}  // namespace wisp
