// The DiffCompressor family of wisp_ctx._core: DiffCompressorConfig.
#include <Python.h>

#include <string>

#include "classes.h"
#include "frame.h"
#include "record_class.h"
#include "transforms/diff_compressor_config.h"

namespace wisp::py {
namespace {

using DiffConfig = wisp::DiffCompressorConfig;

constexpr auto kDiffConfigFields = std::make_tuple(
    WISP_FIELD(DiffConfig, max_context_lines, "2"),
    WISP_FIELD(DiffConfig, max_hunks_per_file, "10"), WISP_FIELD(DiffConfig, max_files, "20"),
    WISP_FIELD(DiffConfig, enable_ccr, "True"), WISP_FIELD(DiffConfig, min_lines_for_ccr, "50"),
    WISP_FIELD(DiffConfig, min_compression_ratio_for_ccr, "0.8"),
    WISP_FIELD(DiffConfig, drop_noise_hunks, "False"));

PyObject* diff_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return record_new<DiffConfig>("DiffCompressorConfig", kDiffConfigFields, type, args, kwargs);
}

PyObject* diff_config_repr(PyObject* self) {
  return boundary([&]() -> PyObject* {
    Box<DiffConfig>* box = box_of<DiffConfig>(self);
    SharedAccess access(box->readers);
    return to_py("DiffCompressorConfig(" + field_reprs(kDiffConfigFields, box->value) + ")");
  });
}

PyType_Spec* describe_diff_config() {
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

}  // namespace

TypeCell g_diff_compressor_config_type{"DiffCompressorConfig", describe_diff_config};

}  // namespace wisp::py
