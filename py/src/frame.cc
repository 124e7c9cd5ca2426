/*
 * Glue between wisp-core and the CPython API, shared by every class of wisp_ctx._core. C++
 * exceptions become Python exceptions here: contained failures become RuntimeError or MemoryError,
 * and the rest become PanicException. Process-wide objects (the panic type, class types,
 * collections.abc.Sequence) are made on first use and cached with keep_first, so a racing second
 * creation is dropped. bind maps fastcall or tuple/dict arguments onto a Signature's parameter
 * slots, and the convert overloads and to_py overloads translate values in each direction.
 * class_spec builds the PyType_Spec that type_or_error turns into a type. Everything except the
 * atomic counting in SharedAccess expects the interpreter lock to be held.
 */
#include "frame.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <source_location>

#include "pure/arg_binding.h"

namespace wisp::py {

namespace {

// Texts handed to Python are UTF-8 by contract; a stray invalid byte in a failure message
// must not turn the failure into a decoding error.
PyObject* lenient_text(std::string_view text) {
  // The "replace" handler turns each invalid byte into U+FFFD instead of failing.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void set_error(PyObject* type, std::string_view message) {
  // If the message cannot be decoded, that decoding error is left set in place of `type`.
  PyObject* text = lenient_text(message);
  if (!text) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

constexpr std::string_view kUnknownPanic = "unknown panic";

// Process-wide objects, touched only with the interpreter lock held.
PyObject* g_panic_type = nullptr;
// collections.abc.Sequence, imported on the first sequence conversion of an object that is neither
// list nor tuple.
PyObject* g_abstract_sequence = nullptr;

// Stores `made` in `cell` unless the cell was filled meanwhile (making the object may run
// Python code and let another thread finish first); then `made` is dropped for the first one.
void keep_first(PyObject*& cell, PyObject* made) {
  // `made` is a new reference, so the loser of the race must release it here.
  if (cell) {
    Py_DECREF(made);
  } else {
    cell = made;
  }
}

// Per-thread count of nested entries, raised and lowered by internal::EntryDepth.
thread_local int64_t t_entry_depth = 0;

void set_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (!type) return;  // the creation error stays set
  set_error(type, message.empty() ? kUnknownPanic : message);
}

// UTF-8 of a str, or nothing (error cleared) when it has none.
std::optional<std::string_view> utf8_of(PyObject* text) {
  // The returned buffer is cached inside the str object, so the view stays valid as long as `text`
  // does.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Keyword names as UTF-8 views for the binder. A name without a UTF-8 form (a lone
// surrogate) is shown with backslash escapes; it can never match a parameter.
class KeywordNames {
 public:
  // The escaped bytes objects back some of the views, so views() must not be used after this
  // object is destroyed.
  ~KeywordNames() {
    for (PyObject* o : owned_) Py_DECREF(o);
  }
  bool add(PyObject* name) {
    if (!PyUnicode_Check(name)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return false;
    }
    if (auto view = utf8_of(name)) {
      views_.push_back(*view);
      return true;
    }
    PyObject* escaped = PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace");
    if (!escaped) return false;
    owned_.push_back(escaped);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(escaped, &data, &size) < 0) return false;
    // This view points into `escaped`, which owned_ keeps alive.
    views_.emplace_back(data, static_cast<std::size_t>(size));
    return true;
  }
  std::vector<std::string_view>& views() { return views_; }

 private:
  std::vector<std::string_view> views_;
  std::vector<PyObject*> owned_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Failures

PyObject* panic_exception_type() {
  // Derives from BaseException, so `except Exception` in user code does not catch it.
  if (!g_panic_type) {
    PyObject* type = PyErr_NewExceptionWithDoc(
        "wisp_ctx._core.PanicException",
        "An internal failure of wisp-core outside a contained call.\n\n"
        "Derives from BaseException so that handlers for Exception do not swallow it.",
        PyExc_BaseException, nullptr);
    if (!type) return nullptr;
    keep_first(g_panic_type, type);
  }
  return g_panic_type;
}

// Must be called from inside a catch block, because `throw;` rethrows the exception being handled.
// std::bad_alloc is caught before std::exception, which it derives from. InternalFailure is not
// reported again, since it was reported where it was thrown.
void raise_uncontained_failure() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    // Thread-cancellation unwinding must continue, so it is rethrown and never converted.
    throw;
  } catch (const InternalFailure& e) {
    set_panic(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    report_failure(e.what(), std::source_location::current());
    set_panic(e.what());
  } catch (...) {
    report_failure(std::string(kUnknownPanic), std::source_location::current());
    set_panic(kUnknownPanic);
  }
}

void raise_contained_failure(const ContainedFailure& failure) {
  // Example: kind kPanic with message "bad state" raises RuntimeError("wisp-core: bad state"); an
  // empty message gives "wisp-core: unknown panic".
  if (failure.kind == ContainedFailure::kNoMemory) {
    PyErr_NoMemory();
    return;
  }
  std::string text = "wisp-core: ";
  text += failure.message.empty() ? kUnknownPanic : std::string_view(failure.message);
  set_error(PyExc_RuntimeError, text);
}

namespace internal {

EntryDepth::EntryDepth() { ++t_entry_depth; }
EntryDepth::~EntryDepth() { --t_entry_depth; }

void record_foreign_exception(ContainedFailure& out, const char* what) {
  out.kind = ContainedFailure::kPanic;
  // Reporting or copying the message may itself throw, for example on allocation; then the message
  // is left empty instead of escaping.
  try {
    // Exceptions other than InternalFailure (an out-of-range index, say) were not reported
    // where they were thrown.
    report_failure(what ? what : std::string(kUnknownPanic), std::source_location::current());
    out.message = what ? what : "";
  } catch (...) {
    out.message.clear();
  }
}

void fatal_nested_failure() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::abort();
}

}  // namespace internal

// ---------------------------------------------------------------------------------------
// Objects and types

SharedAccess::SharedAccess(std::atomic<int64_t>& readers) : readers_(readers) {
  // A negative count marks an exclusive borrow, and fail throws. compare_exchange_weak reloads
  // `count` when it fails, so every retry checks again for a borrow that started meanwhile.
  // Acquire on success makes the writes done under an earlier exclusive borrow visible.
  int64_t count = readers_.load(std::memory_order_relaxed);
  do {
    if (count < 0) fail("object value is exclusively borrowed");
  } while (!readers_.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
}

// Release pairs with the acquire of a later borrower.
SharedAccess::~SharedAccess() { readers_.fetch_sub(1, std::memory_order_release); }

PyTypeObject* type_or_error(TypeCell& cell) {
  if (!cell.type) {
    // PyType_FromSpec may run Python code, so another thread may fill the cell first; keep_first
    // keeps that one.
    PyObject* type = PyType_FromSpec(cell.describe());
    if (!type) return nullptr;
    keep_first(cell.type, type);
  }
  return reinterpret_cast<PyTypeObject*>(cell.type);
}

PyTypeObject* type_for_call(TypeCell& cell) {
  PyTypeObject* type = type_or_error(cell);
  if (type) return type;
  // Prints and clears the creation error before fail throws, so the throw is not left with a stale
  // Python error. fail does not return, which is why nothing follows.
  PyErr_WriteUnraisable(nullptr);
  fail(std::string("failed to create type object for `") + cell.class_name + "`");
}

// Example: ("F(a)", "Body") gives "F(a)\n--\n\nBody", the layout CPython splits into
// __text_signature__ and __doc__.
std::string signature_doc(std::string_view signature, std::string_view body) {
  std::string doc(signature);
  doc += "\n--\n\n";
  doc += body;
  return doc;
}

// ---------------------------------------------------------------------------------------
// Binding

namespace {

bool finish_binding(const Signature& sig, std::size_t positional, KeywordNames& names,
                    std::vector<std::size_t>& keyword_slots) {
  keyword_slots.resize(names.views().size());
  // plan_binding checks the positional count and the keyword names, and writes each keyword's
  // parameter index into keyword_slots. It returns the TypeError text on any mismatch.
  std::optional<std::string> error = plan_binding(sig, positional, names.views(), keyword_slots);
  if (error) {
    set_error(PyExc_TypeError, *error);
    return false;
  }
  return true;
}

}  // namespace

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) {
  // A null slot marks a parameter the caller did not supply.
  std::fill(slots, slots + sig.params.size(), nullptr);
  KeywordNames names;
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  if (nkw < 0) return false;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!names.add(PyTuple_GetItem(kwnames, k))) return false;
  }
  std::vector<std::size_t> keyword_slots;
  if (!finish_binding(sig, static_cast<std::size_t>(nargs), names, keyword_slots)) return false;
  // With fastcall, keyword values follow the positionals in args. Example: compress("d",
  // context="x") gives nargs 1 and kwnames ("context",); keyword_slots[0] is 1, so
  // slots[0]=args[0] and slots[1]=args[1].
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  for (Py_ssize_t k = 0; k < nkw; ++k) slots[keyword_slots[k]] = args[nargs + k];
  return true;
}

// Variant for tp_new. The slots are borrowed references from args and kwargs, valid only while
// those are alive.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  std::fill(slots, slots + sig.params.size(), nullptr);
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  KeywordNames names;
  std::vector<PyObject*> values;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!names.add(key)) return false;
      values.push_back(value);
    }
  }
  std::vector<std::size_t> keyword_slots;
  if (!finish_binding(sig, static_cast<std::size_t>(nargs), names, keyword_slots)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GetItem(args, i);
  for (std::size_t k = 0; k < values.size(); ++k) slots[keyword_slots[k]] = values[k];
  return true;
}

// ---------------------------------------------------------------------------------------
// Conversion

void raise_not_instance(PyObject* obj, std::string_view expected) {
  bool is_none = obj == Py_None;
  std::string qualname;
  if (!is_none) {
    // If the name lookup fails, its own error stays set and no TypeError replaces it.
    PyObject* name = PyType_GetQualName(Py_TYPE(obj));
    if (!name) return;
    std::optional<std::string_view> view = utf8_of(name);
    qualname = view ? std::string(*view) : std::string("?");
    Py_DECREF(name);
  }
  set_error(PyExc_TypeError, not_instance_message(qualname, expected, is_none));
}

// Always returns false, so a caller can return its result directly. The pending exception stays
// the one raised; only a note naming the parameter is added. A failure to add the note is dropped.
bool note_failure(std::string_view param) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    if (traceback) PyException_SetTraceback(value, traceback);
    PyObject* note = lenient_text(processing_note(param));
    PyObject* done = note ? PyObject_CallMethod(value, "add_note", "O", note) : nullptr;
    Py_XDECREF(note);
    if (done) {
      Py_DECREF(done);
    } else {
      PyErr_Clear();  // the conversion's own exception matters more than its note
    }
  }
  PyErr_Restore(type, value, traceback);
  return false;
}

bool convert(PyObject* obj, std::string_view* out) {
  if (!PyUnicode_Check(obj)) {
    raise_not_instance(obj, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // A str with a lone surrogate has no UTF-8 form; data is null and the encoding error stays set.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) return false;
  *out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool convert(PyObject* obj, std::string* out) {
  std::string_view view;
  if (!convert(obj, &view)) return false;
  out->assign(view);
  return true;
}

bool convert(PyObject* obj, double* out) {
  double value = PyFloat_AsDouble(obj);
  // -1.0 is also a valid value, so only PyErr_Occurred tells failure apart from a real -1.0.
  if (value == -1.0 && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

bool convert(PyObject* obj, uint64_t* out) {
  // PyNumber_Index accepts int and __index__ objects but rejects float. A negative value makes
  // PyLong_AsUnsignedLongLong raise OverflowError.
  PyObject* index = PyNumber_Index(obj);
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = static_cast<uint64_t>(value);
  return true;
}

namespace {

bool text_equals(PyObject* text, std::string_view expected) {
  if (!text || !PyUnicode_Check(text)) return false;
  std::optional<std::string_view> view = utf8_of(text);
  return view && *view == expected;
}

// NumPy's boolean scalar type: named "bool_" (NumPy 1) or "bool" (NumPy 2) in module
// "numpy". Looked at only for objects that are not True or False.
bool is_numpy_bool(PyTypeObject* type) {
  // The cheap name test comes first; __module__ is looked up only for a type named bool_ or bool.
  PyObject* name = PyType_GetName(type);
  if (!name) {
    PyErr_Clear();
    return false;
  }
  bool named = text_equals(name, "bool_") || text_equals(name, "bool");
  Py_DECREF(name);
  if (!named) return false;
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
  if (!module) {
    PyErr_Clear();
    return false;
  }
  bool numpy = text_equals(module, "numpy");
  Py_DECREF(module);
  return numpy;
}

bool numpy_bool_value(PyObject* obj, bool* out) {
  PyTypeObject* type = Py_TYPE(obj);
  // __bool__ is looked up on the type and called with obj, so an attribute set on the instance
  // cannot change the answer.
  PyObject* method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__bool__");
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    PyObject* name = PyType_GetName(type);
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                 name);
    Py_DECREF(name);
    return false;
  }
  PyObject* result = PyObject_CallFunctionObjArgs(method, obj, nullptr);
  Py_DECREF(method);
  if (!result) return false;
  // Only exactly True or False is accepted; any other result raises TypeError naming its type.
  if (result == Py_True || result == Py_False) {
    *out = result == Py_True;
    Py_DECREF(result);
    return true;
  }
  PyObject* name = PyType_GetQualName(Py_TYPE(result));
  Py_DECREF(result);
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "__bool__ should return bool, returned %U", name);
  Py_DECREF(name);
  return false;
}

PyObject* abstract_sequence() {
  if (!g_abstract_sequence) {
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (!abc) return nullptr;
    PyObject* sequence = PyObject_GetAttrString(abc, "Sequence");
    Py_DECREF(abc);
    if (!sequence) return nullptr;
    keep_first(g_abstract_sequence, sequence);
  }
  return g_abstract_sequence;
}

}  // namespace

// Plain integers such as 1 are rejected. Only True, False and NumPy boolean scalars convert.
bool convert(PyObject* obj, bool* out) {
  if (obj == Py_True || obj == Py_False) {
    *out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(Py_TYPE(obj))) return numpy_bool_value(obj, out);
  raise_not_instance(obj, "bool");
  return false;
}

bool convert(PyObject* obj, std::vector<std::string>* out) {
  // A str is itself a sequence of str, so without this check "ab" would become ["a", "b"].
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "expected a sequence of str, not a single str");
    return false;
  }
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    PyObject* sequence = abstract_sequence();
    if (!sequence) return false;
    int is_sequence = PyObject_IsInstance(obj, sequence);
    if (is_sequence < 0) return false;
    if (!is_sequence) {
      raise_not_instance(obj, "Sequence");
      return false;
    }
  }
  std::vector<std::string> texts;
  Py_ssize_t hint = PyObject_Size(obj);
  if (hint < 0) {
    PyErr_Clear();  // only a capacity hint; the items are read by iterating
  } else {
    // A sequence may report any length; never reserve more than a small amount on its word.
    texts.reserve(std::min<std::size_t>(static_cast<std::size_t>(hint), 1024));
  }
  PyObject* iterator = PyObject_GetIter(obj);
  if (!iterator) return false;
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells the two apart.
  while (PyObject* item = PyIter_Next(iterator)) {
    std::string_view view;
    bool ok = convert(item, &view);
    if (ok) texts.emplace_back(view);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(iterator);
      return false;
    }
  }
  Py_DECREF(iterator);
  if (PyErr_Occurred()) return false;
  *out = std::move(texts);
  return true;
}

// ---------------------------------------------------------------------------------------
// Values handed to Python

PyObject* to_py(std::string_view text) {
  // Strict decoding, unlike lenient_text: invalid UTF-8 raises UnicodeDecodeError.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* to_py(uint64_t count) { return PyLong_FromUnsignedLongLong(count); }

PyObject* to_py(double value) { return PyFloat_FromDouble(value); }

PyObject* to_py(bool flag) { return PyBool_FromLong(flag ? 1 : 0); }

PyObject* to_py(const std::vector<std::string>& texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = to_py(texts[i]);
    if (!item) {
      // Dropping the list also releases the items already stored in it.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list;
}

namespace {

template <class Map>
PyObject* map_to_dict(const Map& map) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [key, value] : map) {  // std::map: ascending byte order of the keys
    PyObject* k = to_py(key);
    PyObject* v = k ? to_py(value) : nullptr;
    if (!v) {
      Py_XDECREF(k);
      Py_DECREF(dict);
      return nullptr;
    }
    // PyDict_SetItem does not steal, so both references are released whatever the outcome. A
    // failed insert into a fresh dict is treated as an internal failure, and fail throws.
    int status = PyDict_SetItem(dict, k, v);
    Py_DECREF(k);
    Py_DECREF(v);
    if (status < 0) {
      PyErr_Clear();
      Py_DECREF(dict);
      fail("could not insert into a new dict");
    }
  }
  return dict;
}

}  // namespace

PyObject* to_py(const std::map<std::string, uint64_t>& counts) { return map_to_dict(counts); }

PyObject* to_py(const std::map<std::string, std::string>& texts) { return map_to_dict(texts); }

// Takes ownership of every item even on failure. Example: {a, nullptr} releases a and returns
// nullptr, keeping the error set when the second item was made.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  bool complete = true;
  for (PyObject* item : items) complete = complete && item != nullptr;
  PyObject* tuple = complete ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    if (tuple) {
      PyTuple_SetItem(tuple, i++, item);  // steals `item`
    } else {
      Py_XDECREF(item);
    }
  }
  return tuple;
}

// Owns every value: PyDict_SetItemString does not steal, so all values are released after the
// loop. A null value leaves dict null, and the loop only releases the others.
PyObject* dict_of(std::initializer_list<std::pair<const char*, PyObject*>> entries) {
  bool complete = true;
  for (const auto& e : entries) complete = complete && e.second != nullptr;
  PyObject* dict = complete ? PyDict_New() : nullptr;
  for (const auto& e : entries) {
    if (dict && PyDict_SetItemString(dict, e.first, e.second) < 0) {
      PyErr_Clear();
      for (const auto& x : entries) Py_XDECREF(x.second);
      Py_DECREF(dict);
      fail("could not insert into a new dict");
    }
  }
  for (const auto& e : entries) Py_XDECREF(e.second);
  return dict;
}

// Always returns nullptr, so callers can return it as the error result.
PyObject* raise_value_error(std::string_view message) {
  PyObject* text = to_py(message);
  if (!text) return nullptr;
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
  return nullptr;
}

}  // namespace wisp::py

namespace wisp::py {

PyType_Spec* class_spec(ClassParts parts, int basicsize, destructor dealloc) {
  // Lives for the rest of the process: the interpreter keeps pointing at the name.
  struct Owned {
    std::string doc;
    std::vector<PyType_Slot> slots;
    PyType_Spec type_spec;
  };
  // A constructible class without its own `__new__` would inherit object's, which leaves
  // the value unconstructed.
  if (parts.constructible && !parts.new_fn) fail("a constructible class needs __new__");
  // Never freed, so the name, doc and slot array outlive every type built from the spec.
  Owned* owned = new Owned{std::move(parts.doc), {}, {}};
  // Null parts add no slot, so a missing repr or methods table leaves the inherited behaviour.
  auto add = [&](int slot, void* pfunc) {
    if (pfunc) owned->slots.push_back(PyType_Slot{slot, pfunc});
  };
  add(Py_tp_dealloc, reinterpret_cast<void*>(dealloc));
  add(Py_tp_new, reinterpret_cast<void*>(parts.new_fn));
  add(Py_tp_repr, reinterpret_cast<void*>(parts.repr));
  add(Py_tp_getset, parts.getset);
  add(Py_tp_methods, parts.methods);
  if (!owned->doc.empty()) add(Py_tp_doc, const_cast<char*>(owned->doc.c_str()));
  // A zero slot ends the array; PyType_FromSpec stops reading there.
  owned->slots.push_back(PyType_Slot{0, nullptr});
  // IMMUTABLETYPE forbids setting attributes on the type. DISALLOW_INSTANTIATION makes calling the
  // type raise TypeError.
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (!parts.constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  owned->type_spec = PyType_Spec{parts.qualified_name, basicsize, 0, flags, owned->slots.data()};
  return &owned->type_spec;
}

}  // namespace wisp::py
