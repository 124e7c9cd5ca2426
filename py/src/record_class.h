// Classes whose objects hold one plain settings record, described by one field table.
//
// A table lists the record's fields in keyword order, each with the text its default shows
// in the class's text signature. From that one table come the constructor's parameter list,
// the text signature, the conversion of each argument (chosen by the member's type), the
// read-only attributes and the field part of a representation; the defaults themselves are
// the record's own member initialisers. Call with the interpreter lock held.
#ifndef WISP_PY_RECORD_CLASS_H_
#define WISP_PY_RECORD_CLASS_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame.h"
#include "pure/text_forms.h"

namespace wisp::py {

template <auto Member>
struct Field {
  static constexpr auto kMember = Member;
  const char* name;
  const char* default_text;  // as the text signature shows it
};

// WISP_FIELD(Record, member, "default as shown")
#define WISP_FIELD(Record, member, default_text) \
  ::wisp::py::Field<&Record::member> { #member, default_text }

// The parameter names, in table order.
template <class... F>
constexpr std::array<std::string_view, sizeof...(F)> field_names(const std::tuple<F...>& fields) {
  return std::apply(
      [](const auto&... f) {
        return std::array<std::string_view, sizeof...(F)>{std::string_view(f.name)...};
      },
      fields);
}

// "Class(a=1, b=True)".
template <class... F>
std::string text_signature(std::string_view class_name, const std::tuple<F...>& fields) {
  std::string out(class_name);
  out.push_back('(');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += (first ? "" : ", "), out += f.name, out += "=", out += f.default_text,
          first = false),
         ...);
      },
      fields);
  out.push_back(')');
  return out;
}

// Getters of every field, then the terminating entry.
template <class T, class... F>
std::array<PyGetSetDef, sizeof...(F) + 1> field_getters(const std::tuple<F...>& fields) {
  return std::apply(
      [](const auto&... f) {
        return std::array<PyGetSetDef, sizeof...(F) + 1>{
            PyGetSetDef{f.name, &attribute_getter<T, std::remove_cvref_t<decltype(f)>::kMember>,
                        nullptr, nullptr, nullptr}...,
            PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}};
      },
      fields);
}

// Converts the bound arguments slots[First..Last) into the matching record fields, in table
// order; the first failure is raised with the note naming its parameter.
template <std::size_t First, std::size_t Last, class T, class... F>
bool convert_fields(const std::tuple<F...>& fields, PyObject* const* slots, T* record) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      const auto& f = std::get<First + I>(fields);
      return convert_arg(slots[First + I], f.name,
                         &(record->*std::remove_cvref_t<decltype(f)>::kMember));
    }() && ...);
  }
  (std::make_index_sequence<Last - First>{});
}

// The text form of one stored value in a representation.
inline std::string repr_value(uint64_t value) { return std::to_string(value); }
inline std::string repr_value(double value) { return float_text(value); }
inline std::string repr_value(bool value) { return std::string(bool_text(value)); }

// "a=1, b=true, c=0.8" over every field.
template <class T, class... F>
std::string field_reprs(const std::tuple<F...>& fields, const T& record) {
  std::string out;
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += (first ? "" : ", "), out += f.name, out += "=",
          out += repr_value(record.*std::remove_cvref_t<decltype(f)>::kMember), first = false),
         ...);
      },
      fields);
  return out;
}

// `__new__` of a record class: binds every field as an optional parameter, converts the
// given ones in table order over the record's defaults, and stores the record.
template <class T, class... F>
PyObject* record_new(std::string_view class_name, const std::tuple<F...>& fields,
                     PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static constexpr std::size_t kCount = sizeof...(F);
    const std::array<std::string_view, kCount> names = field_names(fields);
    Signature sig{class_name, "__new__", names, 0};
    PyObject* slots[kCount];
    if (!bind(sig, args, kwargs, slots)) return nullptr;
    T record{};
    if (!convert_fields<0, kCount>(fields, slots, &record)) return nullptr;
    return new_box(type, std::move(record));
  });
}

}  // namespace wisp::py

#endif  // WISP_PY_RECORD_CLASS_H_
