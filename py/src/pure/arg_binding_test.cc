/*
 * Checks plan_binding, full_name and the message helpers against exact expected texts. A few fixed
 * signatures stand in for real callables, and a local `bind` wrapper turns vectors into the spans
 * that plan_binding takes. The error table covers each kind of binding failure and the order in
 * which they are found. The slots test checks where keywords land on success.
 */
#include "pure/arg_binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wisp::py {
namespace {

// Three parameters with one required, giving the "takes from 1 to 3" form.
constexpr std::string_view kCrushParams[] = {"content", "query", "bias"};
constexpr Signature kCrush{"SmartCrusher", "crush", kCrushParams, 1};
constexpr std::string_view kGetParams[] = {"hash"};
constexpr Signature kGet{"SmartCrusher", "ccr_get", kGetParams, 1};
// Four parameters with three required, which exercises the serial-comma list of missing names.
constexpr std::string_view kThreeParams[] = {"a", "b", "c", "d"};
constexpr Signature kThree{"", "f", kThreeParams, 3};
constexpr std::string_view kTwoParams[] = {"a", "b"};
constexpr Signature kTwo{"", "g", kTwoParams, 2};
constexpr std::string_view kScoreParams[] = {"line", "context"};
constexpr Signature kScore{"", "score_line", kScoreParams, 1};
constexpr std::string_view kConfigParams[] = {"min_items_to_analyze"};
// No required parameters, so binding with no arguments succeeds.
constexpr Signature kConfig{"SmartCrusherConfig", "__new__", kConfigParams, 0};

std::optional<std::string> bind(const Signature& sig, std::size_t positional,
                                std::vector<std::string_view> keywords,
                                std::vector<std::size_t>* slots = nullptr) {
  // Slots start at 99, a value no parameter index here reaches, so a keyword left unassigned would
  // show in the comparison.
  std::vector<std::size_t> local(keywords.size(), 99);
  auto error = plan_binding(sig, positional, keywords, local);
  if (slots) *slots = local;
  return error;
}

TEST(ArgBindingTest, FullNames) {
  EXPECT_EQ(full_name(kCrush), "SmartCrusher.crush()");
  EXPECT_EQ(full_name(kConfig), "SmartCrusherConfig.__new__()");
  EXPECT_EQ(full_name(kScore), "score_line()");
}

TEST(ArgBindingTest, ErrorMessages) {
  struct Case {
    const Signature* sig;
    std::size_t positional;
    std::vector<std::string_view> keywords;
    const char* message;
  } cases[] = {
      {&kCrush, 0, {}, "SmartCrusher.crush() missing 1 required positional argument: 'content'"},
      {&kCrush,
       4,
       {},
       "SmartCrusher.crush() takes from 1 to 3 positional arguments but 4 were given"},
      {&kGet, 2, {}, "SmartCrusher.ccr_get() takes 1 positional arguments but 2 were given"},
      {&kConfig,
       2,
       {},
       "SmartCrusherConfig.__new__() takes from 0 to 1 positional arguments "
       "but 2 were given"},
      {&kTwo, 1, {"a"}, "g() got multiple values for argument 'a'"},
      {&kConfig,
       0,
       {"enabled"},
       "SmartCrusherConfig.__new__() got an unexpected keyword argument 'enabled'"},
      {&kCrush, 1, {"content"}, "SmartCrusher.crush() got multiple values for argument 'content'"},
      {&kCrush,
       0,
       {"bias", "bias"},
       "SmartCrusher.crush() got multiple values for argument 'bias'"},
      // Keywords are matched byte for byte and reported in the order given.
      {&kCrush,
       0,
       {"Content", "nope"},
       "SmartCrusher.crush() got an unexpected keyword argument 'Content'"},
      // An unexpected keyword is found before a missing argument.
      {&kCrush, 0, {"query", "x"}, "SmartCrusher.crush() got an unexpected keyword argument 'x'"},
      {&kTwo, 0, {}, "g() missing 2 required positional arguments: 'a' and 'b'"},
      {&kThree, 0, {}, "f() missing 3 required positional arguments: 'a', 'b', and 'c'"},
      {&kThree, 0, {"b"}, "f() missing 2 required positional arguments: 'a' and 'c'"},
      {&kThree, 5, {}, "f() takes from 3 to 4 positional arguments but 5 were given"},
      {&kTwo, 3, {"zzz"}, "g() takes 2 positional arguments but 3 were given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto error = bind(*c.sig, c.positional, c.keywords);
    ASSERT_TRUE(error.has_value()) << c.message;
    EXPECT_EQ(*error, c.message);
  }
}

TEST(ArgBindingTest, SlotsOfKeywords) {
  std::vector<std::size_t> slots;
  // With one positional filling 'content', 'bias' maps to index 2 and 'query' to 1, in the order
  // the keywords were given.
  EXPECT_FALSE(bind(kCrush, 1, {"bias", "query"}, &slots).has_value());
  EXPECT_EQ(slots, (std::vector<std::size_t>{2, 1}));
  EXPECT_FALSE(bind(kCrush, 0, {"content"}, &slots).has_value());
  EXPECT_EQ(slots, (std::vector<std::size_t>{0}));
  EXPECT_FALSE(bind(kConfig, 0, {}).has_value());
  // Four positionals fill every parameter of kThree, which is the upper bound and still binds.
  EXPECT_FALSE(bind(kThree, 4, {}).has_value());
}

TEST(ArgBindingTest, NotInstanceAndNote) {
  EXPECT_EQ(not_instance_message("int", "str", false), "'int' object is not an instance of 'str'");
  EXPECT_EQ(not_instance_message("NoneType", "str", true), "'None' is not an instance of 'str'");
  EXPECT_EQ(not_instance_message("set", "Sequence", false),
            "'set' object is not an instance of 'Sequence'");
  EXPECT_EQ(processing_note("bias"), "while processing 'bias'");
}

}  // namespace
}  // namespace wisp::py
