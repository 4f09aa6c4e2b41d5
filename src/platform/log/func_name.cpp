#include "platform/log/func_name.h"

#include <vector>

namespace platform::log {
namespace {

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// If an "operator" keyword starts at i, the end of the whole operator name
// ("operator<<", "operator()", "operator new", "operator std::vector<int>"),
// else i. Its symbols would otherwise read as brackets.
std::size_t SkipOperator(std::string_view s, std::size_t i) {
  constexpr std::string_view kKeyword = "operator";
  if (s.compare(i, kKeyword.size(), kKeyword) != 0) return i;
  if (i > 0 && IsIdentChar(s[i - 1])) return i;
  std::size_t j = i + kKeyword.size();
  if (j >= s.size() || IsIdentChar(s[j])) return i;
  if (s.compare(j, 2, "()") == 0 || s.compare(j, 2, "[]") == 0) return j + 2;
  if (s.compare(j, 2, "\"\"") == 0) {  // literal operator: operator""_km
    j += 2;
    while (j < s.size() && (IsIdentChar(s[j]) || s[j] == ' ')) ++j;
    return j;
  }
  if (s[j] == ' ') {  // conversion, new, delete, co_await: runs to the parameters
    int angle = 0;
    while (j < s.size() && !(s[j] == '(' && angle == 0)) {
      if (s[j] == '<') ++angle;
      if (s[j] == '>') --angle;
      ++j;
    }
    return j;
  }
  constexpr std::string_view kSymbols = "+-*/%^&|~!=<>,";
  while (j < s.size() && kSymbols.find(s[j]) != std::string_view::npos) ++j;
  return j;
}

// Walks s at bracket depth, treating operator names as plain text. For every
// character outside an operator name, calls visit(index, depth_before, depth_after).
template <typename Visit>
void Scan(std::string_view s, Visit visit) {
  std::vector<char> open;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t op_end = SkipOperator(s, i);
    if (op_end != i) {
      i = op_end;
      continue;
    }
    std::size_t before = open.size();
    char c = s[i];
    if (c == '<' || c == '(' || c == '[') {
      open.push_back(c);
    } else if (c == '>') {
      if (!open.empty() && open.back() == '<') open.pop_back();
    } else if (c == ')' || c == ']') {
      char want = c == ')' ? '(' : '[';
      while (!open.empty()) {  // an unmatched '<' inside was a comparison
        char top = open.back();
        open.pop_back();
        if (top == want) break;
      }
    }
    if (!visit(i, before, open.size())) return;
    ++i;
  }
}

// The words of s split at spaces outside brackets, up to a " [with ...]" suffix.
std::vector<std::string_view> TopLevelWords(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  Scan(s, [&](std::size_t i, std::size_t before, std::size_t) {
    if (before != 0 || s[i] != ' ') return true;
    if (i > start) words.push_back(s.substr(start, i - start));
    start = i + 1;
    return s.compare(start, 5, "[with") != 0;
  });
  if (start < s.size() && s.compare(start, 5, "[with") != 0) words.push_back(s.substr(start));
  return words;
}

bool HasTopLevelCall(std::string_view word) {
  bool found = false;
  Scan(word, [&](std::size_t i, std::size_t before, std::size_t) {
    found = before == 0 && word[i] == '(';
    return !found;
  });
  return found;
}

// The word with its top-level parameter lists removed and "<lambda(...)>" shortened.
std::string StripParameters(std::string_view word) {
  std::string out;
  std::size_t copied = 0;  // word[copied, i) is pending output
  std::size_t skip_depth = SIZE_MAX;
  constexpr std::string_view kLambda = "<lambda";
  Scan(word, [&](std::size_t i, std::size_t before, std::size_t after) {
    if (skip_depth != SIZE_MAX) {
      if (after == skip_depth) {  // the skipped group closed at i
        skip_depth = SIZE_MAX;
        copied = i + 1;
      }
      return true;
    }
    bool lambda_params = word[i] == '(' && i >= kLambda.size() &&
                         word.substr(i - kLambda.size(), kLambda.size()) == kLambda;
    if (word[i] == '(' && (before == 0 || lambda_params)) {
      out.append(word.substr(copied, i - copied));
      skip_depth = before;
    }
    return true;
  });
  if (skip_depth == SIZE_MAX) out.append(word.substr(copied));
  return out;
}

}  // namespace

std::string TrimFunctionName(std::string_view pretty) {
  std::vector<std::string_view> words = TopLevelWords(pretty);
  if (words.empty()) return std::string(pretty);
  std::string_view word = words.back();
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (HasTopLevelCall(*it)) {
      word = *it;
      break;
    }
  }
  // A function returning a function pointer: "void (* ns::Get())(int)".
  if (word.front() == '(') {
    std::size_t close = std::string_view::npos;
    Scan(word, [&](std::size_t i, std::size_t before, std::size_t after) {
      if (before == 1 && after == 0) close = i;
      return close == std::string_view::npos;
    });
    if (close != std::string_view::npos && close > 1) {
      std::string inner = TrimFunctionName(word.substr(1, close - 1));
      std::size_t name = inner.find_first_not_of("*& ");
      return name == std::string::npos ? std::string(pretty) : inner.substr(name);
    }
  }
  std::string name = StripParameters(word);
  return name.empty() ? std::string(pretty) : name;
}

}  // namespace platform::log
