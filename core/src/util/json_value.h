// The JSON value of the system: null, bool, number, string, array or object.
//
// Objects keep their members in insertion order (keys unique: the reader keeps the first
// position of a repeated key with its last value). Numbers keep their exact decimal source
// text, so numbers and key order survive reading and writing unchanged. Strings are valid
// UTF-8. A value is a 40-byte tagged union; number and string texts are std::strings whose
// short forms live inline, so most scalars cost no heap allocation. Values are plain data:
// safe to read from many threads, not to mutate.
#ifndef WISP_UTIL_JSON_VALUE_H_
#define WISP_UTIL_JSON_VALUE_H_

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wisp::json {

enum class Kind : uint8_t { kNull = 0, kBool, kNumber, kString, kArray, kObject };

class Value;
struct Member;
namespace internal {
struct ValueAccess;  // the reader's hook for building texts in place
}
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() noexcept : kind_(Kind::kNull) {}  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= Kind::kNumber) destroy();
  }

  static Value null() { return Value(); }
  static Value boolean(bool b) {
    Value v;
    v.kind_ = Kind::kBool;
    v.b_ = b;
    return v;
  }
  // `text` must be a valid JSON number text (the reader checks; builders pass canonical text).
  static Value number(std::string text) { return Value(Kind::kNumber, std::move(text)); }
  static Value string(std::string text) { return Value(Kind::kString, std::move(text)); }
  static Value array(Array items = {});
  static Value object(Object members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Accessors: the caller checks kind() first.
  bool as_bool() const { return b_; }
  const std::string& number_text() const { return s_; }
  const std::string& as_string() const { return s_; }
  const Array& as_array() const { return a_; }
  Array& as_array() { return a_; }
  const Object& as_object() const { return o_; }
  Object& as_object() { return o_; }

  // The member named `key` of an object, or nullptr (also for non-objects). Linear scan:
  // objects of the system are small; callers with many lookups build an index.
  const Value* find(std::string_view key) const;

  // Deep equality of the system: numbers by their stored text (1 and 1.0 differ), strings
  // byte for byte, arrays element by element, objects with the same keys and equal values in
  // any order. Recursion is bounded by the depth of the values (the reader caps it).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct internal::ValueAccess;
  Value(Kind kind, std::string&& text) : kind_(kind) { new (&s_) std::string(std::move(text)); }
  void destroy() noexcept;
  void construct_from(Value&& other) noexcept;
  void construct_from(const Value& other);

  // A tagged union rather than std::variant: building and walking 100k-row arrays is hot, and
  // numbers and strings share one text slot.
  union {
    bool b_;
    std::string s_;  // number text or string
    Array a_;
    Object o_;
  };
  Kind kind_;
};

struct Member {
  std::string key;
  Value value;
};

// Construction, assignment and destruction need Member complete (Object = std::vector<Member>).

inline void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::kNumber:
    case Kind::kString:
      s_.~basic_string();
      break;
    case Kind::kArray:
      a_.~Array();
      break;
    case Kind::kObject:
      o_.~Object();
      break;
    default:
      break;
  }
}

inline void Value::construct_from(Value&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      b_ = other.b_;
      break;
    case Kind::kNumber:
    case Kind::kString:
      new (&s_) std::string(std::move(other.s_));
      break;
    case Kind::kArray:
      new (&a_) Array(std::move(other.a_));
      break;
    case Kind::kObject:
      new (&o_) Object(std::move(other.o_));
      break;
  }
}

inline void Value::construct_from(const Value& other) {
  switch (other.kind_) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      b_ = other.b_;
      break;
    case Kind::kNumber:
    case Kind::kString:
      new (&s_) std::string(other.s_);
      break;
    case Kind::kArray:
      new (&a_) Array(other.a_);
      break;
    case Kind::kObject:
      new (&o_) Object(other.o_);
      break;
  }
  kind_ = other.kind_;
}

inline Value::Value(const Value& other) : kind_(Kind::kNull) { construct_from(other); }
inline Value::Value(Value&& other) noexcept { construct_from(std::move(other)); }

inline Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (kind_ == Kind::kArray || kind_ == Kind::kObject) {
    Value keep(std::move(other));  // other may live inside *this
    destroy();
    construct_from(std::move(keep));
  } else {
    if (kind_ >= Kind::kNumber) destroy();
    construct_from(std::move(other));
  }
  return *this;
}

inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // other may live inside *this
    *this = std::move(copy);
  }
  return *this;
}

inline Value Value::array(Array items) {
  Value v;
  new (&v.a_) Array(std::move(items));
  v.kind_ = Kind::kArray;
  return v;
}

inline Value Value::object(Object members) {
  Value v;
  new (&v.o_) Object(std::move(members));
  v.kind_ = Kind::kObject;
  return v;
}

}  // namespace wisp::json

#endif  // WISP_UTIL_JSON_VALUE_H_
