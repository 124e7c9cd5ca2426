// The TextCrusher family of wisp_ctx._core: TextCrusherConfig.
#include <Python.h>

#include "classes.h"
#include "frame.h"
#include "record_class.h"
#include "transforms/text_crusher_config.h"

namespace wisp::py {
namespace {

using TextConfig = wisp::TextCrusherConfig;

constexpr auto kTextConfigFields = std::make_tuple(
    WISP_FIELD(TextConfig, target_ratio, "0.35"), WISP_FIELD(TextConfig, min_chars, "600"),
    WISP_FIELD(TextConfig, min_segments, "15"), WISP_FIELD(TextConfig, min_kept_segments, "5"),
    WISP_FIELD(TextConfig, always_keep_first, "2"), WISP_FIELD(TextConfig, always_keep_last, "2"),
    WISP_FIELD(TextConfig, shingle_size, "4"), WISP_FIELD(TextConfig, dedup_threshold, "0.9"),
    WISP_FIELD(TextConfig, max_pairwise_dedup_segments, "2000"),
    WISP_FIELD(TextConfig, enable_ccr, "True"), WISP_FIELD(TextConfig, max_shippable_ratio, "0.9"),
    WISP_FIELD(TextConfig, secret_keep_rail, "True"));

PyObject* text_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return record_new<TextConfig>("TextCrusherConfig", kTextConfigFields, type, args, kwargs);
}

// No attributes and no representation: the object only carries settings into TextCrusher.
PyType_Spec* describe_text_config() {
  return class_spec<TextConfig>({
      .qualified_name = "wisp_ctx._core.TextCrusherConfig",
      .doc = signature_doc(text_signature("TextCrusherConfig", kTextConfigFields), ""),
      .new_fn = text_config_new,
  });
}

}  // namespace

TypeCell g_text_crusher_config_type{"TextCrusherConfig", describe_text_config};

}  // namespace wisp::py
