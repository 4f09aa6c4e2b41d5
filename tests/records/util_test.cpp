/*
 * Checks three small helpers: a shortened hash of a string, the conversion of milliseconds to a
 * time at +08:00, and random letter strings.
 */
#include "records/util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace core {
namespace {

namespace ptime = platform::time;

TEST(HashString, FirstTwentyThreeHexOfSha256) {
  EXPECT_EQ(HashString("abc"), "ba7816bf8f01cfea414140d");
  EXPECT_EQ(HashString(""), "e3b0c44298fc1c149afbf4c");
  // Binary-safe: the bytes after a NUL count.
  EXPECT_NE(HashString(std::string("a\0b", 3)), HashString("a"));
}

TEST(Int64ToTime, MillisecondsInShanghai) {
  struct Case {
    std::int64_t ms;
    const char* rfc3339;
  };
  // A whole second prints no fraction, and -1 lands one millisecond before the epoch, at
  // 07:59:59.999.
  const Case cases[] = {{0, "1970-01-01T08:00:00+08:00"},
                        {1'700'000'000'123, "2023-11-15T06:13:20.123+08:00"},
                        {-1, "1970-01-01T07:59:59.999+08:00"}};
  for (const Case& c : cases) {
    auto [t, err] = Int64ToTime(c.ms);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ptime::FormatRfc3339Nano(t), c.rfc3339);
    EXPECT_EQ(t.UnixMillis(), c.ms);
  }
}

TEST(GetRandomString, LettersOfTheRequestedLength) {
  const std::string s = GetRandomString(12);
  ASSERT_EQ(s.size(), 12u);
  for (char c : s) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << s;
  EXPECT_EQ(GetRandomString(0), "");
  // A negative length gives an empty string, just as 0 does.
  EXPECT_EQ(GetRandomString(-3), "");
}

}  // namespace
}  // namespace core
