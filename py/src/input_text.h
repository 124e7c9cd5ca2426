// Results that read their input text from the caller's own `str` instead of a copy of it.
//
// The log, text and search compressors and the smart crusher give back their whole input as
// `original`, and the compressors as `compressed` when they pass it through. The caller already holds that text as an immutable
// `str`, so the binding asks the engine to leave its copies out and keeps a reference to the
// argument in the result instead: on a large input the copy was a good part of the call's time.
// A read still makes a new `str`, as every text attribute does, from the argument's UTF-8.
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

}  // namespace wisp::py

#endif  // WISP_PY_INPUT_TEXT_H_
