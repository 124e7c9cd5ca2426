// The SmartCrusher family of wisp_ctx._core: SmartCrusherConfig, DroppedRef, CrushResult and
// SmartCrusher.
#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "classes.h"
#include "frame.h"
#include "input_text.h"
#include "pure/text_forms.h"
#include "record_class.h"
#include "transforms/smart_crusher/smart_crusher.h"

namespace wisp::py {

// Lets attribute_getter read a RoutingPolicy member. Python then sees the policy's name text from
// routing_policy_name rather than a number, so field_getters can expose routing_policy like any
// other field.
template <>
struct AttributeValue<RoutingPolicy> {
  static PyObject* read(RoutingPolicy policy) { return to_py(routing_policy_name(policy)); }
};

namespace {

using SmartConfig = wisp::SmartCrusherConfig;

// Fields 11 and 12 are not converted by their member type: `advertise_retrieval_tool` is an
// optional flag resolved against its deprecated alias, `routing_policy` is parsed from text.
constexpr auto kSmartConfigFields = std::make_tuple(
    WISP_FIELD(SmartConfig, min_items_to_analyze, "5"),
    WISP_FIELD(SmartConfig, min_tokens_to_crush, "200"),
    WISP_FIELD(SmartConfig, variance_threshold, "2.0"),
    WISP_FIELD(SmartConfig, max_items_after_crush, "15"),
    WISP_FIELD(SmartConfig, preserve_change_points, "True"),
    WISP_FIELD(SmartConfig, dedup_identical_items, "True"),
    WISP_FIELD(SmartConfig, first_fraction, "0.3"), WISP_FIELD(SmartConfig, last_fraction, "0.15"),
    WISP_FIELD(SmartConfig, relevance_threshold, "0.3"),
    WISP_FIELD(SmartConfig, lossless_min_savings_ratio, "0.30"),
    WISP_FIELD(SmartConfig, advertise_retrieval_tool, "None"),
    WISP_FIELD(SmartConfig, routing_policy, "\"min-tokens\""),
    WISP_FIELD(SmartConfig, lossless_only, "False"));

// Thirteen: the table's entry count. The indices below address those entries and the slots bound
// from kParamNames.
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kSmartConfigFields)>;
// Index of advertise_retrieval_tool in kSmartConfigFields. This index and the next two must follow
// the table's order, or convert_fields would convert the wrong members.
constexpr std::size_t kAdvertise = 10;
constexpr std::size_t kRouting = 11;
// Index of lossless_only, the last table entry, so convert_fields<kLosslessOnly, kFieldCount>
// converts exactly one field.
constexpr std::size_t kLosslessOnly = 12;
// Equal to kFieldCount, so the alias takes the one slot after the table's fields.
constexpr std::size_t kAlias = 13;  // enable_ccr_marker, a constructor keyword only
constexpr const char* kAliasName = "enable_ccr_marker";

// Fourteen names: the thirteen table names in order, then enable_ccr_marker. The alias is a
// parameter but not a record field, so it gets no getter and appears in no representation.
constexpr std::array<std::string_view, kFieldCount + 1> kParamNames = [] {
  std::array<std::string_view, kFieldCount + 1> names{};
  auto fields = field_names(kSmartConfigFields);
  for (std::size_t i = 0; i < kFieldCount; ++i) names[i] = fields[i];
  names[kAlias] = kAliasName;
  return names;
}();

// Takes the generated "SmartCrusherConfig(..., lossless_only=False)" and replaces its ")" with ",
// enable_ccr_marker=None)", so the documented keyword order matches kParamNames.
std::string smart_config_signature() {
  std::string fields = text_signature("SmartCrusherConfig", kSmartConfigFields);
  fields.pop_back();  // the closing parenthesis; the alias follows the fields
  return fields + ", " + kAliasName + "=None)";
}

// Binds all fourteen names at once, then converts in three runs around the two fields that are not
// converted by member type.
PyObject* smart_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    Signature sig{"SmartCrusherConfig", "__new__", kParamNames, 0};
    PyObject* slots[kParamNames.size()];
    if (!bind(sig, args, kwargs, slots)) return nullptr;

    // Value-initialised, so every field not passed keeps its member default. advertise and alias
    // stay empty unless their conversion sets them, which lets the code below tell "not given"
    // apart from an explicit True or False.
    SmartConfig config{};
    std::optional<bool> advertise;
    // Kept when no routing_policy is passed, matching the "min-tokens" shown in the signature.
    std::string_view routing = "min-tokens";
    std::optional<bool> alias;
    // The conversions run in kParamNames order, so the error raised names the first bad parameter
    // in keyword order. advertise_retrieval_tool goes into a local optional and routing_policy
    // into text, instead of straight into config.
    if (!convert_fields<0, kAdvertise>(kSmartConfigFields, slots, &config) ||
        !convert_arg(slots[kAdvertise], kParamNames[kAdvertise], &advertise) ||
        !convert_arg(slots[kRouting], kParamNames[kRouting], &routing) ||
        !convert_fields<kLosslessOnly, kFieldCount>(kSmartConfigFields, slots, &config) ||
        !convert_arg(slots[kAlias], kParamNames[kAlias], &alias)) {
      return nullptr;
    }

    // Both given is refused even when the two values agree.
    if (advertise && alias) {
      PyErr_SetString(PyExc_ValueError,
                      "pass only one of advertise_retrieval_tool or its deprecated alias "
                      "enable_ccr_marker, not both");
      return nullptr;
    }
    // PyErr_WarnEx returns a negative value when the warning is turned into an exception, for
    // example by a warnings filter set to "error"; returning nullptr then propagates that
    // exception. Stack level 1 points the warning at the caller.
    if (alias) {
      if (PyErr_WarnEx(PyExc_DeprecationWarning,
                       "enable_ccr_marker is deprecated, use advertise_retrieval_tool; removed "
                       "in the next minor release",
                       1) < 0) {
        return nullptr;
      }
      advertise = alias;
    }
    // Resolves the flag. Only enable_ccr_marker=False gives False after a warning; neither keyword
    // gives True.
    config.advertise_retrieval_tool = advertise.value_or(true);

    // Checked only after the alias rules, so a call that both passes both flags and names an
    // unknown policy reports the flag conflict. An unknown name, e.g. "fastest", raises ValueError
    // with the text quoted.
    std::optional<RoutingPolicy> policy = parse_routing_policy(routing);
    if (!policy) {
      return raise_value_error("unknown routing_policy " + quoted_text(routing) +
                               "; expected one of: \"min-tokens\", \"lossless-first\"");
    }
    config.routing_policy = *policy;
    return new_box(type, std::move(config));
  });
}

// Holds shared access to the box's readers while reading the record. Only four of the thirteen
// fields appear in the representation.
PyObject* smart_config_repr(PyObject* self) {
  return boundary([&]() -> PyObject* {
    Box<SmartConfig>* box = box_of<SmartConfig>(self);
    SharedAccess access(box->readers);
    const SmartConfig& c = box->value;
    return to_py(
        "SmartCrusherConfig(min_items_to_analyze=" + std::to_string(c.min_items_to_analyze) +
        ", min_tokens_to_crush=" + std::to_string(c.min_tokens_to_crush) +
        ", max_items_after_crush=" + std::to_string(c.max_items_after_crush) +
        ", relevance_threshold=" + float_text(c.relevance_threshold) + ")");
  });
}

PyType_Spec* describe_smart_config() {
  // Static because the type keeps a pointer to this array through getters.data(), so the array
  // must outlive every call. It holds a getter for each of the thirteen table fields plus the
  // terminator, and none for the alias.
  static auto getters = field_getters<SmartConfig>(kSmartConfigFields);
  return class_spec<SmartConfig>({
      .qualified_name = "wisp_ctx._core.SmartCrusherConfig",
      .doc = signature_doc(
          smart_config_signature(),
          "Settings of the smart crusher.\n\n"
          "The defaults equal those of the package's SmartCrusherConfig, and every field of "
          "that record is accepted as a keyword of the same name and type; "
          "relevance_threshold and advertise_retrieval_tool are passed in addition. "
          "enable_ccr_marker is a deprecated alias of advertise_retrieval_tool: it issues a "
          "DeprecationWarning, and passing both is a ValueError. Any other keyword is a "
          "TypeError, including the retired settings enabled, uniqueness_threshold, "
          "similarity_threshold and include_summaries."),
      .new_fn = smart_config_new,
      .repr = smart_config_repr,
      .getset = getters.data(),
  });
}

// `original` is read from the argument itself, which the result holds (see input_text.h).
using SmartResult = WithInput<crusher::CrushResult>;
using SmartEngine = wisp::SmartCrusher;

// The Python-side value of one recovery reference: the fields that do not apply to a row
// drop are absent.
struct PyDroppedRef {
  // Points at string literals, so the view stays valid for the object's whole life.
  std::string_view kind_tag;  // "row_drop" or "opaque", static text
  std::string hash;
  // Empty for a row drop; the getters document None in that case.
  std::optional<std::string> opaque_kind;
  std::optional<uint64_t> byte_size;
};

// Copies each reference into a value the Python object owns outright. Row drops keep only the
// hash; opaque substitutions also keep their kind and byte size.
std::vector<PyDroppedRef> to_py_dropped_refs(const std::vector<compaction::DroppedRef>& refs) {
  std::vector<PyDroppedRef> out;
  out.reserve(refs.size());
  for (const compaction::DroppedRef& r : refs) {
    if (r.kind == compaction::DroppedRef::Kind::kRowDrop) {
      out.push_back({"row_drop", r.hash, std::nullopt, std::nullopt});
    } else {
      out.push_back({"opaque", r.hash, r.opaque_kind, r.byte_size});
    }
  }
  return out;
}

// A new list of new DroppedRef objects, in order.
PyObject* dropped_refs_to_list(std::vector<PyDroppedRef> refs) {
  // The list starts with empty slots. If a wrap fails part way through, Py_DECREF on the list
  // releases the items already stored, since the list owns them, and the error from wrap
  // propagates.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(refs.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    PyObject* item = wrap(g_dropped_ref_type, std::move(refs[i]));
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list;
}

// Used by the dropped_refs getter and by the typed crush and compaction methods, so every path
// builds DroppedRef objects the same way.
PyObject* new_dropped_ref_list(const std::vector<compaction::DroppedRef>& refs) {
  return dropped_refs_to_list(to_py_dropped_refs(refs));
}

// The shape follows kind_tag. A row drop shows only its hash. An opaque reference shows
// opaque_kind quoted, and shows None for either optional part that is empty.
PyObject* dropped_ref_repr(PyObject* self) {
  return boundary([&]() -> PyObject* {
    Box<PyDroppedRef>* box = box_of<PyDroppedRef>(self);
    SharedAccess access(box->readers);
    const PyDroppedRef& r = box->value;
    if (r.kind_tag == "row_drop") {
      return to_py("DroppedRef(kind_tag='row_drop', hash='" + r.hash + "')");
    }
    return to_py("DroppedRef(kind_tag='opaque', hash='" + r.hash + "', opaque_kind=" +
                 (r.opaque_kind ? "'" + *r.opaque_kind + "'" : std::string("None")) +
                 ", byte_size=" + (r.byte_size ? std::to_string(*r.byte_size) : "None") + ")");
  });
}

// All four attributes are read-only (no setter), and each reads the PyDroppedRef held in the box.
PyGetSetDef kDroppedRefGetters[] = {
    {"kind_tag", &attribute_getter<PyDroppedRef, &PyDroppedRef::kind_tag>, nullptr, nullptr,
     nullptr},
    {"hash", &attribute_getter<PyDroppedRef, &PyDroppedRef::hash>, nullptr, nullptr, nullptr},
    {"opaque_kind", &attribute_getter<PyDroppedRef, &PyDroppedRef::opaque_kind>, nullptr, nullptr,
     nullptr},
    {"byte_size", &attribute_getter<PyDroppedRef, &PyDroppedRef::byte_size>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Not constructible: DroppedRef objects are made only by dropped_refs_to_list.
PyType_Spec* describe_dropped_ref() {
  return class_spec<PyDroppedRef>({
      .qualified_name = "wisp_ctx._core.DroppedRef",
      .doc = "One typed recovery reference per reduction a crush or a document compaction "
             "shipped: a row drop (kind_tag \"row_drop\": the CCR key of the whole original "
             "array) or an opaque substitution (kind_tag \"opaque\": the key, the opaque kind "
             "and the exact byte size of the original). Fields that do not apply to a variant "
             "are None. Attributes: kind_tag, hash, opaque_kind, byte_size.",
      .constructible = false,
      .repr = dropped_ref_repr,
      .getset = kDroppedRefGetters,
  });
}

// Derived from dropped_refs on each read rather than stored, so it cannot drift from dropped_refs.
PyObject* crush_result_ccr_hashes(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    Box<SmartResult>* box = box_of<SmartResult>(self);
    SharedAccess access(box->readers);
    return to_py(crusher::ccr_hashes(box->value.dropped_refs));
  });
}

// Rebuilt on every read, so two reads give distinct lists of distinct objects.
PyObject* crush_result_dropped_refs(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    Box<SmartResult>* box = box_of<SmartResult>(self);
    SharedAccess access(box->readers);
    return new_dropped_ref_list(box->value.dropped_refs);
  });
}

// The compressed text is shown by its length only, e.g. "<120 chars>", and dropped_refs by its
// count, which keeps the representation short for large results.
PyObject* crush_result_repr(PyObject* self) {
  return boundary([&]() -> PyObject* {
    Box<SmartResult>* box = box_of<SmartResult>(self);
    SharedAccess access(box->readers);
    const SmartResult& r = box->value;
    return to_py("CrushResult(compressed=<" + std::to_string(r.compressed.size()) +
                 " chars>, was_modified=" + std::string(bool_text(r.was_modified)) +
                 ", strategy=" + quoted_text(r.strategy) +
                 ", dropped_refs=" + std::to_string(r.dropped_refs.size()) + ")");
  });
}

// "original" reads the `input` member WithInput adds. The two computed attributes have their own
// getters, and the all-null entry ends the table.
PyGetSetDef kCrushResultGetters[] = {
    {"compressed", &attribute_getter<SmartResult, &SmartResult::compressed>, nullptr, nullptr,
     nullptr},
    {"original", &attribute_getter<SmartResult, &SmartResult::input>, nullptr, nullptr, nullptr},
    {"was_modified", &attribute_getter<SmartResult, &SmartResult::was_modified>, nullptr, nullptr,
     nullptr},
    {"strategy", &attribute_getter<SmartResult, &SmartResult::strategy>, nullptr, nullptr, nullptr},
    {"ccr_hashes", crush_result_ccr_hashes, nullptr,
     "A new list on every read: the CCR key of every row drop, gathered from every sub-array "
     "the recursive crush touched, in emission order (duplicates kept).",
     nullptr},
    {"dropped_refs", crush_result_dropped_refs, nullptr,
     "A new list of new DroppedRef objects on every read: row drops and opaque substitutions "
     "in emission order, so callers need not parse markers.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Spec* describe_crush_result() {
  return class_spec<SmartResult>({
      .qualified_name = "wisp_ctx._core.CrushResult",
      .doc = "Read-only mirror of the package's crush result, from whose attributes the "
             "package builds its own record.",
      .constructible = false,
      .repr = crush_result_repr,
      .getset = kCrushResultGetters,
  });
}

// The one parameter of without_compaction.
constexpr std::string_view kConfigParam[] = {"config"};

// Converts the config argument against the SmartCrusherConfig class; with_compaction and
// without_compaction share this step.
bool convert_smart_config(PyObject* slot, SmartCrusherConfig* config) {
  return convert_config(slot, "config", g_smart_crusher_config_type, config);
}

// The plain constructor builds the default engine from the converted config. The two static
// methods below are the other ways to get a SmartCrusher.
PyObject* smart_crusher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return new_from_config<SmartCrusherConfig>(
      type, args, kwargs, "SmartCrusher", g_smart_crusher_config_type,
      [](const SmartCrusherConfig& c) { return build_default_engine(c); });
}

// Boxes an engine built by one of the static factories as a SmartCrusher object.
PyObject* new_smart_crusher(SmartEngine engine) {
  return wrap(g_smart_crusher_type, std::move(engine));
}

// Registered with METH_STATIC, so the first argument carries no instance and is ignored.
PyObject* without_compaction_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    const Signature sig{"SmartCrusher", "without_compaction", kConfigParam, 0};
    PyObject* slots[1];
    if (!bind(sig, args, nargs, kwnames, slots)) return nullptr;
    SmartCrusherConfig config{};
    if (!convert_smart_config(slots[0], &config)) return nullptr;
    return new_smart_crusher(build_without_compaction(config));
  });
}

PyObject* with_compaction_format_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr std::string_view kNames[] = {"config", "format_name"};
    const Signature sig{"SmartCrusher", "with_compaction_format", kNames, 0};
    PyObject* slots[2];
    if (!bind(sig, args, nargs, kwnames, slots)) return nullptr;
    SmartCrusherConfig config{};
    // Used when format_name is not passed, matching the docstring's default.
    std::string_view format_name = "csv-schema";
    if (!convert_smart_config(slots[0], &config) ||
        !convert_arg(slots[1], "format_name", &format_name)) {
      return nullptr;
    }
    // An empty result means the name is unknown. That raises ValueError with the accepted names
    // listed, instead of falling back to a default format.
    std::optional<SmartEngine> engine = build_with_compaction_format(config, format_name);
    if (!engine) {
      return raise_value_error("unknown compaction format " + quoted_text(format_name) +
                               "; expected one of: csv-schema, json, markdown-kv");
    }
    return new_smart_crusher(std::move(*engine));
  });
}

// Shared by crush and smart_crush_content_typed, so both take the same parameters.
constexpr std::string_view kCrushParams[] = {"content", "query", "bias"};

// Binds and converts (content, query, bias) of a crush method; `content_arg`, when given,
// receives the bound content object (borrowed).
bool crush_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::string_view* content, std::string_view* query, double* bias,
                PyObject** content_arg = nullptr) {
  const Signature sig{"SmartCrusher", method, kCrushParams, 1};
  PyObject* slots[3];
  if (!bind(sig, args, nargs, kwnames, slots)) return false;
  // Hands back the bound content object itself so crush can keep it with the result. The views
  // written by convert_arg point into that object's text.
  if (content_arg != nullptr) *content_arg = slots[0];
  return convert_arg(slots[0], "content", content) && convert_arg(slots[1], "query", query) &&
         convert_arg(slots[2], "bias", bias);
}

PyObject* crush_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    Box<SmartEngine>* box = box_of<SmartEngine>(self);
    // Shared access is taken before binding and held through the whole call, including the part
    // run with the interpreter lock released.
    SharedAccess access(box->readers);
    std::string_view content, query;
    double bias = 1.0;
    PyObject* content_arg = nullptr;
    if (!crush_args("crush", args, nargs, kwnames, &content, &query, &bias, &content_arg)) {
      return nullptr;
    }
    // The crush runs with the interpreter lock released, over views into the argument strings. An
    // empty result means a Python error is already set, and returning nullptr propagates it.
    auto result = call_released_in_place(
        [&](std::string_view c, std::string_view q) {
          return crusher::crush_without_input_copy(box->value, c, q, bias);
        },
        content, query);
    if (!result) return nullptr;
    // The result keeps content_arg and the view, so CrushResult.original returns the argument
    // object itself, matching the "without input copy" crush.
    return wrap_with_input(g_crush_result_type, std::move(*result), content_arg, content);
  });
}

PyObject* smart_crush_content_typed_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    Box<SmartEngine>* box = box_of<SmartEngine>(self);
    SharedAccess access(box->readers);
    std::string_view content, query;
    double bias = 1.0;
    if (!crush_args("smart_crush_content_typed", args, nargs, kwnames, &content, &query, &bias)) {
      return nullptr;
    }
    auto result = call_released_in_place(
        [&](std::string_view c, std::string_view q) {
          return crusher::smart_crush_content(box->value, c, q, bias);
        },
        content, query);
    if (!result) return nullptr;
    // Unlike crush, returns a plain tuple, so no input is kept and no CrushResult is made.
    return tuple_of({to_py(result->compressed), to_py(result->was_modified),
                     to_py(result->strategy), new_dropped_ref_list(result->dropped_refs)});
  });
}

PyObject* crush_array_json_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    Box<SmartEngine>* box = box_of<SmartEngine>(self);
    SharedAccess access(box->readers);
    static constexpr std::string_view kNames[] = {"items_json", "query", "bias"};
    const Signature sig{"SmartCrusher", "crush_array_json", kNames, 1};
    PyObject* slots[3];
    if (!bind(sig, args, nargs, kwnames, slots)) return nullptr;
    std::string_view items_json, query;
    double bias = 1.0;
    if (!convert_arg(slots[0], "items_json", &items_json) ||
        !convert_arg(slots[1], "query", &query) || !convert_arg(slots[2], "bias", &bias)) {
      return nullptr;
    }
    auto outcome = call_released_in_place(
        [&](std::string_view text, std::string_view q) {
          return crush_array_json(box->value, text, q, bias);
        },
        items_json, query);
    if (!outcome) return nullptr;
    // Text that is not JSON, or not an array, comes back as a refusal, which becomes ValueError
    // carrying the engine's message.
    if (const JsonRefusal* refusal = std::get_if<JsonRefusal>(&*outcome)) {
      return raise_value_error(refusal->message);
    }
    const ArrayJsonCrush& r = std::get<ArrayJsonCrush>(*outcome);
    // Each dict key mirrors one field of the array crush result; "items" holds the kept rows.
    return dict_of({
        {"items", to_py(r.items)},
        {"ccr_hash", to_py(r.result.ccr_hash)},
        {"dropped_summary", to_py(r.result.dropped_summary)},
        {"strategy_info", to_py(r.result.strategy_info)},
        {"compacted", to_py(r.result.compacted)},
        {"compaction_kind", to_py(r.result.compaction_kind)},
        {"dropped_refs", new_dropped_ref_list(r.result.dropped_refs)},
    });
  });
}

PyObject* compact_document_json_typed_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    Box<SmartEngine>* box = box_of<SmartEngine>(self);
    SharedAccess access(box->readers);
    static constexpr std::string_view kNames[] = {"doc_json"};
    const Signature sig{"SmartCrusher", "compact_document_json_typed", kNames, 1};
    PyObject* slots[1];
    if (!bind(sig, args, nargs, kwnames, slots)) return nullptr;
    std::string_view doc_json;
    if (!convert_arg(slots[0], "doc_json", &doc_json)) return nullptr;
    auto outcome = call_released_in_place(
        [&](std::string_view text) { return compact_document_json(box->value, text); }, doc_json);
    if (!outcome) return nullptr;
    // Same refusal handling as crush_array_json: a refusal becomes ValueError with its message.
    if (const JsonRefusal* refusal = std::get_if<JsonRefusal>(&*outcome)) {
      return raise_value_error(refusal->message);
    }
    const DocumentJsonCompaction& r = std::get<DocumentJsonCompaction>(*outcome);
    return tuple_of({to_py(r.text), new_dropped_ref_list(r.refs)});
  });
}

PyObject* ccr_get_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    Box<SmartEngine>* box = box_of<SmartEngine>(self);
    SharedAccess access(box->readers);
    static constexpr std::string_view kNames[] = {"hash"};
    const Signature sig{"SmartCrusher", "ccr_get", kNames, 1};
    PyObject* slots[1];
    if (!bind(sig, args, nargs, kwnames, slots)) return nullptr;
    std::string_view hash;
    if (!convert_arg(slots[0], "hash", &hash)) return nullptr;
    std::optional<std::string> payload;
    // A crusher without a store answers None for every hash, the same as a key that is absent or
    // expired.
    if (box->value.store) payload = box->value.store->get(hash);
    return to_py(payload);
  });
}

PyObject* ccr_len_fn(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    Box<SmartEngine>* box = box_of<SmartEngine>(self);
    SharedAccess access(box->readers);
    // A crusher without a store reports 0 entries.
    const uint64_t len = box->value.store ? box->value.store->len() : 0;
    return to_py(len);
  });
}

// The two factories carry METH_STATIC, so they are called on the class. ccr_len uses METH_NOARGS,
// whose two-argument function is cast to PyCFunction. The all-null entry ends the table.
PyMethodDef kSmartCrusherMethods[] = {
    {"without_compaction", fastcall(without_compaction_fn),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "without_compaction(config=None)\n--\n\n"
     "Build the crusher without the lossless-first stage, so crush runs the lossy path "
     "directly (still recording row-drop references and markers)."},
    {"with_compaction_format", fastcall(with_compaction_format_fn),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "with_compaction_format(config=None, format_name=\"csv-schema\")\n--\n\n"
     "Build the crusher with its lossless stage rendering through the named formatter: "
     "\"csv-schema\" (the default), \"json\" or \"markdown-kv\". Any other name raises "
     "ValueError rather than falling back."},
    {"crush", fastcall(crush_fn), METH_FASTCALL | METH_KEYWORDS,
     "crush($self, content, query=\"\", bias=1.0)\n--\n\n"
     "Crush JSON content and return a CrushResult. Mirrors the package's argument order and "
     "keyword names; the interpreter lock is released for the whole crush."},
    {"smart_crush_content_typed", fastcall(smart_crush_content_typed_fn),
     METH_FASTCALL | METH_KEYWORDS,
     "smart_crush_content_typed($self, content, query=\"\", bias=1.0)\n--\n\n"
     "The crush walk returned as a tuple (compressed, was_modified, strategy, dropped_refs): "
     "the same first three values as the untyped form plus every typed recovery reference "
     "the walk shipped, in emission order."},
    {"crush_array_json", fastcall(crush_array_json_fn), METH_FASTCALL | METH_KEYWORDS,
     "crush_array_json($self, items_json, query=\"\", bias=1.0)\n--\n\n"
     "Crush one JSON array and return a dict with the keys items (the kept rows as compact "
     "JSON text), ccr_hash, dropped_summary, strategy_info, compacted, compaction_kind and "
     "dropped_refs. Text that is not JSON, or not an array, raises ValueError; an internal "
     "failure raises RuntimeError."},
    {"compact_document_json_typed", fastcall(compact_document_json_typed_fn),
     METH_FASTCALL | METH_KEYWORDS,
     "compact_document_json_typed($self, doc_json)\n--\n\n"
     "The lossless document walker: returns (compacted JSON text, dropped_refs). Offloaded "
     "opaque payloads go into this crusher's store, so ccr_get resolves them."},
    {"ccr_get", fastcall(ccr_get_fn), METH_FASTCALL | METH_KEYWORDS,
     "ccr_get($self, hash)\n--\n\n"
     "The payload stored under a CCR key, or None when the store does not hold the key or "
     "the entry has expired."},
    {"ccr_len", reinterpret_cast<PyCFunction>(ccr_len_fn), METH_NOARGS,
     "ccr_len($self)\n--\n\n"
     "The number of live entries in this crusher's store (informational)."},
    {nullptr, nullptr, 0, nullptr},
};

// The constructor accepts only config; the other ways to build a crusher are the static methods in
// kSmartCrusherMethods.
PyType_Spec* describe_smart_crusher() {
  return class_spec<SmartEngine>({
      .qualified_name = "wisp_ctx._core.SmartCrusher",
      .doc = signature_doc("SmartCrusher(config=None)",
                           "The smart crusher for JSON content. The constructor takes only "
                           "config; the package handles its other constructor options itself. "
                           "Each crusher owns a CCR store of its own."),
      .new_fn = smart_crusher_new,
      .methods = kSmartCrusherMethods,
  });
}

}  // namespace

// convert_smart_config checks config arguments against the first cell. wrap and
// new_dropped_ref_list use the DroppedRef cell, crush boxes its results with the CrushResult cell,
// and the factories box engines with the last.
TypeCell g_smart_crusher_config_type{"SmartCrusherConfig", describe_smart_config};
TypeCell g_dropped_ref_type{"DroppedRef", describe_dropped_ref};
TypeCell g_crush_result_type{"CrushResult", describe_crush_result};
TypeCell g_smart_crusher_type{"SmartCrusher", describe_smart_crusher};

}  // namespace wisp::py
