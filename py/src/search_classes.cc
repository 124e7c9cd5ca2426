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

// The table's order is the constructor's keyword order and the order of the text signature. The
// quoted defaults are only display text: the values an unpassed field gets come from
// SearchCompressorConfig's own member initialisers, so each text must be kept equal to its
// initialiser by hand. Each argument is converted by convert_arg, chosen by the member's type.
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

// Delegates to record_new. It binds the arguments against the table's names and starts from a
// value-initialised SearchConfig, so a field not passed keeps its member default. It then converts
// the passed ones in table order and stops at the first failure, with that parameter's name in the
// error.
PyObject* search_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return record_new<SearchConfig>("SearchCompressorConfig", kSearchConfigFields, type, args,
                                  kwargs);
}

// No attributes and no representation: the object only carries settings into
// SearchCompressor.
PyType_Spec* describe_search_config() {
  // The doc string opens with the generated signature, e.g.
  // "SearchCompressorConfig(max_matches_per_file=5, always_keep_first=True, ...)", built from the
  // same table as the constructor so the two cannot disagree on names or order.
  return class_spec<SearchConfig>({
      .qualified_name = "wisp_ctx._core.SearchCompressorConfig",
      .doc = signature_doc(text_signature("SearchCompressorConfig", kSearchConfigFields), ""),
      .new_fn = search_config_new,
  });
}

using SearchResult = WithInput<wisp::SearchCompressionResult>;
using SearchEngine = wisp::SearchCompressor;

// Builds one read-only entry: the setter slot is null, so assigning the attribute fails. The value
// is read from member Member of the boxed SearchResult by attribute_getter, and the optional doc
// fills the fourth slot.
template <auto Member>
constexpr PyGetSetDef result_getter(const char* name, const char* doc = nullptr) {
  return {name, &attribute_getter<SearchResult, Member>, nullptr, doc, nullptr};
}

// "compressed" goes through compressed_getter instead of a plain member read. "original" reads the
// `input` member that WithInput adds to the engine's result. The all-null entry ends the table, as
// Python's getset protocol requires.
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
  // Not constructible, so objects of this class come only from SearchCompressor.compress.
  return class_spec<SearchResult>({
      .qualified_name = "wisp_ctx._core.SearchCompressionResult",
      .constructible = false,
      .getset = kSearchResultGetters,
  });
}

// new_from_config converts the single config argument against the SearchCompressorConfig class.
// The lambda then builds the engine from the converted settings.
PyObject* search_compressor_new_fn(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_from_config<SearchConfig>(
      type, args, kwargs, "SearchCompressor", g_search_compressor_config_type,
      [](const SearchConfig& c) { return make_search_compressor(c); });
}

// The result is boxed as a SearchCompressionResult that keeps the input, which is what lets the
// "original" attribute read the argument back.
PyObject* search_compress(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return compress_keeping_input<SearchEngine>(self, args, nargs, kwnames, "SearchCompressor",
                                              g_search_compression_result_type);
}

// The fastcall adapter supplies the vectorcall entry METH_FASTCALL | METH_KEYWORDS expects. The
// docstring's first line, up to "--\n\n", is the form CPython takes as the method's text
// signature. The null entry ends the table.
PyMethodDef kSearchCompressorMethods[] = {
    {"compress", fastcall(search_compress), METH_FASTCALL | METH_KEYWORDS,
     "compress($self, content, context=\"\", bias=1.0)\n--\n\n"
     "Compress grep-style search results and return a SearchCompressionResult.\n\n"
     "When the result carries a retrieval marker, cache_key holds the key of the whole "
     "input. Storing the input under that key is the caller's task: this call writes the "
     "input to no store."},
    {nullptr, nullptr, 0, nullptr},
};

// The constructor's only parameter is config; the engine itself is built in
// search_compressor_new_fn.
PyType_Spec* describe_search_compressor() {
  return class_spec<SearchEngine>({
      .qualified_name = "wisp_ctx._core.SearchCompressor",
      .doc = signature_doc("SearchCompressor(config=None)", ""),
      .new_fn = search_compressor_new_fn,
      .methods = kSearchCompressorMethods,
  });
}

}  // namespace

// Each cell pairs the class name with its describe function. new_from_config checks config objects
// against the first cell, and compress boxes its results with the second.
TypeCell g_search_compressor_config_type{"SearchCompressorConfig", describe_search_config};
TypeCell g_search_compression_result_type{"SearchCompressionResult", describe_search_result};
TypeCell g_search_compressor_type{"SearchCompressor", describe_search_compressor};

}  // namespace wisp::py
