// The classes and module functions of wisp_ctx._core, as the start-up registers them.
//
// Each class is a process-wide type cell (frame.h), defined in the file of its family;
// each module function a method definition. module.cc lists them in registration order.
// Touch only with the interpreter lock held.
#ifndef WISP_PY_CLASSES_H_
#define WISP_PY_CLASSES_H_

#include <Python.h>

#include "frame.h"

namespace wisp::py {

// detection.cc
extern TypeCell g_detection_result_type;
extern PyMethodDef g_detect_content_type_def;

// keyword_functions.cc
extern PyMethodDef g_score_line_def;
extern PyMethodDef g_content_has_error_indicators_def;
extern PyMethodDef g_keyword_registry_snapshot_def;

// diff_classes.cc
extern TypeCell g_diff_compressor_config_type;
extern TypeCell g_diff_compression_result_type;
extern TypeCell g_diff_compressor_type;

// search_classes.cc
extern TypeCell g_search_compressor_config_type;
extern TypeCell g_search_compression_result_type;
extern TypeCell g_search_compressor_type;

// smart_crusher_classes.cc
extern TypeCell g_smart_crusher_config_type;
extern TypeCell g_dropped_ref_type;
extern TypeCell g_crush_result_type;
extern TypeCell g_smart_crusher_type;

// log_classes.cc
extern TypeCell g_log_compressor_config_type;
extern TypeCell g_log_compression_result_type;
extern TypeCell g_log_compressor_type;

// text_crusher_classes.cc
extern TypeCell g_text_crusher_config_type;
extern TypeCell g_text_crush_result_type;
extern TypeCell g_text_crusher_type;

}  // namespace wisp::py

#endif  // WISP_PY_CLASSES_H_
