// Diagnostic events: structured notices of unusual paths (a CCR key collision, a lost tag
// placeholder), for whoever wants to listen.
//
// An event has a level, a target naming where it comes from (e.g. "wisp_core::ccr::in_memory"),
// a message and named fields in order. Events go to one process-wide pluggable sink; the
// default discards them (and costs one atomic load). Tests install a CapturingEventSink.
// The facade never calls into Python; callers never emit while holding a store lock, so a sink
// may call back into the engine. Thread-safe: emit_event may run on many threads at once, and
// a sink receives concurrent calls.
#ifndef WISP_UTIL_EVENTS_H_
#define WISP_UTIL_EVENTS_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wisp {

enum class EventLevel : uint8_t { kError = 0, kWarn, kInfo, kDebug, kTrace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view event_level_name(EventLevel level);

struct EventField {
  std::string name;
  std::string value;
  friend bool operator==(const EventField&, const EventField&) = default;
};

struct Event {
  EventLevel level = EventLevel::kInfo;
  std::string target;
  std::string message;
  std::vector<EventField> fields;  // in the order given
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const Event& event) = 0;
};

// Installs `sink` (nullptr: discard) and returns the one it replaces.
std::shared_ptr<EventSink> set_event_sink(std::shared_ptr<EventSink> sink);

void emit_event(EventLevel level, std::string_view target, std::string_view message,
                std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {});

// Keeps every event it receives.
class CapturingEventSink : public EventSink {
 public:
  void emit(const Event& event) override;
  std::vector<Event> events() const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Captures events for the life of the object, then restores the previous sink.
class ScopedEventCapture {
 public:
  ScopedEventCapture();
  ~ScopedEventCapture();
  ScopedEventCapture(const ScopedEventCapture&) = delete;
  ScopedEventCapture& operator=(const ScopedEventCapture&) = delete;

  std::vector<Event> events() const { return sink_->events(); }

 private:
  std::shared_ptr<CapturingEventSink> sink_;
  std::shared_ptr<EventSink> previous_;
};

}  // namespace wisp

#endif  // WISP_UTIL_EVENTS_H_
