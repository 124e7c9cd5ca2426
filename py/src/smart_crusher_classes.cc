// The SmartCrusher family of wisp_ctx._core: SmartCrusherConfig.
#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "classes.h"
#include "frame.h"
#include "pure/text_forms.h"
#include "record_class.h"
#include "transforms/smart_crusher/config.h"

namespace wisp::py {

template <>
struct AttributeValue<RoutingPolicy> {
  static PyObject* read(RoutingPolicy policy) {
    return to_py(policy == RoutingPolicy::kLosslessFirst ? "lossless-first" : "min-tokens");
  }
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

constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kSmartConfigFields)>;
constexpr std::size_t kAdvertise = 10;
constexpr std::size_t kRouting = 11;
constexpr std::size_t kLosslessOnly = 12;
constexpr std::size_t kAlias = 13;  // enable_ccr_marker, a constructor keyword only
constexpr const char* kAliasName = "enable_ccr_marker";

constexpr std::array<std::string_view, kFieldCount + 1> kParamNames = [] {
  std::array<std::string_view, kFieldCount + 1> names{};
  auto fields = field_names(kSmartConfigFields);
  for (std::size_t i = 0; i < kFieldCount; ++i) names[i] = fields[i];
  names[kAlias] = kAliasName;
  return names;
}();

std::string smart_config_signature() {
  std::string fields = text_signature("SmartCrusherConfig", kSmartConfigFields);
  fields.pop_back();  // the closing parenthesis; the alias follows the fields
  return fields + ", " + kAliasName + "=None)";
}

PyObject* smart_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    Signature sig{"SmartCrusherConfig", "__new__", kParamNames, 0};
    PyObject* slots[kParamNames.size()];
    if (!bind(sig, args, kwargs, slots)) return nullptr;

    SmartConfig config{};
    std::optional<bool> advertise;
    std::string_view routing = "min-tokens";
    std::optional<bool> alias;
    if (!convert_fields<0, kAdvertise>(kSmartConfigFields, slots, &config) ||
        !convert_arg(slots[kAdvertise], kParamNames[kAdvertise], &advertise) ||
        !convert_arg(slots[kRouting], kParamNames[kRouting], &routing) ||
        !convert_fields<kLosslessOnly, kFieldCount>(kSmartConfigFields, slots, &config) ||
        !convert_arg(slots[kAlias], kParamNames[kAlias], &alias)) {
      return nullptr;
    }

    if (advertise && alias) {
      PyErr_SetString(PyExc_ValueError,
                      "pass only one of advertise_retrieval_tool or its deprecated alias "
                      "enable_ccr_marker, not both");
      return nullptr;
    }
    if (alias) {
      if (PyErr_WarnEx(PyExc_DeprecationWarning,
                       "enable_ccr_marker is deprecated, use advertise_retrieval_tool; removed "
                       "in the next minor release",
                       1) < 0) {
        return nullptr;
      }
      advertise = alias;
    }
    config.advertise_retrieval_tool = advertise.value_or(true);

    if (routing == "min-tokens") {
      config.routing_policy = RoutingPolicy::kMinTokens;
    } else if (routing == "lossless-first") {
      config.routing_policy = RoutingPolicy::kLosslessFirst;
    } else {
      std::string message = "unknown routing_policy " + quoted_text(routing) +
                            "; expected one of: \"min-tokens\", \"lossless-first\"";
      PyObject* text = to_py(message);
      if (!text) return nullptr;
      PyErr_SetObject(PyExc_ValueError, text);
      Py_DECREF(text);
      return nullptr;
    }
    return new_box(type, std::move(config));
  });
}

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

}  // namespace

TypeCell g_smart_crusher_config_type{"SmartCrusherConfig", describe_smart_config};

}  // namespace wisp::py
