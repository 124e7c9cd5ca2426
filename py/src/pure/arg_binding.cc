/*
 * Builds the TypeError texts for the module's argument binding from a Signature, with no Python
 * objects. `plan_binding` is the central step: it checks positional count first, then matches each
 * keyword against the parameter names, then checks required parameters, and returns the first
 * error text or nothing. A 64-bit mask of filled parameters is shared across those steps; bit i
 * stands for parameter i, which is why `kMaxParams` caps signatures at 64. The other functions
 * supply the fixed wording used in those messages.
 */
#include "pure/arg_binding.h"

#include <cstdint>

#include "util/failure.h"

namespace wisp::py {

std::string full_name(const Signature& sig) {
  std::string out;
  if (!sig.owner.empty()) {
    out += sig.owner;
    out.push_back('.');
  }
  out += sig.name;
  out += "()";
  return out;
}

namespace {

// Counts are plain decimal, so messages read "takes 1 positional arguments" with the plural kept
// for one.
std::string count_text(std::size_t n) { return std::to_string(n); }

// With required equal to total, kGet (one parameter) given 2 reads "takes 1 ... but 2 were given";
// kCrush (1 of 3) given 4 reads "takes from 1 to 3 ... but 4 were given".
std::string too_many_positional(const Signature& sig, std::size_t given) {
  std::string out = full_name(sig);
  std::size_t total = sig.params.size();
  if (sig.required == total) {
    out += " takes " + count_text(total);
  } else {
    out += " takes from " + count_text(sig.required) + " to " + count_text(total);
  }
  out +=
      " positional arguments but " + count_text(given) + (given == 1 ? " was" : " were") + " given";
  return out;
}

// The first loop counts unset required bits so the text can pick singular or plural. The second
// loop joins the names: two read "'a' and 'b'", and three or more get a serial comma, as in "'a',
// 'b', and 'c'".
std::string missing_required(const Signature& sig, uint64_t filled) {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (!(filled >> i & 1)) ++missing;
  }
  std::string out = full_name(sig) + " missing " + count_text(missing) + " required positional " +
                    (missing == 1 ? "argument" : "arguments") + ": ";
  std::size_t seen = 0;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (filled >> i & 1) continue;
    if (seen > 0) {
      if (missing == 2) {
        out += " and ";
      } else if (seen + 1 == missing) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out.push_back('\'');
    out += sig.params[i];
    out.push_back('\'');
    ++seen;
  }
  return out;
}

}  // namespace

std::optional<std::string> plan_binding(const Signature& sig, std::size_t positional,
                                        std::span<const std::string_view> keyword_names,
                                        std::span<std::size_t> keyword_slots) {
  // These bounds keep every shift of `filled` below 64 bits and every keyword write inside
  // keyword_slots.
  if (sig.params.size() > kMaxParams || sig.required > sig.params.size() ||
      keyword_slots.size() < keyword_names.size()) {
    fail("parameter description out of range");
  }
  // Too many positionals is reported before any keyword is looked at.
  if (positional > sig.params.size()) return too_many_positional(sig, positional);

  // Sets the low `positional` bits: 3 gives 0b111. Zero is special-cased because shifting by 64 is
  // not defined; positional is at most 64 here.
  uint64_t filled = positional == 0 ? 0 : (~uint64_t{0} >> (64 - positional));
  for (std::size_t k = 0; k < keyword_names.size(); ++k) {
    // Starting at params.size() marks "no match", since no real index reaches it.
    std::size_t slot = sig.params.size();
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
      if (sig.params[i] == keyword_names[k]) {
        slot = i;
        break;
      }
    }
    if (slot == sig.params.size()) {
      return full_name(sig) + " got an unexpected keyword argument '" +
             std::string(keyword_names[k]) + "'";
    }
    // A bit already set means a positional or an earlier keyword took this parameter, including
    // the same keyword given twice.
    if (filled >> slot & 1) {
      return full_name(sig) + " got multiple values for argument '" +
             std::string(sig.params[slot]) + "'";
    }
    filled |= uint64_t{1} << slot;
    keyword_slots[k] = slot;
  }
  // Runs only after every keyword matched, so an unexpected keyword is reported before a missing
  // argument.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (!(filled >> i & 1)) return missing_required(sig, filled);
  }
  return std::nullopt;
}

std::string not_instance_message(std::string_view type_qualname, std::string_view expected,
                                 bool is_none) {
  std::string out = "'";
  // For None the type name is ignored and the phrase is "'None' is".
  out += is_none ? std::string_view("None' is") : type_qualname;
  if (!is_none) out += "' object is";
  out += " not an instance of '";
  out += expected;
  out += "'";
  return out;
}

std::string processing_note(std::string_view param) {
  return "while processing '" + std::string(param) + "'";
}

}  // namespace wisp::py
