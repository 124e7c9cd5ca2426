// Value crushers of the smart crusher: arrays of strings, arrays of numbers and objects with
// many members.
//
// Each asks the adaptive sizer how many entries are worth keeping, keeps the head and the
// tail, what mentions an error, statistical outliers (and, for numbers, change points), tops
// up with evenly spaced samples and reports what it did in a strategy text. The kept entries
// come back as ascending positions into the input (or, for an object, as the new object); the
// caller copies what it keeps and offloads the original of a crushed array.
//
// Pure functions; thread-safe. Nothing fails: an input that gives a crusher nothing to work
// on comes back whole under its passthrough word. Each crusher makes a bounded number of
// passes over its input.
#ifndef WISP_TRANSFORMS_SMART_CRUSHER_CRUSHERS_H_
#define WISP_TRANSFORMS_SMART_CRUSHER_CRUSHERS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transforms/smart_crusher/config.h"
#include "util/json_value.h"

namespace wisp::crusher {

// Head and tail shares of a budget k: first_fraction x k and last_fraction x k, each rounded
// half to even, saturated to a count and raised to at least 1. `capped` then limits head to k
// and tail to k - head (the array crushers); the object crusher takes them uncapped.
struct HeadTail {
  uint64_t head = 0;
  uint64_t tail = 0;
};
HeadTail head_tail_counts(uint64_t k, const SmartCrusherConfig& config, bool capped);

// The item budget of a crusher: compute_optimal_k with minimum 3 and max_items_after_crush as
// the maximum (none when it is 0).
uint64_t crusher_budget(std::span<const std::string_view> texts, const SmartCrusherConfig& config,
                        double bias);

// Kept positions (ascending, distinct) and the strategy text of an array crusher.
struct ArrayCrush {
  std::vector<size_t> kept;
  std::string strategy;
};

// An array of strings, given as their texts.
ArrayCrush crush_strings(std::span<const std::string_view> texts, const SmartCrusherConfig& config,
                         double bias);

// An array whose elements are all numbers.
ArrayCrush crush_numbers(std::span<const json::Value> elements, const SmartCrusherConfig& config,
                         double bias);

// The members of an object worth keeping, as ascending positions into `members`.
ArrayCrush crush_object_members(const json::Object& members, const SmartCrusherConfig& config,
                                double bias);

struct ObjectCrush {
  json::Value object;
  std::string strategy;
};

// An object: a copy of it, or of the members worth keeping, in stored order. `object` must be
// an object value (anything else comes back unchanged under the passthrough word).
ObjectCrush crush_object(const json::Value& object, const SmartCrusherConfig& config, double bias);

// The text of a min or max figure: "nan", "inf", "-inf"; a whole number below 10^16 in
// magnitude as a plain integer; anything else as the shortest round-trip decimal, with no
// exponent.
std::string stat_number_text(double x);

}  // namespace wisp::crusher

#endif  // WISP_TRANSFORMS_SMART_CRUSHER_CRUSHERS_H_
