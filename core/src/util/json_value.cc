#include "util/json_value.h"

#include <algorithm>
#include <ostream>

namespace wisp::json {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "null";
}

std::ostream& operator<<(std::ostream& os, const Key& key) { return os << key.view(); }

void Value::replace_container(Value&& other) noexcept {
  Value keep(std::move(other));  // other may live inside *this
  destroy();
  construct_from(std::move(keep));
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace {

bool objects_equal(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  // Same order is the common case (rows of one table): compare pairwise first.
  size_t i = 0;
  while (i < a.size() && a[i].key == b[i].key) {
    if (!(a[i].value == b[i].value)) return false;
    ++i;
  }
  if (i == a.size()) return true;
  // Keys are unique within an object, so equal key sets of equal size match one to one.
  std::vector<const Member*> sa, sb;
  sa.reserve(a.size() - i);
  sb.reserve(b.size() - i);
  for (size_t j = i; j < a.size(); ++j) {
    sa.push_back(&a[j]);
    sb.push_back(&b[j]);
  }
  auto by_key = [](const Member* x, const Member* y) { return x->key < y->key; };
  std::sort(sa.begin(), sa.end(), by_key);
  std::sort(sb.begin(), sb.end(), by_key);
  for (size_t j = 0; j < sa.size(); ++j) {
    if (sa[j]->key != sb[j]->key || !(sa[j]->value == sb[j]->value)) return false;
  }
  return true;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Kind::kNumber:
      return a.number_text() == b.number_text();
    case Kind::kString:
      return a.as_string() == b.as_string();
    case Kind::kArray: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case Kind::kObject:
      return objects_equal(a.as_object(), b.as_object());
  }
  return false;
}

}  // namespace wisp::json
