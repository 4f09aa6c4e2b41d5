/*
 * Checks how function names are derived for logging, from two sides. NamesTheCallingFunction calls
 * GetFuncName from real functions of several kinds, so it depends on how the compiler in use
 * spells them. GccSignatures feeds TrimFunctionName fixed strings instead, which covers more
 * shapes without having to compile each one.
 */
#include "utils/func_name.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "platform/log/func_name.h"

namespace func_name_test {

std::string FreeFunction(int) { return utils::GetFuncName(); }

// A template's signature ends in a "[with T = ...]" clause, which the expected name must not show.
// Returning T lets the caller pick std::string and receive the name.
template <typename T>
T Templated(T value) {
  static_cast<void>(value);
  return T(utils::GetFuncName());
}

struct Widget {
  std::string Method() const { return utils::GetFuncName(); }
  std::string FromLambda() {
    auto inner = [](int) { return utils::GetFuncName(); };
    return inner(1);
  }
  bool operator==(const Widget&) const {
    // The operator has to return bool, so the name leaves through the static member, which the
    // test reads after the comparison.
    last = utils::GetFuncName();
    return true;
  }
  static inline std::string last;
};

// The body writes through `out` when the io_context runs it, not at the call, so the string must
// outlive io.run().
boost::asio::awaitable<void> Coroutine(std::string* out) {
  *out = utils::GetFuncName();
  co_return;
}

}  // namespace func_name_test

namespace {

TEST(GetFuncName, NamesTheCallingFunction) {
  using namespace func_name_test;
  EXPECT_EQ(FreeFunction(1), "func_name_test::FreeFunction");
  EXPECT_EQ(Templated<std::string>(""), "func_name_test::Templated");
  EXPECT_EQ(Widget().Method(), "func_name_test::Widget::Method");
  // A lambda is named after the function around it, with its parameter list dropped.
  EXPECT_EQ(Widget().FromLambda(), "func_name_test::Widget::FromLambda::<lambda>");
  EXPECT_TRUE(Widget() == Widget());
  EXPECT_EQ(Widget::last, "func_name_test::Widget::operator==");

  boost::asio::io_context io;
  std::string from_coroutine;
  boost::asio::co_spawn(io, Coroutine(&from_coroutine), boost::asio::detached);
  io.run();
  EXPECT_EQ(from_coroutine, "func_name_test::Coroutine");
}

// Signatures as GCC 12 spells them.
TEST(TrimFunctionName, GccSignatures) {
  // Return type, parameters, trailing qualifiers and the "with" clause go; template arguments of
  // the class stay, as in ns::Box<T>::S. The operators matter most: their names may hold brackets,
  // angle signs or spaces that elsewhere mark the end of a name.
  const std::pair<const char*, const char*> cases[] = {
      {"int main()", "main"},
      {"void core::Core::Init()", "core::Core::Init"},
      {"platform::Error core::MyConfig::Init(const std::string&)", "core::MyConfig::Init"},
      {"std::pair<std::vector<int>, platform::Error> ns::Pair(int, const std::string&)",
       "ns::Pair"},
      {"std::function<void(int)> ns::Fn()", "ns::Fn"},
      {"T ns::Max(T, T) [with T = std::__cxx11::basic_string<char>]", "ns::Max"},
      {"void ns::NT() [with int N = 3]", "ns::NT"},
      {"static int ns::Box<T>::S() [with T = double]", "ns::Box<T>::S"},
      {"auto ns::Auto()", "ns::Auto"},
      {"decltype(auto) ns::DAuto()", "ns::DAuto"},
      {"void (* ns::FP())(int)", "ns::FP"},
      {"void ns::Coro(ns::Coro(int)::_ZN2ns4CoroEi.Frame*)", "ns::Coro"},
      {"ns::W::W()", "ns::W::W"},
      {"ns::W::~W()", "ns::W::~W"},
      {"virtual void ns::W::V() const", "ns::W::V"},
      {"void ns::W::R() &&", "ns::W::R"},
      {"void {anonymous}::Anon()", "{anonymous}::Anon"},
      {"auto ns::W::operator<=>(const ns::W&) const", "ns::W::operator<=>"},
      {"void ns::W::operator()(int)", "ns::W::operator()"},
      {"ns::W& ns::W::operator<<(int)", "ns::W::operator<<"},
      {"bool ns::W::operator>(int)", "ns::W::operator>"},
      {"bool ns::operator<(const W&, const W&)", "ns::operator<"},
      {"int* ns::W::operator->()", "ns::W::operator->"},
      {"int ns::W::operator[](int)", "ns::W::operator[]"},
      {"ns::W::operator bool() const", "ns::W::operator bool"},
      {"ns::W::operator std::vector<int>() const", "ns::W::operator std::vector<int>"},
      {"static void* ns::W::operator new(std::size_t)", "ns::W::operator new"},
      {"int ns::operator\"\"_km(long long unsigned int)", "ns::operator\"\"_km"},
      {"ns::W::L()::<lambda(auto:11)> [with auto:11 = int]", "ns::W::L::<lambda>"},
      {"ns::W::L()::<lambda()>::<lambda()>", "ns::W::L::<lambda>::<lambda>"},
      {"ns::W::operator()(int)::<lambda()>", "ns::W::operator()::<lambda>"},
      {"<lambda()>", "<lambda>"},
      {"", ""},
  };
  for (const auto& [pretty, want] : cases) {
    // The raw signature is printed on a mismatch, since the cases share this one line.
    EXPECT_EQ(platform::log::TrimFunctionName(pretty), want) << pretty;
  }
}

}  // namespace
