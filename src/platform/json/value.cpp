/*
 * Holds the parts of Value that need its complete type, because arrays and objects contain Values
 * and sit behind shared pointers.
 */
#include "platform/json/value.h"

namespace platform::json {

Value::Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
Value::Value(Object o) : v_(std::make_shared<const Object>(std::move(o))) {}

const Array* Value::if_array() const {
  auto* p = std::get_if<std::shared_ptr<const Array>>(&v_);
  return p ? p->get() : nullptr;
}

const Object* Value::if_object() const {
  auto* p = std::get_if<std::shared_ptr<const Object>>(&v_);
  return p ? p->get() : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Array:
      return *a.if_array() == *b.if_array();
    case Value::Kind::Object:
      return *a.if_object() == *b.if_object();
    default:
      // Arrays and objects must not get here: the variant would compare their pointers, not their
      // content. A NaN is unequal even to itself.
      return a.v_ == b.v_;
  }
}

}  // namespace platform::json
