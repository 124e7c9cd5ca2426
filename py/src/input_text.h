// Results that read their input text from the caller's own `str` instead of a copy of it.
//
// The log, text and search compressors and the smart crusher give back their whole input as
// `original`, and the compressors as `compressed` when they pass it through. The caller
// already holds that text as an immutable `str`, so the binding asks the engine to leave its
// copies out and keeps a reference to the argument in the result instead: on a large input the
// copy was a good part of the call's time. A read still makes a new `str`, as every text
// attribute does, from the argument's UTF-8.
//
// A `WithInput<R>` is an engine result R (with its own `original` empty and a passed-through
// `compressed` empty) plus the held argument. It is built, read and released with the
// interpreter lock held (a result object's release function runs with it).
#ifndef WISP_PY_INPUT_TEXT_H_
#define WISP_PY_INPUT_TEXT_H_

#include <Python.h>

#include <string_view>
#include <utility>

#include "frame.h"

namespace wisp::py {

// A reference to the `str` argument of one call and a view of its UTF-8 (which lives as long
// as the object).
class InputText {
 public:
  InputText(PyObject* text, std::string_view utf8) : text_(Py_NewRef(text)), utf8_(utf8) {}
  InputText(InputText&& other) noexcept
      : text_(std::exchange(other.text_, nullptr)), utf8_(other.utf8_) {}
  InputText(const InputText&) = delete;
  InputText& operator=(const InputText&) = delete;
  InputText& operator=(InputText&&) = delete;
  ~InputText() { Py_XDECREF(text_); }

  // A new `str` of the argument's text (a plain `str` also for a subclass's instance).
  PyObject* read() const { return to_py(utf8_); }

 private:
  PyObject* text_;
  std::string_view utf8_;
};

template <>
struct AttributeValue<InputText> {
  static PyObject* read(const InputText& text) { return text.read(); }
};

template <class R>
struct WithInput : R {
  InputText input;
};

// Boxes `result`, made by the engine without the input's copies, together with the
// argument `text` whose UTF-8 `utf8` the engine read.
template <class R>
PyObject* wrap_with_input(TypeCell& cell, R result, PyObject* text, std::string_view utf8) {
  return wrap(cell, WithInput<R>{std::move(result), InputText(text, utf8)});
}

// Getter of `compressed`: the argument when the engine passed it through.
template <class R>
PyObject* compressed_getter(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    Box<WithInput<R>>* box = box_of<WithInput<R>>(self);
    SharedAccess access(box->readers);
    const WithInput<R>& value = box->value;
    return value.passed_through ? value.input.read() : to_py(value.compressed);
  });
}

// The whole method `owner.compress(content, context="", bias=1.0)` of a compressor whose
// engine E gives its result by compress_without_input_copy(engine, content, context, bias):
// the engine runs without the interpreter lock over the arguments' own UTF-8, and its result
// is boxed, with the held argument, as an instance of the class of `result_cell`.
template <class E>
PyObject* compress_keeping_input(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, std::string_view owner, TypeCell& result_cell) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"content", "context", "bias"};
    const Signature sig{owner, "compress", kNames, 1};
    PyObject* slots[3];
    if (!bind(sig, args, nargs, kwnames, slots)) return nullptr;
    Box<E>* box = box_of<E>(self);
    SharedAccess access(box->readers);
    std::string_view content, context;
    double bias = 1.0;
    if (!convert_arg(slots[0], "content", &content) ||
        !convert_arg(slots[1], "context", &context) || !convert_arg(slots[2], "bias", &bias)) {
      return nullptr;
    }
    const E& engine = box->value;
    auto result = call_released_in_place(
        [&](std::string_view text, std::string_view query) {
          return compress_without_input_copy(engine, text, query, bias);
        },
        content, context);
    if (!result) return nullptr;
    return wrap_with_input(result_cell, std::move(*result), slots[0], content);
  });
}

}  // namespace wisp::py

#endif  // WISP_PY_INPUT_TEXT_H_
