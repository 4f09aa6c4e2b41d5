#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

class Value;
using Array = std::vector<Value>;
// Members in document order; keys may repeat only if the producer wrote them so.
using Object = std::vector<std::pair<std::string, Value>>;

// A dynamic JSON value as records carry it (a candle's raw "Data" array, say).
// Decoded documents yield Null, Bool, String, Float64 (every number), Array and
// Object; Int64 and Int exist for values built in code and are written as
// integers. Arrays and objects are immutable and shared, so copies are cheap.
class Value {
 public:
  enum class Kind { Null, Bool, String, Float64, Int64, Int, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(double d) : v_(d) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(i) {}  // the platform default integer, a kind of its own
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_float64() const { return kind() == Kind::Float64; }
  bool is_int64() const { return kind() == Kind::Int64; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // The held value when of that kind, else nullptr.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const double* if_float64() const { return std::get_if<double>(&v_); }
  const std::int64_t* if_int64() const { return std::get_if<std::int64_t>(&v_); }
  const int* if_int() const { return std::get_if<int>(&v_); }
  const Array* if_array() const;
  const Object* if_object() const;

  // Same kind and equal content (arrays and objects element by element, in
  // order); Int64 and Int of the same number are not equal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Alternative order matches Kind.
  std::variant<std::monostate, bool, std::string, double, std::int64_t, int,
               std::shared_ptr<const Array>, std::shared_ptr<const Object>>
      v_;
};

}  // namespace platform::json
