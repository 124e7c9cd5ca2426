// The JSON value of the system: null, bool, number, string, array or object.
//
// Objects keep their members in insertion order (keys unique: the reader keeps the first
// position of a repeated key with its last value). Numbers keep their exact decimal source
// text, so numbers and key order survive reading and writing unchanged. Strings are valid
// UTF-8. Short texts live inline (small-string storage), so most scalars cost no heap
// allocation. Values are plain data: safe to read from many threads, not to mutate.
#ifndef WISP_UTIL_JSON_VALUE_H_
#define WISP_UTIL_JSON_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wisp::json {

enum class Kind : uint8_t { kNull = 0, kBool, kNumber, kString, kArray, kObject };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// A number's exact source text, kept apart from strings by type.
struct NumberText {
  std::string text;
};

class Value {
 public:
  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  // `text` must be a valid JSON number text (the reader checks; builders pass canonical text).
  static Value number(std::string text) {
    return Value(Storage(std::in_place_index<2>, NumberText{std::move(text)}));
  }
  static Value string(std::string text) {
    return Value(Storage(std::in_place_index<3>, std::move(text)));
  }
  static Value array(Array items = {}) {
    return Value(Storage(std::in_place_index<4>, std::move(items)));
  }
  static Value object(Object members = {}) {
    return Value(Storage(std::in_place_index<5>, std::move(members)));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors: the caller checks kind() first.
  bool as_bool() const { return std::get<1>(v_); }
  const std::string& number_text() const { return std::get<2>(v_).text; }
  const std::string& as_string() const { return std::get<3>(v_); }
  const Array& as_array() const { return std::get<4>(v_); }
  Array& as_array() { return std::get<4>(v_); }
  const Object& as_object() const { return std::get<5>(v_); }
  Object& as_object() { return std::get<5>(v_); }

  // The member named `key` of an object, or nullptr (also for non-objects). Linear scan:
  // objects of the system are small; callers with many lookups build an index.
  const Value* find(std::string_view key) const;

  // Deep equality of the system: numbers by their stored text (1 and 1.0 differ), strings
  // byte for byte, arrays element by element, objects with the same keys and equal values in
  // any order. Recursion is bounded by the depth of the values (the reader caps it).
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<std::monostate, bool, NumberText, std::string, Array, Object>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

struct Member {
  std::string key;
  Value value;
};

}  // namespace wisp::json

#endif  // WISP_UTIL_JSON_VALUE_H_
