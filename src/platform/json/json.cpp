/*
 * Turns JSON text into Boost.JSON documents and moves single values from them into C++ members,
 * with error messages that name the field. Text goes through ParseDocument, where the parser
 * reports each token to DocumentHandler, which builds the tree on a value stack. ParseScratch
 * lends the finished document to a callback for the length of one call, while Parse hands it to
 * the caller; both turn exceptions into an Error. The header's templates walk the document and
 * call a DecodeLeaf overload for each plain member. A failed leaf leaves its member alone and
 * reports to the shared Errors object, which keeps the first problem, so decoding can go on.
 */
#include "platform/json/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>

namespace platform::json {
namespace {

namespace bj = boost::json;

// The three numeric kinds share one name because messages speak of JSON types, not of how
// Boost.JSON stores a number.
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

// Path links run from the innermost key outwards, so the recursion writes the parents first: id
// inside user gives user.id. List elements are decoded with the list's own path, so no index
// appears.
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
    // No lower bound is tested because an unsigned value cannot be below lo, which is zero or less
    // for the signed types decoded here. The cast of hi relies on hi not being negative.
    if (*u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(*u);
  } else if (const double* d = v.if_double()) {
    // 2^63 is the first double beyond int64; compare before converting.
    if (std::trunc(*d) == *d && *d >= static_cast<double>(lo) && *d < 9223372036854775808.0 &&
        *d <= static_cast<double>(hi)) {
      // For an int64 target, hi as a double rounds up to 2^63, so the test against hi alone would
      // let 2^63 through; the strict comparison keeps this cast defined. 3.0 arrives here as 3,
      // while 2.5 fails the trunc test and 1e30 the range test.
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

// Int's own limits are the accepted range, so the narrowing cast at the end cannot lose anything:
// 3000000000 decodes into an int64 but is an error for a 32-bit int.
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

// Builds the same document as bj::parser, except that each double is read
// again from its text: Boost.JSON 1.81 rounds some 16- and 17-digit decimals
// one unit in the last place off, std::from_chars rounds correctly. Integers
// and the numbers from_chars cannot hold (1e400 is infinity, 1e-400 zero) stay
// as Boost.JSON reads them.
struct DocumentHandler {
  // basic_parser reads these four limits from its handler and stops with an error when a document
  // exceeds one.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  std::string number;  // the leading text of a number split across writes

  DocumentHandler(bj::storage_ptr sp, unsigned char* temp, std::size_t size)
      : st(std::move(sp), temp, size) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  // The n members already lie on the stack as key and value pairs; push_object replaces them with
  // one object. When a key repeats, the last value stays, which gives DecodeFields its one member
  // per key.
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  // Parts gather on the stack until on_key or on_string arrives with the last piece and joins them
  // into one text.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    // An integer is not read again, but its gathered text must still go, or it would be put in
    // front of the next double's digits.
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view tail, bj::error_code&) {
    std::string_view text(tail.data(), tail.size());
    if (!number.empty()) {
      number.append(tail.data(), tail.size());
      text = number;
    }
    double exact;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    // The second reading counts only if from_chars succeeded and used up the whole text; otherwise
    // the parser's d stands, as for 1e400, which from_chars reports as out of range.
    st.push_double(ec == std::errc() && end == text.data() + text.size() ? exact : d);
    number.clear();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Parses the whole of `text` into a document whose storage is `sp`, with
// `temp` as the first scratch space of the parse; `out` is set only on
// success. Extra text after the document is an error, as with bj::parser.
Error ParseDocument(std::string_view text, bj::storage_ptr sp, unsigned char* temp,
                    std::size_t temp_size, bj::value& out) {
  // The arguments after the options go to DocumentHandler's constructor; the empty storage_ptr
  // there serves the stack's working memory once temp is full. Default options limit nesting to 32
  // levels, which also bounds the recursion of code that walks a parsed document.
  bj::basic_parser<DocumentHandler> parser(bj::parse_options(), bj::storage_ptr(), temp, temp_size);
  // Must come before the first write: it selects the storage in which the values are built,
  // separate from the stack's working memory.
  parser.handler().st.reset(std::move(sp));
  bj::error_code ec;
  // Passing false says that no more input follows, so a text cut short is an error instead of a
  // wait for the rest.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document without complaint, so leftover text has to be
  // checked here: {}x stops at offset 2 of 3.
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (ec) return Error(ParseFailure(ec, used));
  out = parser.handler().st.release();
  return {};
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

// The message is built only for the first problem, such as: json: field "user.id": expected
// integer, got string. A null path means the top-level value, and the field part is left out.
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

// Takes all three number kinds. Integers beyond 2^53 may round: 9007199254740993 becomes
// 9007199254740992.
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
  // Parsed into a local first, so that a malformed time leaves out as it was.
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
  // Holds values not yet gathered into their array or object; a parse that needs more than this
  // goes on in heap memory.
  alignas(std::max_align_t) unsigned char stack[1024];
  try {
    // Hands out memory from arena first and turns to the heap when that is used up, so the array's
    // size does not limit the text.
    bj::monotonic_resource resource(arena, sizeof arena);
    bj::value document;
    if (Error err = ParseDocument(text, &resource, stack, sizeof stack, document); !err.ok()) {
      return err;
    }
    // Runs inside the try block, so an exception thrown while decoding also comes back as an
    // Error, possibly after some fields were assigned. The callback must not keep references into
    // document, which ends with this block.
    visit(document, ctx);
    return {};
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

// Folds ASCII letters only; other bytes must be equal. The range tests matter: [ and { also differ
// by 32 but are not letters, so they stay different.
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
    // The document outlives this call, so it gets default storage and no stack buffer.
    return ParseDocument(text, {}, nullptr, 0, out);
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
      // Value has one number type here, so integers beyond 2^53 may lose their last digits, unlike
      // in the document itself.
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
      // Members are appended in the document's own order, not sorted by key.
      for (const auto& member : v.get_object()) {
        o.emplace_back(std::string(member.key()), ToValue(member.value()));
      }
      return Value(std::move(o));
    }
  }
  return Value();
}

}  // namespace platform::json
