/*
 * Looks up one string member in raw JSON texts and expects its characters or nullopt. Escaped
 * values, duplicate keys, non-strings, cut-off text and a missing key all give the same nullopt.
 */
#include "platform/json/peek_member.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::json {
namespace {

TEST(PeekMemberTest, AnswersOnlyThePlainCase) {
  struct Case {
    const char* document;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"instID":"BTC-USDT","period":"1m"})", "BTC-USDT"},
      {R"({"period":"1m", "instID" : "ETH-USDT"})", "ETH-USDT"},
      {"{\n  \"instID\":\t\"\"}", ""},
      // What only a decoder can tell.
      {R"({"instID":"BTC\u002dUSDT"})", std::nullopt},
      {R"({"instID":"A","instID":"B"})", std::nullopt},
      {R"({"instID":7})", std::nullopt},
      {R"({"instID":"open)", std::nullopt},
      {R"({"instID":)", std::nullopt},
      {R"({"period":"1m"})", std::nullopt},
      // Inside a string value, not a key.
      {R"({"from":"x\",\"instID\":\"FAKE","instID":"REAL"})", "REAL"},
      {R"({"from":"x\\",\"instID\":\"FAKE"})", std::nullopt},
      {R"({"from":"[\"instID\"]"})", std::nullopt},
      {R"(["instID","X"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const auto got = PeekTextMember(c.document, "instID");
    // Leaves the test on a mismatch, so *c.want below is read only when set.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want);
    }
  }
}

}  // namespace
}  // namespace platform::json
