// The DiffCompressor family of wisp_ctx._core: DiffCompressorConfig, DiffCompressionResult
// and DiffCompressor.
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "classes.h"
#include "frame.h"
#include "pure/text_forms.h"
#include "record_class.h"
#include "transforms/diff_compressor/diff_compressor.h"

namespace wisp::py {
namespace {

using DiffConfig = wisp::DiffCompressorConfig;

// One table per config drives record_new, field_reprs, field_getters and text_signature below.
// Adding a field here therefore updates the constructor, repr, attributes and shown signature
// together. The quoted text after each member is its default as written in Python source.
constexpr auto kDiffConfigFields = std::make_tuple(
    WISP_FIELD(DiffConfig, max_context_lines, "2"),
    WISP_FIELD(DiffConfig, max_hunks_per_file, "10"), WISP_FIELD(DiffConfig, max_files, "20"),
    WISP_FIELD(DiffConfig, enable_ccr, "True"), WISP_FIELD(DiffConfig, min_lines_for_ccr, "50"),
    WISP_FIELD(DiffConfig, min_compression_ratio_for_ccr, "0.8"),
    WISP_FIELD(DiffConfig, drop_noise_hunks, "False"));

// The class name is passed so that binding and conversion errors name DiffCompressorConfig.
PyObject* diff_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return record_new<DiffConfig>("DiffCompressorConfig", kDiffConfigFields, type, args, kwargs);
}

// Every field is printed through the same table, so the repr lists fields in table order, from
// max_context_lines to drop_noise_hunks.
PyObject* diff_config_repr(PyObject* self) {
  return boundary([&]() -> PyObject* {
    Box<DiffConfig>* box = box_of<DiffConfig>(self);
    SharedAccess access(box->readers);
    return to_py("DiffCompressorConfig(" + field_reprs(kDiffConfigFields, box->value) + ")");
  });
}

PyType_Spec* describe_diff_config() {
  // static because the spec keeps only getters.data(); a local array would be destroyed while the
  // type still points into it.
  static auto getters = field_getters<DiffConfig>(kDiffConfigFields);
  return class_spec<DiffConfig>({
      .qualified_name = "wisp_ctx._core.DiffCompressorConfig",
      .doc = signature_doc(
          text_signature("DiffCompressorConfig", kDiffConfigFields),
          "Settings of the diff compressor, mirroring the package's diff-compressor "
          "configuration.\n\nThe defaults match the package's; the constructor takes every "
          "field as a keyword of the same name and type. Read-only."),
      .new_fn = diff_config_new,
      .repr = diff_config_repr,
      .getset = getters.data(),
  });
}

using DiffResult = wisp::DiffCompressionResult;
using DiffEngine = wisp::DiffCompressor;

// The diff text itself is left out: compressed shows only its size, for example "compressed=<1200
// chars>". A present cache_key is printed as Some("…") and an absent one as None.
PyObject* diff_result_repr(PyObject* self) {
  return boundary([&]() -> PyObject* {
    Box<DiffResult>* box = box_of<DiffResult>(self);
    SharedAccess access(box->readers);
    const DiffResult& r = box->value;
    std::string out = "DiffCompressionResult(compressed=<";
    out += std::to_string(r.compressed.size());
    out += " chars>, original_line_count=" + std::to_string(r.original_line_count);
    out += ", compressed_line_count=" + std::to_string(r.compressed_line_count);
    out += ", files_affected=" + std::to_string(r.files_affected);
    out += ", additions=" + std::to_string(r.additions);
    out += ", deletions=" + std::to_string(r.deletions);
    out += ", hunks_kept=" + std::to_string(r.hunks_kept);
    out += ", hunks_removed=" + std::to_string(r.hunks_removed);
    out += ", cache_key=";
    out += r.cache_key ? "Some(" + quoted_text(*r.cache_key) + ")" : std::string("None");
    out += ")";
    return to_py(out);
  });
}

// METH_NOARGS: the second parameter is always null and ignored.
PyObject* compression_ratio_fn(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    Box<DiffResult>* box = box_of<DiffResult>(self);
    SharedAccess access(box->readers);
    return to_py(compression_ratio(box->value));
  });
}

PyObject* tokens_saved_estimate_fn(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    Box<DiffResult>* box = box_of<DiffResult>(self);
    SharedAccess access(box->readers);
    return to_py(tokens_saved_estimate(box->value));
  });
}

// Each getter reads its member under a shared borrow. No setters are given, so the result cannot
// be changed from Python.
PyGetSetDef kDiffResultGetters[] = {
    {"compressed", &attribute_getter<DiffResult, &DiffResult::compressed>, nullptr, nullptr,
     nullptr},
    {"original_line_count", &attribute_getter<DiffResult, &DiffResult::original_line_count>,
     nullptr, nullptr, nullptr},
    {"compressed_line_count", &attribute_getter<DiffResult, &DiffResult::compressed_line_count>,
     nullptr, nullptr, nullptr},
    {"files_affected", &attribute_getter<DiffResult, &DiffResult::files_affected>, nullptr, nullptr,
     nullptr},
    {"additions", &attribute_getter<DiffResult, &DiffResult::additions>, nullptr, nullptr, nullptr},
    {"deletions", &attribute_getter<DiffResult, &DiffResult::deletions>, nullptr, nullptr, nullptr},
    {"hunks_kept", &attribute_getter<DiffResult, &DiffResult::hunks_kept>, nullptr, nullptr,
     nullptr},
    {"hunks_removed", &attribute_getter<DiffResult, &DiffResult::hunks_removed>, nullptr, nullptr,
     nullptr},
    {"cache_key", &attribute_getter<DiffResult, &DiffResult::cache_key>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both are methods, so Python code must call them, as result.compression_ratio().
PyMethodDef kDiffResultMethods[] = {
    {"compression_ratio", compression_ratio_fn, METH_NOARGS,
     "compression_ratio($self)\n--\n\n"
     "compressed_line_count / original_line_count as a float; 1.0 for an empty input "
     "(original_line_count 0)."},
    {"tokens_saved_estimate", tokens_saved_estimate_fn, METH_NOARGS,
     "tokens_saved_estimate($self)\n--\n\n"
     "Estimated tokens saved: the lines saved (never below 0) times 40 characters, divided by "
     "4 characters per token. The same heuristic as the package's property, with a "
     "numerically equal result."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Spec* describe_diff_result() {
  return class_spec<DiffResult>({
      .qualified_name = "wisp_ctx._core.DiffCompressionResult",
      .doc = "Result of DiffCompressor.compress, mirroring the package's diff result.\n\n"
             "Read-only on the Python side. compression_ratio and tokens_saved_estimate are "
             "methods rather than properties; the package's adapter exposes them as "
             "properties.",
      .constructible = false,
      .repr = diff_result_repr,
      .getset = kDiffResultGetters,
      .methods = kDiffResultMethods,
  });
}

// Builds the engine from a DiffCompressorConfig, checked against g_diff_compressor_config_type;
// the engine is then stored by value in the new object.
PyObject* diff_compressor_new_fn(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_from_config<DiffConfig>(type, args, kwargs, "DiffCompressor",
                                     g_diff_compressor_config_type,
                                     [](const DiffConfig& c) { return DiffEngine(c); });
}

// The required count of 1 lets context be omitted. bind then leaves slots[1] null, and convert_arg
// receives that null.
PyObject* diff_compress(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"content", "context"};
    static constexpr Signature kSig{"DiffCompressor", "compress", kNames, 1};
    PyObject* slots[2];
    if (!bind(kSig, args, nargs, kwnames, slots)) return nullptr;
    Box<DiffEngine>* box = box_of<DiffEngine>(self);
    // The shared borrow is taken before the arguments are converted and lasts until the lambda
    // returns. The engine cannot be exclusively borrowed while the unlocked call is using it.
    SharedAccess access(box->readers);
    std::string_view content;
    std::string_view context;
    if (!convert_arg(slots[0], "content", &content) ||
        !convert_arg(slots[1], "context", &context)) {
      return nullptr;
    }
    // Captured by reference in the lambda; this is valid only because the SharedAccess above
    // outlives call_released_in_place.
    const DiffEngine& engine = box->value;
    auto result = call_released_in_place(
        [&](std::string_view c, std::string_view x) { return engine.compress(c, x); }, content,
        context);
    if (!result) return nullptr;
    return wrap(g_diff_compression_result_type, std::move(*result));
  });
}

// fastcall adapts diff_compress's four-argument signature to the PyCFunction field.
PyMethodDef kDiffCompressorMethods[] = {
    {"compress", fastcall(diff_compress), METH_FASTCALL | METH_KEYWORDS,
     "compress($self, content, context=\"\")\n--\n\n"
     "compress(content: str, context: str = \"\") -> DiffCompressionResult\n\n"
     "Compress a unified diff; context words raise the score of hunks that mention them. "
     "Argument order and keyword names match the Python implementation. Both str arguments "
     "are copied, then the interpreter lock is released for the whole engine call."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructible by default. class_spec would refuse this spec without .new_fn, and would call
// fail.
PyType_Spec* describe_diff_compressor() {
  return class_spec<DiffEngine>({
      .qualified_name = "wisp_ctx._core.DiffCompressor",
      .doc =
          signature_doc("DiffCompressor(config=None)",
                        "Unified-diff compressor, mirroring the package's diff compressor.\n\n"
                        "The package wraps it in an adapter so that its router can switch between "
                        "implementations unnoticed."),
      .new_fn = diff_compressor_new_fn,
      .methods = kDiffCompressorMethods,
  });
}

}  // namespace

// These names appear in the "failed to create type object" message from type_for_call when a type
// cannot be built.
TypeCell g_diff_compressor_config_type{"DiffCompressorConfig", describe_diff_config};
TypeCell g_diff_compression_result_type{"DiffCompressionResult", describe_diff_result};
TypeCell g_diff_compressor_type{"DiffCompressor", describe_diff_compressor};

}  // namespace wisp::py
