#include "platform/json/json.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include <cmath>
#include <exception>
#include <limits>

namespace platform::json {
namespace {

namespace bj = boost::json;

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

void AppendPath(std::string& out, const detail::Path* path) {
  if (path == nullptr) return;
  if (path->parent != nullptr) {
    AppendPath(out, path->parent);
    out += '.';
  }
  out += path->key;
}

// Integral numbers in [lo, hi] as int64; nullopt otherwise.
std::optional<std::int64_t> IntegerIn(const bj::value& v, std::int64_t lo, std::int64_t hi) {
  if (const std::int64_t* i = v.if_int64()) {
    if (*i >= lo && *i <= hi) return *i;
  } else if (const std::uint64_t* u = v.if_uint64()) {
    if (*u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(*u);
  } else if (const double* d = v.if_double()) {
    // 2^63 is the first double beyond int64; compare before converting.
    if (std::trunc(*d) == *d && *d >= static_cast<double>(lo) && *d < 9223372036854775808.0 &&
        *d <= static_cast<double>(hi)) {
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

template <class Int>
bool DecodeInteger(const bj::value& v, Int& out, detail::Errors& errs, const detail::Path* path) {
  auto i = IntegerIn(v, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
  if (!i) {
    if (v.is_number()) {
      errs.Fail(path, sizeof(Int) == 8
                          ? "expected a 64-bit integer, got a number that is not one"
                          : "expected an integer, got a number that is not one in range");
    } else {
      errs.Mismatch(path, "integer", v);
    }
    return false;
  }
  out = static_cast<Int>(*i);
  return true;
}

std::string ParseFailure(const bj::error_code& ec, std::size_t offset) {
  return "json: invalid JSON at offset " + std::to_string(offset) + ": " + ec.message();
}

}  // namespace

namespace detail {

void Errors::Mismatch(const Path* path, std::string_view expected, const bj::value& got) {
  std::string what = "expected ";
  what += expected;
  what += ", got ";
  what += KindName(got);
  Fail(path, what);
}

void Errors::Fail(const Path* path, std::string_view what) {
  if (!first_.ok()) return;
  std::string message = "json: ";
  if (path != nullptr) {
    message += "field \"";
    AppendPath(message, path);
    message += "\": ";
  }
  message += what;
  first_ = Error(std::move(message));
}

bool DecodeLeaf(const bj::value& v, std::string& out, Errors& errs, const Path* path) {
  const bj::string* s = v.if_string();
  if (s == nullptr) {
    errs.Mismatch(path, "string", v);
    return false;
  }
  out.assign(s->data(), s->size());
  return true;
}

bool DecodeLeaf(const bj::value& v, double& out, Errors& errs, const Path* path) {
  if (const double* d = v.if_double()) {
    out = *d;
  } else if (const std::int64_t* i = v.if_int64()) {
    out = static_cast<double>(*i);
  } else if (const std::uint64_t* u = v.if_uint64()) {
    out = static_cast<double>(*u);
  } else {
    errs.Mismatch(path, "number", v);
    return false;
  }
  return true;
}

bool DecodeLeaf(const bj::value& v, std::int64_t& out, Errors& errs, const Path* path) {
  return DecodeInteger(v, out, errs, path);
}

bool DecodeLeaf(const bj::value& v, int& out, Errors& errs, const Path* path) {
  return DecodeInteger(v, out, errs, path);
}

bool DecodeLeaf(const bj::value& v, bool& out, Errors& errs, const Path* path) {
  const bool* b = v.if_bool();
  if (b == nullptr) {
    errs.Mismatch(path, "boolean", v);
    return false;
  }
  out = *b;
  return true;
}

bool DecodeLeaf(const bj::value& v, time::ZonedTime& out, Errors& errs, const Path* path) {
  const bj::string* s = v.if_string();
  if (s == nullptr) {
    errs.Mismatch(path, "RFC 3339 time string", v);
    return false;
  }
  Error err;
  time::ZonedTime t = time::ParseRfc3339(std::string_view(s->data(), s->size()), &err);
  if (!err.ok()) {
    errs.Fail(path, err.message());
    return false;
  }
  out = t;
  return true;
}

Error ParseScratch(std::string_view text, Visit visit, void* ctx) {
  // Sized for a candle-sized document: the parse then needs no heap at all.
  alignas(std::max_align_t) unsigned char arena[8192];
  alignas(std::max_align_t) unsigned char stack[1024];
  try {
    bj::monotonic_resource resource(arena, sizeof arena);
    bj::parser parser(bj::storage_ptr(), bj::parse_options(), stack, sizeof stack);
    parser.reset(&resource);
    bj::error_code ec;
    std::size_t used = parser.write(text.data(), text.size(), ec);
    if (ec) return Error(ParseFailure(ec, used));
    bj::value document = parser.release();
    visit(document, ctx);
    return {};
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

Error Parse(std::string_view text, bj::value& out) {
  try {
    bj::parser parser;
    bj::error_code ec;
    std::size_t used = parser.write(text.data(), text.size(), ec);
    if (ec) return Error(ParseFailure(ec, used));
    out = parser.release();
    return {};
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

Value ToValue(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return Value();
    case bj::kind::bool_:
      return Value(v.get_bool());
    case bj::kind::int64:
      return Value(static_cast<double>(v.get_int64()));
    case bj::kind::uint64:
      return Value(static_cast<double>(v.get_uint64()));
    case bj::kind::double_:
      return Value(v.get_double());
    case bj::kind::string:
      return Value(std::string_view(v.get_string().data(), v.get_string().size()));
    case bj::kind::array: {
      Array a;
      a.reserve(v.get_array().size());
      for (const bj::value& element : v.get_array()) a.push_back(ToValue(element));
      return Value(std::move(a));
    }
    case bj::kind::object: {
      Object o;
      o.reserve(v.get_object().size());
      for (const auto& member : v.get_object()) {
        o.emplace_back(std::string(member.key()), ToValue(member.value()));
      }
      return Value(std::move(o));
    }
  }
  return Value();
}

}  // namespace platform::json
