// Argument binding of the module's callables, without Python objects.
//
// Every parameter of the module is positional-or-keyword; a callable is described by its
// owner (class name, empty for module functions), its name (`__new__` for constructors), its
// parameter names and how many leading ones are required. `plan_binding` decides where each
// argument goes or which TypeError text the call gets; the Python side only moves objects.
// Pure and thread-safe; fails only when memory runs out (std::bad_alloc).
#ifndef WISP_PY_PURE_ARG_BINDING_H_
#define WISP_PY_PURE_ARG_BINDING_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wisp::py {

struct Signature {
  std::string_view owner;  // class name; empty for module functions
  std::string_view name;   // callable name; "__new__" for constructors
  std::span<const std::string_view> params;
  std::size_t required;  // leading parameters without a default
};

// At most this many parameters per callable (the largest callable has fifteen).
inline constexpr std::size_t kMaxParams = 64;

// "Owner.name()" or "name()".
std::string full_name(const Signature& sig);

// Fills `keyword_slots[i]` with the parameter index of keyword `keyword_names[i]` (the
// positional arguments fill slots 0..positional-1) and `missing`. Returns the TypeError
// text of the first binding error (too many positional arguments, an unexpected keyword,
// a repeated argument, missing required arguments), or nothing when the call binds.
std::optional<std::string> plan_binding(const Signature& sig, std::size_t positional,
                                        std::span<const std::string_view> keyword_names,
                                        std::span<std::size_t> keyword_slots);

// "'{type}' object is not an instance of '{expected}'"; the form for None is
// "'None' is not an instance of '{expected}'".
std::string not_instance_message(std::string_view type_qualname, std::string_view expected,
                                 bool is_none);

// The note added to a failed conversion: "while processing '{param}'".
std::string processing_note(std::string_view param);

}  // namespace wisp::py

#endif  // WISP_PY_PURE_ARG_BINDING_H_
