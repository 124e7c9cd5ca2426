// The LogCompressor family of wisp_ctx._core: LogCompressorConfig.
#include <Python.h>

#include "classes.h"
#include "frame.h"
#include "record_class.h"
#include "transforms/log_compressor_config.h"

namespace wisp::py {
namespace {

using LogConfig = wisp::LogCompressorConfig;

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

}  // namespace

TypeCell g_log_compressor_config_type{"LogCompressorConfig", describe_log_config};

}  // namespace wisp::py
