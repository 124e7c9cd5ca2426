// The TextCrusher family of wisp_ctx._core: TextCrusherConfig, TextCrushResult and
// TextCrusher.
#include <Python.h>

#include <string>
#include <string_view>

#include "classes.h"
#include "frame.h"
#include "input_text.h"
#include "record_class.h"
#include "transforms/text_crusher/text_crusher.h"

namespace wisp::py {
namespace {

using TextConfig = wisp::TextCrusherConfig;

// Each entry pairs a TextCrusherConfig member with the Python spelling of its default, which
// text_signature puts into the class's signature text; these strings must agree with the struct's
// own defaults, which tests/probes/config_defaults.cc prints for comparison. The entries run in
// the order the signature lists them.
constexpr auto kTextConfigFields = std::make_tuple(
    WISP_FIELD(TextConfig, target_ratio, "0.35"), WISP_FIELD(TextConfig, min_chars, "600"),
    WISP_FIELD(TextConfig, min_segments, "15"), WISP_FIELD(TextConfig, min_kept_segments, "5"),
    WISP_FIELD(TextConfig, always_keep_first, "2"), WISP_FIELD(TextConfig, always_keep_last, "2"),
    WISP_FIELD(TextConfig, shingle_size, "4"), WISP_FIELD(TextConfig, dedup_threshold, "0.9"),
    WISP_FIELD(TextConfig, max_pairwise_dedup_segments, "2000"),
    WISP_FIELD(TextConfig, enable_ccr, "True"), WISP_FIELD(TextConfig, max_shippable_ratio, "0.9"),
    WISP_FIELD(TextConfig, secret_keep_rail, "True"));

// Binds positional and keyword arguments against kTextConfigFields through record_new and converts
// each one into a TextConfig held by the new object; a failed bind or conversion returns nullptr.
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

using TextResult = WithInput<wisp::TextCrushResult>;
using TextEngine = wisp::TextCrusher;

// Builds a read-only attribute: the setter, doc and closure slots are null, so assigning to the
// attribute from Python fails. The getter reads Member straight from the TextResult.
template <auto Member>
constexpr PyGetSetDef result_getter(const char* name) {
  return PyGetSetDef{name, &attribute_getter<TextResult, Member>, nullptr, nullptr, nullptr};
}

// "compressed" goes through compressed_getter rather than a member pointer. "original" reads the
// input that WithInput keeps next to the engine's result. The all-null entry ends the table, which
// CPython needs in order to stop reading.
PyGetSetDef kTextResultGetters[] = {
    {"compressed", &compressed_getter<wisp::TextCrushResult>, nullptr, nullptr, nullptr},
    result_getter<&TextResult::input>("original"),
    result_getter<&TextResult::original_segment_count>("original_segment_count"),
    result_getter<&TextResult::compressed_segment_count>("compressed_segment_count"),
    result_getter<&TextResult::compression_ratio>("compression_ratio"),
    result_getter<&TextResult::cache_key>("cache_key"),
    result_getter<&TextResult::segments_total>("segments_total"),
    result_getter<&TextResult::segments_kept>("segments_kept"),
    result_getter<&TextResult::segments_dropped_by_dedup>("segments_dropped_by_dedup"),
    result_getter<&TextResult::segments_dropped_by_budget>("segments_dropped_by_budget"),
    result_getter<&TextResult::protected_tag_blocks>("protected_tag_blocks"),
    result_getter<&TextResult::mandatory_keeps>("mandatory_keeps"),
    result_getter<&TextResult::secret_keep_segments>("secret_keep_segments"),
    result_getter<&TextResult::ccr_emitted>("ccr_emitted"),
    result_getter<&TextResult::ccr_skip_reason>("ccr_skip_reason"),
    result_getter<&TextResult::passthrough_reason>("passthrough_reason"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Sixteen read-only attributes, no constructor, no representation.
PyType_Spec* describe_text_crush_result() {
  // With constructible false, Python code cannot create a TextCrushResult; instances come only
  // from TextCrusher.compress.
  return class_spec<TextResult>({
      .qualified_name = "wisp_ctx._core.TextCrushResult",
      .doc = "",
      .constructible = false,
      .getset = kTextResultGetters,
  });
}

// The config argument is checked against g_text_crusher_config_type, and the lambda builds the
// engine from the TextConfig it yields through make_text_crusher.
PyObject* text_crusher_new_fn(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_from_config<TextConfig>(type, args, kwargs, "TextCrusher", g_text_crusher_config_type,
                                     [](const TextConfig& c) { return make_text_crusher(c); });
}

// compress_keeping_input stores the input string together with the engine's result, which is what
// lets the "original" attribute return it later.
PyObject* text_compress(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return compress_keeping_input<TextEngine>(self, args, nargs, kwnames, "TextCrusher",
                                            g_text_crush_result_type);
}

// The "$self" and "--" lines in the docstring form the signature text that Python's inspect module
// reads; the text after them is the visible help.
PyMethodDef kTextCrusherMethods[] = {
    {"compress", fastcall(text_compress), METH_FASTCALL | METH_KEYWORDS,
     "compress($self, content, context=\"\", bias=1.0)\n--\n\n"
     "Crush prose, returning a TextCrushResult.\n\n"
     "The crush is backed by an in-memory store that lives for this call only; when a lossy "
     "crush is emitted, cache_key names the original. The caller persists the input under "
     "cache_key in its own store, and serves the uncompressed input instead when that write "
     "fails."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Spec* describe_text_crusher() {
  return class_spec<TextEngine>({
      .qualified_name = "wisp_ctx._core.TextCrusher",
      .doc = signature_doc("TextCrusher(config=None)", ""),
      .new_fn = text_crusher_new_fn,
      .methods = kTextCrusherMethods,
  });
}

}  // namespace

// Each TypeCell pairs a class name with the function that describes it. text_crusher_new_fn uses
// g_text_crusher_config_type to check the type of the config it receives.
TypeCell g_text_crusher_config_type{"TextCrusherConfig", describe_text_config};
TypeCell g_text_crush_result_type{"TextCrushResult", describe_text_crush_result};
TypeCell g_text_crusher_type{"TextCrusher", describe_text_crusher};

}  // namespace wisp::py
