// Content-type detection in wisp_ctx._core: DetectionResult and detect_content_type.
#include <Python.h>

#include <string>
#include <string_view>

#include "classes.h"
#include "frame.h"
#include "pure/text_forms.h"
#include "signals/content_type.h"

namespace wisp::py {

// Lets attribute_getter hand a ContentType to Python as the text from content_type_name instead of
// a number; the content_type getter below goes through this specialization.
template <>
struct AttributeValue<ContentType> {
  static PyObject* read(ContentType type) { return to_py(content_type_name(type)); }
};

namespace {

// Formatting runs under a SharedAccess, so the value cannot be exclusively borrowed while it is
// read. Metadata is shown only by its size: a map with 3 entries prints as "metadata=<3 keys>".
PyObject* detection_result_repr(PyObject* self) {
  return boundary([&]() -> PyObject* {
    Box<DetectionResult>* box = box_of<DetectionResult>(self);
    SharedAccess access(box->readers);
    const DetectionResult& r = box->value;
    return to_py("DetectionResult(content_type=" +
                 quoted_text(content_type_name(r.content_type)) +
                 ", confidence=" + float_text(r.confidence) + ", metadata=<" +
                 std::to_string(r.metadata.size()) + " keys>)");
  });
}

// No entry has a setter, so all three attributes are read-only. The all-null entry ends the table;
// the interpreter stops at it.
PyGetSetDef kDetectionResultGetters[] = {
    {"content_type", &attribute_getter<DetectionResult, &DetectionResult::content_type>,
     nullptr, nullptr, nullptr},
    {"confidence", &attribute_getter<DetectionResult, &DetectionResult::confidence>, nullptr,
     nullptr, nullptr},
    {"metadata", &attribute_getter<DetectionResult, &DetectionResult::metadata>, nullptr,
     "Always a fresh empty dict; kept only so the attribute surface matches the package's "
     "detection result.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Spec* describe_detection_result() {
  // Not constructible: class_spec sets Py_TPFLAGS_DISALLOW_INSTANTIATION, so Python code cannot
  // call DetectionResult(). Instances come only from wrap in detect_content_type_fn.
  return class_spec<DetectionResult>({
      .qualified_name = "wisp_ctx._core.DetectionResult",
      .doc =
          "Result of detect_content_type, mirroring the package's detection-result dataclass.\n\n"
          "The field names and types match, so the package's router reads .content_type, "
          ".confidence and .metadata unchanged. content_type is the lower-case string tag "
          "(\"diff\" or \"text\") that the Python wrapper maps back to its content-type "
          "enumeration.",
      .constructible = false,
      .repr = detection_result_repr,
      .getset = kDetectionResultGetters,
  });
}

PyObject* detect_content_type_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  // boundary turns any C++ exception thrown inside the lambda into a Python exception, so none
  // crosses into the interpreter.
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"content"};
    // The empty first field is the class name; a module function has none.
    const Signature sig{"", "detect_content_type", kNames, 1};
    PyObject* slots[1];
    if (!bind(sig, args, nargs, kwnames, slots)) return nullptr;
    std::string_view content;
    if (!convert_arg(slots[0], "content", &content)) return nullptr;
    // The content view points into the str's UTF-8 buffer, which lives as long as the argument
    // does. An empty result means a Python error is already set, and returning nullptr passes it
    // on.
    auto result = call_released_in_place(
        [](std::string_view text) { return detect_content_type(text); }, content);
    if (!result) return nullptr;
    return wrap(g_detection_result_type, std::move(*result));
  });
}

}  // namespace

// The type object is made on first use: type_or_error calls describe_detection_result then and
// caches the result in the cell.
TypeCell g_detection_result_type{"DetectionResult", describe_detection_result};

// METH_FASTCALL | METH_KEYWORDS matches detect_content_type_fn's (args, nargs, kwnames) shape, so
// the cast to PyCFunction is only for the table's field type.
PyMethodDef g_detect_content_type_def = {
    "detect_content_type", reinterpret_cast<PyCFunction>(detect_content_type_fn),
    METH_FASTCALL | METH_KEYWORDS,
    "detect_content_type(content)\n--\n\n"
    "Detect the type of content and return a DetectionResult with the attribute surface of "
    "the package's detection-result dataclass.\n\n"
    "Runs a unified-diff-then-plain-text detection chain: \"diff\" for a unified diff with at "
    "least one hunk, \"text\" otherwise. The confidence is always 1.0 and the metadata "
    "empty. The interpreter lock is released while detecting; an internal failure is raised "
    "as a catchable RuntimeError."};

}  // namespace wisp::py
