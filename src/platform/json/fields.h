#pragma once

#include <string_view>
#include <tuple>

namespace platform::json {

enum class FieldOptions : unsigned { None = 0, DoublyEncoded = 1 };

// The field's value travels as a JSON string holding the value's own JSON
// text: the text abc is written "\"abc\"" and must be read back in that form.
inline constexpr FieldOptions kDoublyEncoded = FieldOptions::DoublyEncoded;

// One entry of a record's field table: JSON key, member, options.
template <class R, class M>
struct FieldSpec {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  FieldOptions options;

  constexpr bool doubly_encoded() const { return options == FieldOptions::DoublyEncoded; }
};

template <class R, class M>
constexpr FieldSpec<R, M> Field(std::string_view key, M R::*member,
                                FieldOptions options = FieldOptions::None) {
  return {key, member, options};
}

// A record's table, declared once as
//   static constexpr auto kJsonFields = Fields(Field("_id", &Candle::Id), ...);
// drives both decoding and encoding; members not listed are neither read nor
// written, and keys are written in table order.
template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return {fields...};
}

// A record type is one with a field table.
template <class T>
concept Record = requires {
  T::kJsonFields;
};

}  // namespace platform::json
