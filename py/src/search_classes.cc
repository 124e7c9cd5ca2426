// The SearchCompressor family of wisp_ctx._core: SearchCompressorConfig,
// SearchCompressionResult and SearchCompressor.
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "classes.h"
#include "frame.h"
#include "input_text.h"
#include "record_class.h"
#include "transforms/search_compressor/search_compressor.h"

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

using SearchResult = WithInput<wisp::SearchCompressionResult>;
using SearchEngine = wisp::SearchCompressor;

template <auto Member>
constexpr PyGetSetDef result_getter(const char* name, const char* doc = nullptr) {
  return {name, &attribute_getter<SearchResult, Member>, nullptr, doc, nullptr};
}

PyGetSetDef kSearchResultGetters[] = {
    {"compressed", &compressed_getter<wisp::SearchCompressionResult>, nullptr, nullptr, nullptr},
    result_getter<&SearchResult::input>("original"),
    result_getter<&SearchResult::original_match_count>("original_match_count"),
    result_getter<&SearchResult::compressed_match_count>("compressed_match_count"),
    result_getter<&SearchResult::files_affected>("files_affected"),
    result_getter<&SearchResult::compression_ratio>("compression_ratio"),
    result_getter<&SearchResult::cache_key>("cache_key"),
    result_getter<&SearchResult::summaries>("summaries"),
    result_getter<&SearchResult::lines_unparsed>(
        "lines_unparsed",
        "Non-blank input lines that parsed as no match: a side statistic, reported in the "
        "shape every engine transform uses for telemetry."),
    result_getter<&SearchResult::files_dropped>("files_dropped"),
    result_getter<&SearchResult::ccr_emitted>("ccr_emitted"),
    result_getter<&SearchResult::ccr_skip_reason>("ccr_skip_reason"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No documentation and no representation of its own.
PyType_Spec* describe_search_result() {
  return class_spec<SearchResult>({
      .qualified_name = "wisp_ctx._core.SearchCompressionResult",
      .constructible = false,
      .getset = kSearchResultGetters,
  });
}

PyObject* search_compressor_new_fn(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"config"};
    static constexpr Signature kSig{"SearchCompressor", "__new__", kNames, 0};
    PyObject* slots[1];
    if (!bind(kSig, args, kwargs, slots)) return nullptr;
    SearchConfig config{};
    if (!convert_config(slots[0], "config", g_search_compressor_config_type, &config)) {
      return nullptr;
    }
    return new_box(type, make_search_compressor(std::move(config)));
  });
}

PyObject* search_compress(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"content", "context", "bias"};
    static constexpr Signature kSig{"SearchCompressor", "compress", kNames, 1};
    PyObject* slots[3];
    if (!bind(kSig, args, nargs, kwnames, slots)) return nullptr;
    Box<SearchEngine>* box = box_of<SearchEngine>(self);
    SharedAccess access(box->readers);
    std::string_view content;
    std::string_view context;
    double bias = 1.0;
    if (!convert_arg(slots[0], "content", &content) ||
        !convert_arg(slots[1], "context", &context) || !convert_arg(slots[2], "bias", &bias)) {
      return nullptr;
    }
    const SearchEngine& engine = box->value;
    auto result = call_released_in_place(
        [&](std::string_view text, std::string_view query) {
          return compress_without_input_copy(engine, text, query, bias);
        },
        content, context);
    if (!result) return nullptr;
    return wrap_with_input(g_search_compression_result_type, std::move(*result), slots[0], content);
  });
}

PyMethodDef kSearchCompressorMethods[] = {
    {"compress", fastcall(search_compress), METH_FASTCALL | METH_KEYWORDS,
     "compress($self, content, context=\"\", bias=1.0)\n--\n\n"
     "Compress grep-style search results and return a SearchCompressionResult.\n\n"
     "When the result carries a retrieval marker, cache_key holds the key of the whole "
     "input. Storing the input under that key is the caller's task: this call writes the "
     "input to no store."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Spec* describe_search_compressor() {
  return class_spec<SearchEngine>({
      .qualified_name = "wisp_ctx._core.SearchCompressor",
      .doc = signature_doc("SearchCompressor(config=None)", ""),
      .new_fn = search_compressor_new_fn,
      .methods = kSearchCompressorMethods,
  });
}

}  // namespace

TypeCell g_search_compressor_config_type{"SearchCompressorConfig", describe_search_config};
TypeCell g_search_compression_result_type{"SearchCompressionResult", describe_search_result};
TypeCell g_search_compressor_type{"SearchCompressor", describe_search_compressor};

}  // namespace wisp::py
