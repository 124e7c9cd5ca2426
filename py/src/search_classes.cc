// The SearchCompressor family of wisp_ctx._core: SearchCompressorConfig.
#include <Python.h>

#include "classes.h"
#include "frame.h"
#include "record_class.h"
#include "transforms/search_compressor_config.h"

namespace wisp::py {
namespace {

using SearchConfig = wisp::SearchCompressorConfig;

constexpr auto kSearchConfigFields = std::make_tuple(
    WISP_FIELD(SearchConfig, max_matches_per_file, "5"),
    WISP_FIELD(SearchConfig, always_keep_first, "True"),
    WISP_FIELD(SearchConfig, always_keep_last, "True"),
    WISP_FIELD(SearchConfig, max_total_matches, "30"), WISP_FIELD(SearchConfig, max_files, "15"),
    WISP_FIELD(SearchConfig, context_keywords, "..."),  // the empty list
    WISP_FIELD(SearchConfig, boost_errors, "True"), WISP_FIELD(SearchConfig, enable_ccr, "True"),
    WISP_FIELD(SearchConfig, min_matches_for_ccr, "10"),
    WISP_FIELD(SearchConfig, min_compression_ratio_for_ccr, "0.8"),
    WISP_FIELD(SearchConfig, group_by_file, "False"));

PyObject* search_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return record_new<SearchConfig>("SearchCompressorConfig", kSearchConfigFields, type, args,
                                  kwargs);
}

// No attributes and no representation: the object only carries settings into
// SearchCompressor.
PyType_Spec* describe_search_config() {
  return class_spec<SearchConfig>({
      .qualified_name = "wisp_ctx._core.SearchCompressorConfig",
      .doc = signature_doc(text_signature("SearchCompressorConfig", kSearchConfigFields), ""),
      .new_fn = search_config_new,
  });
}

}  // namespace

TypeCell g_search_compressor_config_type{"SearchCompressorConfig", describe_search_config};

}  // namespace wisp::py
