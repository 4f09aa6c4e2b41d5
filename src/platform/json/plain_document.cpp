/*
 * Reads a flat JSON object in one forward pass, straight into the caller's fixed arrays. Document
 * drives the pass: it takes each key with String and each value with Value, which picks the reader
 * by the first character. They share the cursor p_, and the first false ends the scan. Keys and
 * texts are views into the input, so the input must outlive them. After a false result doc may be
 * partly filled and its content means nothing.
 */
#include "platform/json/plain_document.h"

#include <charconv>
#include <system_error>

#include "platform/plain_ascii.h"

namespace platform::json::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  Scanner(std::string_view text, PlainDocument& doc)
      : p_(text.data()), end_(text.data() + text.size()), doc_(doc) {}

  bool Document() {
    // Only the counts are reset; slots at or past them are not to be read.
    doc_.member_count = 0;
    doc_.element_count = 0;
    SkipSpace();
    if (!Eat('{')) return false;
    SkipSpace();
    if (!Eat('}')) {
      for (;;) {
        if (doc_.member_count == PlainDocument::kMaxMembers) return false;
        PlainMember& member = doc_.members[doc_.member_count++];
        if (!String(member.key)) return false;
        SkipSpace();
        if (!Eat(':')) return false;
        SkipSpace();
        if (!Value(member.value, true)) return false;
        SkipSpace();
        if (Eat(',')) {
          // Another member must follow: on {"a":1,} the next String meets the brace and fails.
          SkipSpace();
          continue;
        }
        if (Eat('}')) break;
        return false;
      }
    }
    SkipSpace();
    return p_ == end_;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool Value(PlainValue& v, bool array_allowed) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        v.kind = PlainValue::Kind::String;
        return String(v.text);
      case 't':
        v.kind = PlainValue::Kind::Bool;
        v.boolean = true;
        return Word("true");
      case 'f':
        v.kind = PlainValue::Kind::Bool;
        v.boolean = false;
        return Word("false");
      case 'n':
        v.kind = PlainValue::Kind::Null;
        return Word("null");
      case '[':
        // Elements are read with array_allowed false, so a nested array fails here. That keeps an
        // array's elements side by side in doc_.elements, as first and count need.
        return array_allowed && Array(v);
      default:
        v.kind = PlainValue::Kind::Number;
        return Number(v);
    }
  }

  bool Array(PlainValue& v) {
    ++p_;
    v.kind = PlainValue::Kind::Array;
    // If earlier arrays stored two elements, first is 2 and this array fills slots 2, 3 and so on.
    v.first = static_cast<std::uint32_t>(doc_.element_count);
    v.count = 0;
    SkipSpace();
    if (Eat(']')) return true;
    for (;;) {
      if (doc_.element_count == PlainDocument::kMaxElements) return false;
      if (!Value(doc_.elements[doc_.element_count++], false)) return false;
      ++v.count;
      SkipSpace();
      if (Eat(',')) {
        SkipSpace();
        continue;
      }
      return Eat(']');
    }
  }

  bool String(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* start = p_;
    for (;;) {
      p_ += PlainAsciiPrefix(p_, static_cast<std::size_t>(end_ - p_));
      if (p_ == end_ || *p_ != '\x7f') break;
      ++p_;  // DEL is plain in JSON text
    }
    // Anything but the closing quote here, such as a backslash or the end of the text, leaves the
    // document to the full parse.
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  bool Digits() {
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
    return true;
  }

  // JSON's number grammar, read as the full parse reads it: integers within
  // int64 exactly (-0 as 0), anything else as the correctly rounded double.
  // Beyond the double range the full parse has its own answer: not here.
  bool Number(PlainValue& v) {
    const char* start = p_;
    Eat('-');
    if (p_ == end_) return false;
    // A leading zero stands alone: for 01 only the 0 is taken, and the 1 then fails where a comma
    // or closing bracket is expected.
    if (*p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return false;
    }
    bool integral = true;
    if (Eat('.')) {
      integral = false;
      if (!Digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integral = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return false;
    }
    v.integral = false;
    if (integral) {
      // 9223372036854775808 is one past int64, so this conversion fails and the same text is read
      // as a double below.
      const auto [end, ec] = std::from_chars(start, p_, v.integer);
      if (ec == std::errc() && end == p_) {
        v.integral = true;
        v.number = static_cast<double>(v.integer);
        return true;
      }
    }
    const auto [end, ec] = std::from_chars(start, p_, v.number);
    return ec == std::errc() && end == p_;
  }

  const char* p_;
  const char* end_;
  PlainDocument& doc_;
};

}  // namespace

bool ScanPlainObject(std::string_view text, PlainDocument& doc) {
  return Scanner(text, doc).Document();
}

}  // namespace platform::json::detail
