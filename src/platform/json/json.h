#pragma once

#include <boost/json/value.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json/fields.h"
#include "platform/json/plain_document.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"

// Reading and writing records through their field tables (fields.h).
//
// Member types: std::string, double, std::int64_t, int, bool,
// platform::time::ZonedTime (RFC 3339 text), Value, std::vector<T>,
// std::map<std::string, T> (a JSON object, members in ascending byte order of
// the keys), std::optional<T> and std::shared_ptr<T> (empty <-> JSON null), and
// nested records with their own kJsonFields.
//
// Decoding: a key matches its field exactly, else ASCII-case-insensitively
// (an exact match wins); unknown keys are ignored and missing keys leave their
// field as it was. A JSON null empties an optional, shared_ptr or Value and
// leaves any other field as it was. A value of the wrong JSON type leaves its
// field as it was while the other fields still decode, and the first such
// problem is returned as the error. Integer fields take integral numbers in
// range only (3.0 is taken, 2.5 or 1e30 into an int64 is an error); double
// fields take any number. Inside a Value every number reads as Float64. Text
// that is not valid UTF-8 is invalid JSON.
//
// Encoding: keys in table order; floats as AppendDouble (NaN and infinities,
// which JSON cannot express, are written as null); times as RFC 3339.

namespace platform::json {

// Parses a whole JSON text into a document. Integers stay exact (int64 or
// uint64), others are the nearest doubles. Never throws; `out` untouched on error.
Error Parse(std::string_view text, boost::json::value& out);

// A document value as a Value: every number becomes Float64.
Value ToValue(const boost::json::value& v);

// Decodes JSON text into `out` (a record or any supported member type).
// Invalid JSON, or a record given anything but an object, leaves `out`
// untouched and returns an error.
template <class T>
Error Decode(std::string_view text, T& out);

// As Decode, from an already parsed document.
template <class T>
Error DecodeValue(const boost::json::value& v, T& out);

// The JSON text of a record or any supported member type.
template <class T>
std::string Encode(const T& value);

// Appends the JSON text of `value` to `out`.
template <class T>
void EncodeTo(std::string& out, const T& value);

namespace detail {

// The chain of keys leading to the value being decoded, for error messages.
struct Path {
  std::string_view key;
  const Path* parent;
};

// Keeps the first decoding problem.
class Errors {
 public:
  void Mismatch(const Path* path, std::string_view expected, const boost::json::value& got);
  void Fail(const Path* path, std::string_view what);
  Error Take() { return std::move(first_); }

 private:
  Error first_;
};

// Leaf decoders: assign `out` and return true, or leave it, note why and
// return false. A null never reaches them.
bool DecodeLeaf(const boost::json::value& v, std::string& out, Errors& errs, const Path* path);
bool DecodeLeaf(const boost::json::value& v, double& out, Errors& errs, const Path* path);
bool DecodeLeaf(const boost::json::value& v, std::int64_t& out, Errors& errs, const Path* path);
bool DecodeLeaf(const boost::json::value& v, int& out, Errors& errs, const Path* path);
bool DecodeLeaf(const boost::json::value& v, bool& out, Errors& errs, const Path* path);
bool DecodeLeaf(const boost::json::value& v, time::ZonedTime& out, Errors& errs, const Path* path);

// Parses `text` into a scratch arena and calls visit(document, ctx) before the
// arena goes away. Returns the parse error, if any (visit is then not called).
using Visit = void (*)(const boost::json::value& document, void* ctx);
Error ParseScratch(std::string_view text, Visit visit, void* ctx);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsSharedPtr = false;
template <class T>
inline constexpr bool kIsSharedPtr<std::shared_ptr<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsTextMap = false;
template <class T, class C, class A>
inline constexpr bool kIsTextMap<std::map<std::string, T, C, A>> = true;
template <class T>
inline constexpr bool kUnsupported = false;

template <class R>
bool IsFieldKey(std::string_view key) {
  return std::apply([&](const auto&... f) { return ((f.key == key) || ...); }, R::kJsonFields);
}

// The member for `key`: exact match, else the first case-insensitive match
// that is not some other field's exact key.
template <class R>
const boost::json::key_value_pair* FindMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it != o.end()) return &*it;
  for (const auto& member : o) {
    std::string_view k = member.key();
    if (EqualsIgnoreCase(k, key) && !IsFieldKey<R>(k)) return &member;
  }
  return nullptr;
}

// The record decode without a document tree, for the documents of the plain
// shape (plain_document.h) whose every member decodes without a problem: keys
// that are exactly their fields' (each once), and others that no field would
// take for its own. Everything else, an error to report included, is left to
// the full decode (false, `out` untouched).

template <class T>
inline constexpr bool kPlainLeaf =
    std::same_as<T, std::string> || std::same_as<T, double> || std::same_as<T, std::int64_t> ||
    std::same_as<T, int> || std::same_as<T, bool> || std::same_as<T, time::ZonedTime> ||
    std::same_as<T, Value>;

template <class T>
constexpr bool PlainMemberType() {
  if constexpr (kIsOptional<T>) {
    return PlainMemberType<typename T::value_type>() && !kIsOptional<typename T::value_type>;
  } else if constexpr (kIsVector<T>) {
    // Times are checked and kept once per field, not per element.
    using E = typename T::value_type;
    return kPlainLeaf<E> && !std::same_as<E, time::ZonedTime>;
  } else {
    return kPlainLeaf<T>;
  }
}

template <class R>
constexpr bool PlainRecord() {
  return std::apply(
      [](const auto&... f) {
        const std::string_view keys[] = {f.key...};
        for (std::size_t i = 0; i < sizeof...(f); ++i) {
          for (std::size_t j = i + 1; j < sizeof...(f); ++j) {
            if (keys[i] == keys[j]) return false;
          }
        }
        return sizeof...(f) <= 64 &&
               ((!f.doubly_encoded() &&
                 PlainMemberType<typename std::remove_cvref_t<decltype(f)>::Member>()) &&
                ...);
      },
      R::kJsonFields);
}

// Whether `v` goes into a T without a problem; a time is parsed into `time`.
template <class T>
bool PlainFits(const PlainValue& v, const PlainDocument& doc, time::ZonedTime& time) {
  using K = PlainValue::Kind;
  if (v.kind == K::Null) return true;
  if constexpr (kIsOptional<T>) {
    return PlainFits<typename T::value_type>(v, doc, time);
  } else if constexpr (kIsVector<T>) {
    if (v.kind != K::Array) return false;
    for (std::uint32_t i = 0; i < v.count; ++i) {
      if (!PlainFits<typename T::value_type>(doc.elements[v.first + i], doc, time)) return false;
    }
    return true;
  } else if constexpr (std::same_as<T, Value>) {
    return true;
  } else if constexpr (std::same_as<T, std::string>) {
    return v.kind == K::String;
  } else if constexpr (std::same_as<T, double>) {
    return v.kind == K::Number;
  } else if constexpr (std::same_as<T, std::int64_t> || std::same_as<T, int>) {
    return v.kind == K::Number && v.integral && v.integer >= std::numeric_limits<T>::min() &&
           v.integer <= std::numeric_limits<T>::max();
  } else if constexpr (std::same_as<T, bool>) {
    return v.kind == K::Bool;
  } else {
    static_assert(std::same_as<T, time::ZonedTime>);
    if (v.kind != K::String) return false;
    Error err;
    time = time::ParseRfc3339(v.text, &err);
    return err.ok();
  }
}

inline Value PlainToValue(const PlainValue& v, const PlainDocument& doc) {
  switch (v.kind) {
    case PlainValue::Kind::Null:
      return Value();
    case PlainValue::Kind::Bool:
      return Value(v.boolean);
    case PlainValue::Kind::String:
      return Value(v.text);
    case PlainValue::Kind::Number:
      return Value(v.number);
    case PlainValue::Kind::Array:
      break;
  }
  Array a;
  a.reserve(v.count);
  for (std::uint32_t i = 0; i < v.count; ++i)
    a.push_back(PlainToValue(doc.elements[v.first + i], doc));
  return Value(std::move(a));
}

// Assigns what PlainFits accepted, as DecodeAny would.
template <class T>
void PlainAssign(T& out, const PlainValue& v, const PlainDocument& doc,
                 const time::ZonedTime& time) {
  if constexpr (kIsOptional<T>) {
    if (v.kind == PlainValue::Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    PlainAssign(*out, v, doc, time);
  } else if constexpr (std::same_as<T, Value>) {
    out = PlainToValue(v, doc);
  } else if constexpr (kIsVector<T>) {
    if (v.kind == PlainValue::Kind::Null) return;
    T result;
    result.reserve(v.count);
    for (std::uint32_t i = 0; i < v.count; ++i) {
      typename T::value_type item{};
      PlainAssign(item, doc.elements[v.first + i], doc, time);
      result.push_back(std::move(item));
    }
    out = std::move(result);
  } else if (v.kind == PlainValue::Kind::Null) {
    return;  // a plain field keeps its value
  } else if constexpr (std::same_as<T, std::string>) {
    out.assign(v.text);
  } else if constexpr (std::same_as<T, double>) {
    out = v.number;
  } else if constexpr (std::same_as<T, std::int64_t> || std::same_as<T, int>) {
    out = static_cast<T>(v.integer);
  } else if constexpr (std::same_as<T, bool>) {
    out = v.boolean;
  } else {
    out = time;
  }
}

template <class R, std::size_t... I>
bool DecodePlainFields(const PlainDocument& doc, const PlainValue* const* slots, R& out,
                       std::index_sequence<I...>) {
  time::ZonedTime times[sizeof...(I)];
  const bool fits = ((slots[I] == nullptr ||
                      PlainFits<typename std::tuple_element_t<I, decltype(R::kJsonFields)>::Member>(
                          *slots[I], doc, times[I])) &&
                     ...);
  if (!fits) return false;
  (
      [&] {
        if (slots[I] != nullptr) {
          PlainAssign(out.*(std::get<I>(R::kJsonFields).member), *slots[I], doc, times[I]);
        }
      }(),
      ...);
  return true;
}

template <class R>
bool DecodePlain(std::string_view text, R& out) {
  constexpr std::size_t kCount = std::tuple_size_v<decltype(R::kJsonFields)>;
  static constexpr auto kKeys =
      std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; },
                 R::kJsonFields);
  PlainDocument doc;
  if (!ScanPlainObject(text, doc)) return false;
  const PlainValue* slots[kCount] = {};
  std::size_t next = 0;  // keys usually come in table order
  for (std::size_t m = 0; m < doc.member_count; ++m) {
    const std::string_view key = doc.members[m].key;
    std::size_t i = next < kCount && kKeys[next] == key ? next : kCount;
    for (std::size_t k = 0; i == kCount && k < kCount; ++k) {
      if (kKeys[k] == key) i = k;
    }
    if (i == kCount) {
      // Unknown: ignored, unless some field would take it for want of its own key.
      for (std::string_view field_key : kKeys) {
        if (EqualsIgnoreCase(field_key, key)) return false;
      }
      continue;
    }
    if (slots[i] != nullptr) return false;  // a repeated key
    slots[i] = &doc.members[m].value;
    next = i + 1;
  }
  return DecodePlainFields(doc, slots, out, std::make_index_sequence<kCount>());
}

template <class T>
bool DecodeAny(const boost::json::value& v, T& out, Errors& errs, const Path* path);

template <class R>
void DecodeFields(const boost::json::object& o, R& record, Errors& errs, const Path* parent);

template <class T>
void DecodeDoubly(const boost::json::value& v, T& out, Errors& errs, const Path* path) {
  if (v.is_null()) {
    DecodeAny(v, out, errs, path);
    return;
  }
  const boost::json::string* s = v.if_string();
  if (s == nullptr) {
    errs.Mismatch(path, "string holding JSON text", v);
    return;
  }
  struct Ctx {
    T* out;
    Errors* errs;
    const Path* path;
  } ctx{&out, &errs, path};
  Error err = ParseScratch(
      std::string_view(s->data(), s->size()),
      [](const boost::json::value& inner, void* c) {
        auto* x = static_cast<Ctx*>(c);
        DecodeAny(inner, *x->out, *x->errs, x->path);
      },
      &ctx);
  if (!err.ok()) errs.Fail(path, "expected a string holding JSON text, got a plain string");
}

// Decodes `v` into `out`; true when `out` was assigned (also when some of its
// parts failed), false when it was left as it was.
template <class T>
bool DecodeAny(const boost::json::value& v, T& out, Errors& errs, const Path* path) {
  if constexpr (kIsOptional<T>) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (out) return DecodeAny(v, *out, errs, path);
    typename T::value_type fresh{};
    if (!DecodeAny(v, fresh, errs, path)) return false;
    out.emplace(std::move(fresh));
    return true;
  } else if constexpr (kIsSharedPtr<T>) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    // Never write through the pointer: the pointee may be shared.
    using E = std::remove_const_t<typename T::element_type>;
    auto fresh = out ? std::make_shared<E>(*out) : std::make_shared<E>();
    if (!DecodeAny(v, *fresh, errs, path)) return false;
    out = std::move(fresh);
    return true;
  } else if constexpr (std::same_as<T, Value>) {
    out = ToValue(v);
    return true;
  } else if constexpr (kIsVector<T>) {
    if (v.is_null()) return false;
    const boost::json::array* a = v.if_array();
    if (a == nullptr) {
      errs.Mismatch(path, "array", v);
      return false;
    }
    T result;
    result.reserve(a->size());
    for (const boost::json::value& element : *a) {
      typename T::value_type item{};
      DecodeAny(element, item, errs, path);
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return true;
  } else if constexpr (kIsTextMap<T>) {
    // As a list: the object replaces the map, each member decoding on its own.
    if (v.is_null()) return false;
    const boost::json::object* o = v.if_object();
    if (o == nullptr) {
      errs.Mismatch(path, "object", v);
      return false;
    }
    T result;
    for (const auto& member : *o) {
      const std::string_view key = member.key();
      Path member_path{key, path};
      typename T::mapped_type item{};
      DecodeAny(member.value(), item, errs, &member_path);
      result.insert_or_assign(std::string(key), std::move(item));
    }
    out = std::move(result);
    return true;
  } else if constexpr (Record<T>) {
    if (v.is_null()) return false;
    const boost::json::object* o = v.if_object();
    if (o == nullptr) {
      errs.Mismatch(path, "object", v);
      return false;
    }
    DecodeFields(*o, out, errs, path);
    return true;
  } else if constexpr (requires { DecodeLeaf(v, out, errs, path); }) {
    if (v.is_null()) return false;
    return DecodeLeaf(v, out, errs, path);
  } else {
    static_assert(kUnsupported<T>, "platform::json cannot decode this member type");
    return false;
  }
}

template <class R>
void DecodeFields(const boost::json::object& o, R& record, Errors& errs, const Path* parent) {
  // Documents usually list their keys in field order: try the member after the
  // previous match before searching. Parsed objects hold each key once, so a
  // hit there is the exact match.
  std::size_t next = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const boost::json::value* v = nullptr;
              if (next < o.size() && o.begin()[next].key() == field.key) {
                v = &o.begin()[next++].value();
              } else {
                const boost::json::key_value_pair* member = FindMember<R>(o, field.key);
                if (member == nullptr) return;
                v = &member->value();
                next = static_cast<std::size_t>(member - o.begin()) + 1;
              }
              Path path{field.key, parent};
              if (field.doubly_encoded()) {
                DecodeDoubly(*v, record.*(field.member), errs, &path);
              } else {
                DecodeAny(*v, record.*(field.member), errs, &path);
              }
            }(),
            ...);
      },
      R::kJsonFields);
}

constexpr bool IsPlainKey(std::string_view key) {
  for (char c : key) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The text before each of a record's values, '{"key":' for the first and
// ',"key":' for the others, made once when every key needs no escapes.
template <class R>
struct KeyTexts {
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(R::kJsonFields)>;
  static constexpr bool kPlain =
      kCount > 0 &&
      std::apply([](const auto&... f) { return (IsPlainKey(f.key) && ...); }, R::kJsonFields);
  static constexpr std::size_t kSize = std::apply(
      [](const auto&... f) { return ((f.key.size() + 4) + ... + std::size_t{0}); }, R::kJsonFields);
  struct Table {
    std::array<char, kSize> text{};
    std::array<std::size_t, kCount + 1> start{};
  };
  static constexpr Table kTable = [] {
    Table t;
    std::size_t n = 0;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                t.start[i] = n;
                t.text[n++] = i++ == 0 ? '{' : ',';
                t.text[n++] = '"';
                for (char c : f.key) t.text[n++] = c;
                t.text[n++] = '"';
                t.text[n++] = ':';
              }(),
              ...);
        },
        R::kJsonFields);
    t.start[i] = n;
    return t;
  }();
  static std::string_view Prefix(std::size_t i) {
    return {kTable.text.data() + kTable.start[i], kTable.start[i + 1] - kTable.start[i]};
  }
};

template <class T>
void EncodeAny(std::string& out, const T& value) {
  if constexpr (kIsOptional<T> || kIsSharedPtr<T>) {
    if (!value) {
      AppendNull(out);
    } else {
      EncodeAny(out, *value);
    }
  } else if constexpr (std::same_as<T, Value>) {
    AppendValue(out, value);
  } else if constexpr (kIsVector<T>) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      EncodeAny<typename T::value_type>(out, value[i]);
    }
    out += ']';
  } else if constexpr (kIsTextMap<T>) {
    // std::map<std::string, ...> iterates in ascending byte order already.
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ',';
      first = false;
      AppendString(out, key);
      out += ':';
      EncodeAny(out, item);
    }
    out += '}';
  } else if constexpr (Record<T>) {
    using Keys = KeyTexts<T>;
    if constexpr (!Keys::kPlain) out += '{';
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                if constexpr (Keys::kPlain) {
                  out.append(Keys::Prefix(index));
                } else {
                  if (index != 0) out += ',';
                  AppendString(out, field.key);
                  out += ':';
                }
                ++index;
                if (field.doubly_encoded()) {
                  std::string inner;
                  EncodeAny(inner, value.*(field.member));
                  AppendString(out, inner);
                } else {
                  EncodeAny(out, value.*(field.member));
                }
              }(),
              ...);
        },
        T::kJsonFields);
    out += '}';
  } else if constexpr (std::same_as<T, std::string>) {
    AppendString(out, value);
  } else if constexpr (std::same_as<T, double>) {
    AppendDouble(out, value);
  } else if constexpr (std::same_as<T, std::int64_t> || std::same_as<T, int>) {
    AppendInt(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    AppendBool(out, value);
  } else if constexpr (std::same_as<T, time::ZonedTime>) {
    AppendTime(out, value);
  } else {
    static_assert(kUnsupported<T>, "platform::json cannot encode this member type");
  }
}

}  // namespace detail

template <class T>
Error DecodeValue(const boost::json::value& v, T& out) {
  detail::Errors errs;
  if constexpr (Record<T>) {
    if (!v.is_object()) {
      errs.Mismatch(nullptr, "object", v);
      return errs.Take();
    }
  }
  detail::DecodeAny(v, out, errs, nullptr);
  return errs.Take();
}

template <class T>
Error Decode(std::string_view text, T& out) {
  if constexpr (Record<T>) {
    if constexpr (detail::PlainRecord<T>()) {
      try {
        if (detail::DecodePlain(text, out)) return {};
      } catch (const std::exception& e) {
        return Error(std::string("json: ") + e.what());
      }
    }
  }
  struct Ctx {
    T* out;
    Error result;
  } ctx{&out, {}};
  Error err = detail::ParseScratch(
      text,
      [](const boost::json::value& v, void* c) {
        auto* x = static_cast<Ctx*>(c);
        x->result = DecodeValue(v, *x->out);
      },
      &ctx);
  return err.ok() ? std::move(ctx.result) : err;
}

template <class T>
void EncodeTo(std::string& out, const T& value) {
  detail::EncodeAny(out, value);
}

template <class T>
std::string Encode(const T& value) {
  std::string out;
  out.reserve(512);  // a candle-sized record fits without growing
  detail::EncodeAny(out, value);
  return out;
}

}  // namespace platform::json
