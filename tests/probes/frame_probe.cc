// _frame_probe: a test-only extension module that drives the binding layer's call frame
// (py/src/frame.h) through paths the real module reaches only on engine faults: contained
// and uncontained internal failures, allocation failures, lock release, configuration
// objects of the wrong type, and list and dict attributes. tests/test_frame.py imports it
// from the directory in WISP_FRAME_PROBE_DIR. Not installed; never part of wisp_ctx.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame.h"
#include "record_class.h"

namespace wisp::py {
namespace {

// Throws the failure named by `kind`; returns normally for "ok".
void fail_as(std::string_view kind) {
  if (kind == "internal") fail("probe invariant violated");
  if (kind == "empty") throw InternalFailure("");
  if (kind == "nomem") throw std::bad_alloc();
  if (kind == "foreign") throw std::out_of_range("index 9 out of range");
  if (kind == "unknown") throw 42;
}

std::atomic<bool> g_signal{false};

// Waits (at most ten seconds) for signal() from another Python thread, which can only run
// while this thread does not hold the interpreter lock.
bool wait_for_signal() {
  g_signal.store(false);  // only a signal sent while this work runs counts
  for (int i = 0; i < 10000; ++i) {
    if (g_signal.exchange(false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

PyObject* send_signal(PyObject*, PyObject*) {
  g_signal.store(true);
  Py_RETURN_NONE;
}

// released(kind, text): releases the lock, fails as `kind` or returns
// (text copy, whether another thread signalled during the work) where kind "wait" waits.
PyObject* released(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"kind", "text"};
    static constexpr Signature kSig{"", "released", kNames, 2};
    PyObject* slots[2];
    if (!bind(kSig, args, nargs, kwnames, slots)) return nullptr;
    std::string_view kind, text;
    if (!convert_arg(slots[0], "kind", &kind) || !convert_arg(slots[1], "text", &text)) {
      return nullptr;
    }
    auto result = call_released_in_place(
        [](std::string_view k, std::string_view t) {
          fail_as(k);
          return std::make_pair(std::string(t), k == "wait" && wait_for_signal());
        },
        kind, text);
    if (!result) return nullptr;
    return Py_BuildValue("(NN)", to_py(result->first), to_py(result->second));
  });
}

// kept(kind): a contained call that keeps the lock; True when the work ran.
PyObject* kept(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"kind"};
    static constexpr Signature kSig{"", "kept", kNames, 1};
    PyObject* slots[1];
    if (!bind(kSig, args, nargs, kwnames, slots)) return nullptr;
    std::string_view kind;
    if (!convert_arg(slots[0], "kind", &kind)) return nullptr;
    auto result = call_contained([&] {
      fail_as(kind);
      return true;
    });
    if (!result) return nullptr;
    return to_py(*result);
  });
}

// uncontained(kind): fails at the outer boundary (PanicException / MemoryError).
PyObject* uncontained(PyObject*, PyObject* arg) {
  return boundary([&]() -> PyObject* {
    std::string_view kind;
    if (!convert_arg(arg, "kind", &kind)) return nullptr;
    fail_as(kind);
    Py_RETURN_NONE;
  });
}

// A settings record with every conversion kind, made into a class from one field table.
struct ProbeRecord {
  std::string name = "probe";
  double ratio = 0.5;
  uint64_t count = 3;
  bool flag = true;
  std::optional<bool> maybe;
  std::vector<std::string> words = {"a", "b"};
  std::map<std::string, uint64_t> counts = {{"b", 2}, {"a", 1}, {"B", 3}};
};

constexpr auto kProbeFields =
    std::make_tuple(WISP_FIELD(ProbeRecord, name, "\"probe\""),
                    WISP_FIELD(ProbeRecord, ratio, "0.5"), WISP_FIELD(ProbeRecord, count, "3"),
                    WISP_FIELD(ProbeRecord, flag, "True"), WISP_FIELD(ProbeRecord, maybe, "None"),
                    WISP_FIELD(ProbeRecord, words, "..."), WISP_FIELD(ProbeRecord, counts, "..."));

PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // `counts` is an attribute only: its conversion has no kind of its own.
  return boundary([&]() -> PyObject* {
    const auto names = field_names(kProbeFields);
    Signature sig{"ProbeConfig", "__new__", std::span(names).first(6), 0};
    PyObject* slots[6];
    if (!bind(sig, args, kwargs, slots)) return nullptr;
    ProbeRecord record;
    if (!convert_fields<0, 6>(kProbeFields, slots, &record)) return nullptr;
    return new_box(type, std::move(record));
  });
}

PyType_Spec* describe_probe() {
  static auto getters = field_getters<ProbeRecord>(kProbeFields);
  return class_spec<ProbeRecord>({
      .qualified_name = "_frame_probe.ProbeConfig",
      .doc = signature_doc("ProbeConfig(name=\"probe\", ratio=0.5, count=3, flag=True, "
                           "maybe=None, words=...)",
                           "A settings record for tests."),
      .new_fn = probe_new,
      .getset = getters.data(),
  });
}

TypeCell g_probe_type{"ProbeConfig", describe_probe};

// take_config(config=None): the record's `name` after the configuration-object conversion.
PyObject* take_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"config"};
    static constexpr Signature kSig{"", "take_config", kNames, 0};
    PyObject* slots[1];
    if (!bind(kSig, args, nargs, kwnames, slots)) return nullptr;
    ProbeRecord record;
    if (!convert_config(slots[0], "config", g_probe_type, &record)) return nullptr;
    return to_py(record.name);
  });
}

PyMethodDef kMethods[] = {
    {"released", fastcall(released), METH_FASTCALL | METH_KEYWORDS, "released(kind, text)\n--\n\n"},
    {"kept", fastcall(kept), METH_FASTCALL | METH_KEYWORDS, "kept(kind)\n--\n\n"},
    {"uncontained", uncontained, METH_O, nullptr},
    {"signal", send_signal, METH_NOARGS, nullptr},
    {"take_config", fastcall(take_config), METH_FASTCALL | METH_KEYWORDS,
     "take_config(config=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_probe(PyObject* module) {
  PyTypeObject* type = type_or_error(g_probe_type);
  if (!type) return -1;
  if (PyModule_AddObjectRef(module, "ProbeConfig", reinterpret_cast<PyObject*>(type)) < 0) {
    return -1;
  }
  PyObject* panic = panic_exception_type();
  if (!panic) return -1;
  return PyModule_AddObjectRef(module, "PanicException", panic);
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_probe)}, {0, nullptr}};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_frame_probe", "", 0, kMethods, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace wisp::py

PyMODINIT_FUNC PyInit__frame_probe(void) { return PyModuleDef_Init(&wisp::py::kModule); }
