// The one call frame every entry point of wisp_ctx._core runs in.
//
// What an entry point does, in order:
//   1. `boundary(...)` around the whole body: internal failures that escape it become the
//      module's PanicException (a BaseException), allocation failures MemoryError.
//   2. `bind(sig, ...)` fills one slot per parameter or raises the binding TypeError.
//   3. `convert_arg(slot, name, &value)` per parameter, in parameter order: converts by the
//      type of `value` (text, float, count, flag, optional, list of texts, configuration
//      record) and adds the note "while processing '{name}'" to a failure.
//   4. Heavy calls: `call_released_in_place(work, texts...)` releases the interpreter lock,
//      runs the engine over the `str` arguments' own UTF-8 and re-acquires the lock by a
//      plain call; light calls that contain failures use `call_contained(work)`. Either
//      turns an internal failure into RuntimeError("wisp-core: ...").
//   5. `wrap(result_type, std::move(result))` moves the engine result into a new object.
//
// Objects of the module's classes are `Box<T>`: the object header, the value and a shared
// access counter. Nothing ever takes exclusive access, so values never change after
// construction and any number of threads may read one object, also without the lock.
//
// A method, for example (the lock is released around the engine call):
//
//   PyObject* compress(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
//                      PyObject* kwnames) {
//     return boundary([&]() -> PyObject* {
//       static constexpr std::string_view kNames[] = {"content", "context"};
//       static constexpr Signature kSig{"DiffCompressor", "compress", kNames, 1};
//       PyObject* slots[2];
//       if (!bind(kSig, args, nargs, kwnames, slots)) return nullptr;
//       Box<Engine>* box = box_of<Engine>(self);
//       SharedAccess access(box->readers);
//       std::string_view content, context;  // defaults of optional parameters go here
//       if (!convert_arg(slots[0], "content", &content) ||
//           !convert_arg(slots[1], "context", &context)) {
//         return nullptr;
//       }
//       auto result = call_released_in_place(
//           [&](std::string_view c, std::string_view x) { return run(box->value, c, x); },
//           content, context);
//       if (!result) return nullptr;
//       return wrap(g_result_type, std::move(*result));
//     });
//   }
//   PyMethodDef{"compress", fastcall(compress), METH_FASTCALL | METH_KEYWORDS, doc}
//
// All functions here must be called with the interpreter lock held (except the `work`
// callables, which run without it and must not touch Python). They report failure by
// returning false / nullptr / nothing with the Python error set.
#ifndef WISP_PY_FRAME_H_
#define WISP_PY_FRAME_H_

#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pure/arg_binding.h"
#include "util/failure.h"

namespace wisp::py {

// ---------------------------------------------------------------------------------------
// Failures

// The module's panic exception class ("wisp_ctx._core.PanicException", derived from
// BaseException), created once per process. Not listed in `__all__`.
PyObject* panic_exception_type();

// Sets the Python error for the exception currently being handled (call inside a catch
// block only): InternalFailure -> PanicException(message), bad_alloc -> MemoryError, other
// exceptions -> PanicException (reported to standard error first).
void raise_uncontained_failure();

// Which kind of failure a contained engine call ended with.
struct ContainedFailure {
  enum Kind { kNone, kPanic, kNoMemory } kind = kNone;
  std::string message;  // empty: "unknown panic"
};

// Runs `work()` and records any exception it throws in the result (never throws, except
// the forced unwinding of a thread that the interpreter ends, which is passed on).
template <class F>
ContainedFailure run_contained(F&& work);

// RuntimeError("wisp-core: " + message) or MemoryError for a failure of run_contained.
void raise_contained_failure(const ContainedFailure& failure);

namespace internal {

// Counts nested entries of this thread into the module.
struct EntryDepth {
  EntryDepth();
  ~EntryDepth();
};

void record_foreign_exception(ContainedFailure& out, const char* what);
[[noreturn]] void fatal_nested_failure();

}  // namespace internal

// Outer boundary of an entry point returning an object (nullptr: Python error set).
template <class F>
PyObject* boundary(F&& body) {
  internal::EntryDepth depth;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter is ending this thread; let it unwind
  } catch (...) {
    try {
      raise_uncontained_failure();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      internal::fatal_nested_failure();
    }
  }
  return nullptr;
}

// Same for entry points that return 0 on success and -1 on failure.
template <class F>
int boundary_int(F&& body) {
  PyObject* marker = boundary([&]() -> PyObject* { return body() == 0 ? Py_None : nullptr; });
  return marker ? 0 : -1;
}

template <class F>
ContainedFailure run_contained(F&& work) {
  ContainedFailure failure;
  try {
    work();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const InternalFailure& e) {
    failure.kind = ContainedFailure::kPanic;
    try {
      failure.message = e.what();
    } catch (...) {
      failure.message.clear();
    }
  } catch (const std::bad_alloc&) {
    failure.kind = ContainedFailure::kNoMemory;
  } catch (const std::exception& e) {
    internal::record_foreign_exception(failure, e.what());
  } catch (...) {
    internal::record_foreign_exception(failure, nullptr);
  }
  return failure;
}

// ---------------------------------------------------------------------------------------
// Objects

template <class T>
struct Box {
  PyObject_HEAD T value;
  std::atomic<int64_t> readers;
};

template <class T>
Box<T>* box_of(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self);
}

// Shared (read) access to an object's value for the guard's lifetime.
class SharedAccess {
 public:
  explicit SharedAccess(std::atomic<int64_t>& readers);
  ~SharedAccess();
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

 private:
  std::atomic<int64_t>& readers_;
};

// Allocates an instance of `type` through its allocator and moves `value` into it. Returns
// nullptr with MemoryError set (and `value` released by the caller's scope) on failure.
template <class T>
PyObject* new_box(PyTypeObject* type, T&& value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  Box<std::decay_t<T>>* box = box_of<std::decay_t<T>>(self);
  new (&box->value) std::decay_t<T>(std::forward<T>(value));
  new (&box->readers) std::atomic<int64_t>(0);
  return self;
}

// Release function of every class: drops the value, frees the object, and releases the
// instance's reference to its (heap) type.
template <class T>
void box_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Box<T>* box = box_of<T>(self);
  box->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// ---------------------------------------------------------------------------------------
// Type objects

// A process-wide cell for one class's type object, created on first need from a fixed
// description. The cells are only touched with the interpreter lock held.
struct TypeCell {
  const char* class_name;
  PyType_Spec* (*describe)();  // builds the description (called once)
  PyObject* type = nullptr;
};

// The type object of `cell`, created on the first call. Returns nullptr with the Python
// error set when it cannot be created (used while registering).
PyTypeObject* type_or_error(TypeCell& cell);

// The type object for building a result or engine object inside a call: a failure is
// reported as unraisable and becomes the internal failure
// "failed to create type object for `{class}`".
PyTypeObject* type_for_call(TypeCell& cell);

// The text of a class docstring or function docstring: "{signature}\n--\n\n{body}".
std::string signature_doc(std::string_view signature, std::string_view body);

// Moves an engine result into a new object of the result class.
template <class T>
PyObject* wrap(TypeCell& cell, T&& value) {
  PyTypeObject* type = type_for_call(cell);
  return new_box(type, std::forward<T>(value));
}

// ---------------------------------------------------------------------------------------
// Binding

// Binds a vector call (METH_FASTCALL | METH_KEYWORDS) into `slots` (borrowed references;
// nullptr where no argument was given). `slots` has room for sig.params.size() entries.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots);
// Binds a constructor call (positional tuple, keyword dict or nullptr).
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// The C function of a METH_FASTCALL | METH_KEYWORDS method, as PyMethodDef holds it.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction fastcall(FastMethod method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(method));
}

// ---------------------------------------------------------------------------------------
// Conversion of one argument (Python error set on failure, no note yet)

bool convert(PyObject* obj, std::string_view* out);          // text, borrowed
bool convert(PyObject* obj, std::string* out);               // text, copied
bool convert(PyObject* obj, double* out);                    // float
bool convert(PyObject* obj, uint64_t* out);                  // count
bool convert(PyObject* obj, bool* out);                      // flag
bool convert(PyObject* obj, std::vector<std::string>* out);  // list of texts

// Optional value: None means absent; anything else converts as the underlying kind.
template <class T>
bool convert(PyObject* obj, std::optional<T>* out) {
  if (obj == Py_None) {
    out->reset();
    return true;
  }
  T value{};
  if (!convert(obj, &value)) return false;
  *out = std::move(value);
  return true;
}

// Sets TypeError "'{}' object is not an instance of '{}'" (or its None form) for `obj`.
void raise_not_instance(PyObject* obj, std::string_view expected);

// Adds the note "while processing '{param}'" to the pending exception; a failure to add it
// is discarded. Returns false so call sites can `return note_failure(...)`.
bool note_failure(std::string_view param);

// Converts the bound argument `slot` into `out` unless it was not given (then `out` keeps
// the callable's default); a failure carries the note naming `param`.
template <class T>
bool convert_arg(PyObject* slot, std::string_view param, T* out) {
  if (!slot) return true;
  if (convert(slot, out)) return true;
  return note_failure(param);
}

// Configuration object: None or not given keeps the defaults in `out`; otherwise the
// object's type must be exactly the class of `cell` (an isinstance test would let a
// foreign object's memory be read as ours), and its value is copied under shared access.
template <class T>
bool convert_config(PyObject* slot, std::string_view param, TypeCell& cell, T* out) {
  if (!slot || slot == Py_None) return true;
  PyTypeObject* type = type_for_call(cell);
  if (Py_TYPE(slot) != type) {
    raise_not_instance(slot, cell.class_name);
    return note_failure(param);
  }
  Box<T>* box = box_of<T>(slot);
  SharedAccess access(box->readers);
  *out = box->value;
  return true;
}

// The whole constructor `owner(config=None)` of an engine class: binds the one argument,
// converts it as a configuration object of the class of `config_cell` and boxes
// `make(config)` as an instance of `type`.
template <class Config, class Make>
PyObject* new_from_config(PyTypeObject* type, PyObject* args, PyObject* kwargs,
                          std::string_view owner, TypeCell& config_cell, Make make) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"config"};
    const Signature sig{owner, "__new__", kNames, 0};
    PyObject* slots[1];
    if (!bind(sig, args, kwargs, slots)) return nullptr;
    Config config{};
    if (!convert_config(slots[0], "config", config_cell, &config)) return nullptr;
    return new_box(type, make(config));
  });
}

// ---------------------------------------------------------------------------------------
// Engine calls

// Releases the interpreter lock, runs `work(texts...)` and re-acquires the lock. Returns the
// engine's result, or nothing with RuntimeError / MemoryError set when the engine failed.
// `work` must not touch Python objects. No copies: each text must be the UTF-8 of a `str` argument of the
// current call (convert gives such views). A `str` is immutable and its UTF-8 lives as long
// as the object, which the caller holds until the call returns, so the view stays valid
// while the lock is released; an input of many megabytes is then not held twice.
template <class F, class... Texts>
auto call_released_in_place(F&& work, Texts... texts)
    -> std::optional<std::invoke_result_t<F, Texts...>> {
  std::optional<std::invoke_result_t<F, Texts...>> result;
  PyThreadState* saved = PyEval_SaveThread();
  ContainedFailure failure = run_contained([&] { result.emplace(work(texts...)); });
  // A plain call, never a destructor: during interpreter shutdown this call may end the
  // thread, which must unwind rather than abort.
  PyEval_RestoreThread(saved);
  if (failure.kind != ContainedFailure::kNone) {
    result.reset();
    raise_contained_failure(failure);
    return std::nullopt;
  }
  return result;
}

// Runs `work()` with the lock held, containing internal failures as RuntimeError.
template <class F>
auto call_contained(F&& work) -> std::optional<std::invoke_result_t<F>> {
  std::optional<std::invoke_result_t<F>> result;
  ContainedFailure failure = run_contained([&] { result.emplace(work()); });
  if (failure.kind != ContainedFailure::kNone) {
    result.reset();
    raise_contained_failure(failure);
    return std::nullopt;
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Values handed to Python (new references; nullptr with the error set on failure)

PyObject* to_py(std::string_view text);
inline PyObject* to_py(const std::string& text) { return to_py(std::string_view(text)); }
inline PyObject* to_py(const char* text) { return to_py(std::string_view(text)); }
PyObject* to_py(uint64_t count);
PyObject* to_py(double value);
PyObject* to_py(bool flag);
PyObject* to_py(const std::vector<std::string>& texts);            // new list
PyObject* to_py(const std::map<std::string, uint64_t>& counts);    // new dict, key order
PyObject* to_py(const std::map<std::string, std::string>& texts);  // new dict, key order
template <class T>
PyObject* to_py(const std::optional<T>& value) {
  if (!value) Py_RETURN_NONE;
  return to_py(*value);
}

// A new tuple of new references (stolen), in order; every item is released when one of them
// is missing (nullptr: its error is set).
PyObject* tuple_of(std::initializer_list<PyObject*> items);
// A new dict of (name, new reference) entries (the references are stolen), in order; every
// value is released when one of them is missing.
PyObject* dict_of(std::initializer_list<std::pair<const char*, PyObject*>> entries);

// Sets ValueError(message) and returns nullptr.
PyObject* raise_value_error(std::string_view message);

// How an attribute turns a stored value into a Python object; specialise for member types
// that have no `to_py` of their own.
template <class V>
struct AttributeValue {
  static PyObject* read(const V& value) { return to_py(value); }
};

// Getter of one member of a Box<T> (a read-only attribute): converts the stored value anew
// on every read, under shared access.
template <class T, auto Member>
PyObject* attribute_getter(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    Box<T>* box = box_of<T>(self);
    SharedAccess access(box->readers);
    using V = std::remove_cvref_t<decltype(box->value.*Member)>;
    return AttributeValue<V>::read(box->value.*Member);
  });
}

// ---------------------------------------------------------------------------------------
// Type descriptions

// What a class description is made of. Every class: qualified name "wisp_ctx._core.{name}"
// (so `__module__` reads "wisp_ctx._core"), base `object`, the layout of Box<T>, no instance
// dict, no weak references, no garbage-collection support, never subclassable, immutable.
struct ClassParts {
  const char* qualified_name;  // static storage
  std::string doc;             // "{signature}\n--\n\n{body}", a body alone, or empty: none
  bool constructible = true;   // false: instances cannot be created from Python
  newfunc new_fn = nullptr;
  reprfunc repr = nullptr;
  PyGetSetDef* getset = nullptr;   // static storage
  PyMethodDef* methods = nullptr;  // static storage
};

// Builds a description that lives for the rest of the process.
PyType_Spec* class_spec(ClassParts parts, int basicsize, destructor dealloc);

template <class T>
PyType_Spec* class_spec(ClassParts parts) {
  return class_spec(std::move(parts), static_cast<int>(sizeof(Box<T>)), &box_dealloc<T>);
}

}  // namespace wisp::py

#endif  // WISP_PY_FRAME_H_
