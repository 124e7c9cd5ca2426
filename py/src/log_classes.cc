// The LogCompressor family of wisp_ctx._core: LogCompressorConfig, LogCompressionResult and
// LogCompressor.
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "classes.h"
#include "frame.h"
#include "input_text.h"
#include "record_class.h"
#include "transforms/log_compressor/log_compressor.h"

namespace wisp::py {

// With this specialisation, the format_detected getter returns the text from log_format_name for
// the stored LogFormat.
template <>
struct AttributeValue<LogFormat> {
  static PyObject* read(LogFormat format) { return to_py(log_format_name(format)); }
};

namespace {

using LogConfig = wisp::LogCompressorConfig;

// Each entry pairs a LogCompressorConfig member with its default written as Python text. The same
// tuple is passed to record_new for construction and to text_signature for the class
// documentation.
constexpr auto kLogConfigFields = std::make_tuple(
    WISP_FIELD(LogConfig, max_errors, "10"), WISP_FIELD(LogConfig, error_context_lines, "3"),
    WISP_FIELD(LogConfig, keep_first_error, "True"), WISP_FIELD(LogConfig, keep_last_error, "True"),
    WISP_FIELD(LogConfig, max_stack_traces, "3"),
    WISP_FIELD(LogConfig, stack_trace_max_lines, "20"), WISP_FIELD(LogConfig, max_warnings, "5"),
    WISP_FIELD(LogConfig, dedupe_warnings, "True"),
    WISP_FIELD(LogConfig, keep_summary_lines, "True"),
    WISP_FIELD(LogConfig, max_total_lines, "100"), WISP_FIELD(LogConfig, enable_ccr, "True"),
    WISP_FIELD(LogConfig, min_lines_for_ccr, "50"),
    WISP_FIELD(LogConfig, min_compression_ratio_for_ccr, "0.5"),
    WISP_FIELD(LogConfig, max_unique_logs, "10"), WISP_FIELD(LogConfig, unique_log_threshold, "3"));

PyObject* log_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The class name is passed in for the constructor's messages.
  return record_new<LogConfig>("LogCompressorConfig", kLogConfigFields, type, args, kwargs);
}

// No attributes and no representation: the object only carries settings into LogCompressor.
PyType_Spec* describe_log_config() {
  return class_spec<LogConfig>({
      .qualified_name = "wisp_ctx._core.LogCompressorConfig",
      .doc = signature_doc(text_signature("LogCompressorConfig", kLogConfigFields), ""),
      .new_fn = log_config_new,
  });
}

using LogResult = WithInput<wisp::LogCompressionResult>;
using LogEngine = wisp::LogCompressor;

// Read-only attribute definitions: the setter and closure are null, and the read goes through
// attribute_getter for the given member of LogResult.
template <auto Member>
constexpr PyGetSetDef result_getter(const char* name) {
  return {name, &attribute_getter<LogResult, Member>, nullptr, nullptr, nullptr};
}

// "original" reads the input member that WithInput adds, and "compressed" has its own getter.
// Every other attribute reads the field of the same name. The all-null entry ends the table.
PyGetSetDef kLogResultGetters[] = {
    {"compressed", &compressed_getter<wisp::LogCompressionResult>, nullptr, nullptr, nullptr},
    result_getter<&LogResult::input>("original"),
    result_getter<&LogResult::original_line_count>("original_line_count"),
    result_getter<&LogResult::compressed_line_count>("compressed_line_count"),
    result_getter<&LogResult::format_detected>("format_detected"),
    result_getter<&LogResult::compression_ratio>("compression_ratio"),
    result_getter<&LogResult::cache_key>("cache_key"),
    result_getter<&LogResult::stats>("stats"),
    result_getter<&LogResult::stack_traces_seen>("stack_traces_seen"),
    result_getter<&LogResult::stack_traces_kept>("stack_traces_kept"),
    result_getter<&LogResult::warnings_dropped_by_dedupe>("warnings_dropped_by_dedupe"),
    result_getter<&LogResult::ccr_emitted>("ccr_emitted"),
    result_getter<&LogResult::ccr_skip_reason>("ccr_skip_reason"),
    result_getter<&LogResult::unique_logs_kept>("unique_logs_kept"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No documentation and no representation of its own.
PyType_Spec* describe_log_result() {
  return class_spec<LogResult>({
      .qualified_name = "wisp_ctx._core.LogCompressionResult",
      .constructible = false,
      .getset = kLogResultGetters,
  });
}

PyObject* log_compressor_new_fn(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The shared construction path takes an optional LogCompressorConfig, checked against
  // g_log_compressor_config_type, and builds the engine with make_log_compressor from it.
  return new_from_config<LogConfig>(type, args, kwargs, "LogCompressor",
                                    g_log_compressor_config_type,
                                    [](const LogConfig& c) { return make_log_compressor(c); });
}

PyObject* log_compress(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"content", "bias"};
    // Signature owner and name make binding errors read "LogCompressor.compress() ...". Only
    // content is required.
    static constexpr Signature kSig{"LogCompressor", "compress", kNames, 1};
    PyObject* slots[2];
    if (!bind(kSig, args, nargs, kwnames, slots)) return nullptr;
    Box<LogEngine>* box = box_of<LogEngine>(self);
    // The SharedAccess guard on box->readers lasts until the lambda returns, which covers every
    // use of engine below.
    SharedAccess access(box->readers);
    std::string_view content;
    // Stays 1.0 when the caller passes no bias.
    double bias = 1.0;
    if (!convert_arg(slots[0], "content", &content) || !convert_arg(slots[1], "bias", &bias)) {
      return nullptr;
    }
    const LogEngine& engine = box->value;
    // engine and bias are captured by reference, and content is handed to the callable as its text
    // argument.
    auto result = call_released_in_place(
        [&](std::string_view text) { return compress_without_input_copy(engine, text, bias); },
        content);
    if (!result) return nullptr;
    // The caller's original object (slots[0]) and its text go along with the moved result into a
    // new LogCompressionResult.
    return wrap_with_input(g_log_compression_result_type, std::move(*result), slots[0], content);
  });
}

PyMethodDef kLogCompressorMethods[] = {
    {"compress", fastcall(log_compress), METH_FASTCALL | METH_KEYWORDS,
     "compress($self, content, bias=1.0)\n--\n\n"
     "Compress a build or test log and return a LogCompressionResult.\n\n"
     "When lines were dropped (or the output is small enough), the result carries the "
     "retrieval marker and cache_key, the key of the whole input. The caller writes the "
     "input to its own store under that key; this call writes the input to no store."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Spec* describe_log_compressor() {
  // No getters or representation; the only method is compress.
  return class_spec<LogEngine>({
      .qualified_name = "wisp_ctx._core.LogCompressor",
      .doc = signature_doc("LogCompressor(config=None)", ""),
      .new_fn = log_compressor_new_fn,
      .methods = kLogCompressorMethods,
  });
}

}  // namespace

// Each cell pairs the class name with its describe function, and module.cc registers all three in
// this order.
TypeCell g_log_compressor_config_type{"LogCompressorConfig", describe_log_config};
TypeCell g_log_compression_result_type{"LogCompressionResult", describe_log_result};
TypeCell g_log_compressor_type{"LogCompressor", describe_log_compressor};

}  // namespace wisp::py
