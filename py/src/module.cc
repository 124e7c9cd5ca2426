// Module start-up for wisp_ctx._core: the module definition, the execution step that
// registers every class and function in a fixed order, and `hello`.
//
// Multi-phase initialisation: PyInit__core only hands over the definition; the execution
// step adds each name to the module and to `__all__`. Nothing else is built at import. The
// type objects are process-wide, so the module refuses to load into a second interpreter.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "classes.h"
#include "frame.h"

namespace wisp::py {
namespace {

PyObject* hello(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* { return to_py("wisp-core"); });
}

PyMethodDef kHelloDef = {
    "hello", hello, METH_NOARGS,
    "hello()\n--\n\n"
    "Identity stub: returns \"wisp-core\". The Python smoke test calls it to verify that "
    "the extension module links and loads."};

// One entry of the registration table: a class (its type cell) or a module function.
struct Registration {
  TypeCell* type;
  PyMethodDef* function;
};

constexpr Registration type_entry(TypeCell& cell) { return {&cell, nullptr}; }
constexpr Registration function_entry(PyMethodDef& def) { return {nullptr, &def}; }

// The registration order, which is also the order of `__all__`. An entry whose class or
// function is not built yet stays commented out at its place until it is.
const Registration kRegistrations[] = {
    function_entry(kHelloDef),
    type_entry(g_diff_compressor_config_type),
    type_entry(g_diff_compression_result_type),
    type_entry(g_diff_compressor_type),
    type_entry(g_search_compressor_config_type),
    type_entry(g_search_compression_result_type),
    type_entry(g_search_compressor_type),
    type_entry(g_smart_crusher_config_type),
    type_entry(g_dropped_ref_type),
    type_entry(g_crush_result_type),
    type_entry(g_smart_crusher_type),
    type_entry(g_detection_result_type),
    type_entry(g_log_compressor_config_type),
    type_entry(g_log_compression_result_type),
    type_entry(g_log_compressor_type),
    type_entry(g_text_crusher_config_type),
    type_entry(g_text_crush_result_type),
    type_entry(g_text_crusher_type),
    function_entry(g_detect_content_type_def),
    function_entry(g_score_line_def),
    function_entry(g_content_has_error_indicators_def),
    function_entry(g_keyword_registry_snapshot_def),
};

// Appends `name` to the module's `__all__` (created when missing), then sets the attribute.
bool add_name(PyObject* module, PyObject* name, PyObject* object) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return false;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  if (!PyList_Check(all)) {
    raise_not_instance(all, "list");
    Py_DECREF(all);
    return false;
  }
  int appended = PyList_Append(all, name);
  Py_DECREF(all);
  if (appended < 0) {
    PyErr_Clear();
    fail("could not append __name__ to __all__");
  }
  return PyObject_SetAttr(module, name, object) == 0;
}

bool register_type(PyObject* module, TypeCell& cell) {
  PyTypeObject* type = type_or_error(cell);
  if (!type) return false;
  PyObject* name = PyUnicode_FromString(cell.class_name);
  if (!name) return false;
  bool ok = add_name(module, name, reinterpret_cast<PyObject*>(type));
  Py_DECREF(name);
  return ok;
}

bool register_function(PyObject* module, PyMethodDef& def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return false;
  PyObject* function = PyCFunction_NewEx(&def, module, module_name);
  Py_DECREF(module_name);
  if (!function) return false;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  bool ok = false;
  if (name) {
    if (PyUnicode_Check(name)) {
      ok = add_name(module, name, function);
    } else {
      raise_not_instance(name, "str");
    }
    Py_DECREF(name);
  }
  Py_DECREF(function);
  return ok;
}

// The interpreter that first loaded the module; type objects cannot be shared with another.
std::atomic<int64_t> g_owner_interpreter{-1};

bool claim_interpreter() {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return false;
  int64_t expected = -1;
  if (g_owner_interpreter.compare_exchange_strong(expected, id) || expected == id) return true;
  PyErr_SetString(PyExc_ImportError,
                  "wisp_ctx._core can be loaded into one interpreter per process only");
  return false;
}

int exec_module(PyObject* module) {
  return boundary_int([&]() -> int {
    if (!PyModule_Check(module)) {
      raise_not_instance(module, "module");
      return -1;
    }
    if (!claim_interpreter()) return -1;
    for (const Registration& entry : kRegistrations) {
      bool ok = entry.type ? register_type(module, *entry.type)
                           : register_function(module, *entry.function);
      if (!ok) return -1;
    }
    return 0;
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",       // no documentation
    0,        // no per-module state
    nullptr,  // functions are added by the execution step
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace wisp::py

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&wisp::py::kModule); }
