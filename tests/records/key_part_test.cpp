/*
 * Tests the checks that guard the parts of a storage key: CheckInstID, CheckPeriod, CheckStart,
 * and CheckKeyParts, which takes an identifier and a period together. A part must not contain what
 * separates parts in a key such as candle5m|INST1|ts:1700000000000, or the key could be read in
 * more than one way. Errors name the part and the fault, and the tests match fragments of that
 * text.
 */
#include "records/key_part.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace core {
namespace {

class KeyPartTest : public ::testing::Test {
 protected:
  test_support::LogCapture log_;  // the period arithmetic warns of unknown units
};

TEST_F(KeyPartTest, InstrumentIdentifiers) {
  struct Case {
    // A std::string with an explicit length can hold a NUL byte; a plain literal would end at
    // "BTC" and pass as valid.
    std::string id;
    const char* fault;  // nullptr: accepted
  };
  // Length is counted in bytes: 64 pass and 65 fail. Non-ASCII letters are accepted, while Unicode
  // spaces, the next-line control and the byte-order mark are refused like their ASCII kin.
  const Case cases[] = {
      {"BTC-USDT", nullptr},
      {"BTC-USDT-SWAP", nullptr},
      {"比特币-USDT", nullptr},
      {std::string(64, 'A'), nullptr},
      {"", "is empty"},
      {std::string(65, 'A'), "is longer than 64 bytes"},
      {"ETH-USDT|ts:1", "holds \"|\""},
      {"BTC|", "holds \"|\""},
      {"ts:BTC", "holds \"ts:\""},
      {"BTC USDT", "whitespace or a control character"},
      {"BTC\tUSDT", "whitespace or a control character"},
      {"BTC\r\nUSDT", "whitespace or a control character"},
      {std::string("BTC\0USDT", 8), "whitespace or a control character"},
      {"BTC\x7fUSDT", "whitespace or a control character"},
      {"BTC\xc2\x85USDT", "whitespace or a control character"},      // U+0085, next line
      {"BTC\xc2\xa0USDT", "whitespace or a control character"},      // no-break space
      {"BTC\xe2\x80\xa8USDT", "whitespace or a control character"},  // line separator
      {"BTC\xe3\x80\x80USDT", "whitespace or a control character"},  // ideographic space
      {"\xef\xbb\xbf"
       "BTC",
       "whitespace or a control character"},  // byte-order mark
  };
  for (const Case& c : cases) {
    const platform::Error err = CheckInstID(c.id);
    if (c.fault == nullptr) {
      EXPECT_TRUE(err.ok()) << c.id << ": " << err.message();
    } else {
      EXPECT_NE(err.message().find(c.fault), std::string::npos) << c.id << ": " << err.message();
      // Searching backwards from position 0 can match just at the start, so this is a prefix test.
      EXPECT_EQ(err.message().rfind("instID \"", 0), 0u) << err.message();
    }
  }
}

TEST_F(KeyPartTest, PeriodNames) {
  struct Case {
    std::string period;
    const char* fault;  // nullptr: accepted
  };
  // Characters, length and meaning are separate grounds for refusal: "1h" and "100m" consist of
  // allowed characters but name no known period, and "0m" converts, but to zero minutes.
  const Case cases[] = {
      {"1m", nullptr},
      {"15m", nullptr},
      {"4H", nullptr},
      {"1Dutc", nullptr},
      {"1m|ETH-USDT|ts:", "other than a letter or digit"},
      {"1mts:", "other than a letter or digit"},
      {"../x", "other than a letter or digit"},
      {"-1m", "other than a letter or digit"},
      {"1m\r\n", "other than a letter or digit"},
      {std::string("1m\0", 3), "other than a letter or digit"},
      {"", "period is block"},
      {"0m", "not a positive number of minutes"},
      {"xm", "not a positive number of minutes"},
      {"1h", "notmatch:1h"},
      {"100m", "notmatch:100m"},
      {"m", "notmatch:m"},
      {"1" + std::string(64, 'm'), "is longer than 64 bytes"},
  };
  for (const Case& c : cases) {
    const platform::Error err = CheckPeriod(c.period);
    if (c.fault == nullptr) {
      EXPECT_TRUE(err.ok()) << c.period << ": " << err.message();
    } else {
      EXPECT_NE(err.message().find(c.fault), std::string::npos)
          << c.period << ": " << err.message();
    }
  }
}

TEST_F(KeyPartTest, LongPartsAreShownCut) {
  const std::string long_id(10000, 'A');
  const platform::Error err = CheckKeyParts(long_id, "1m");
  // The message quotes the identifier, so without a cut it would run to more than 10,000 bytes.
  EXPECT_LT(err.message().size(), 200u) << err.message();
  EXPECT_TRUE(CheckKeyParts("BTC-USDT", "1m").ok());
  EXPECT_NE(CheckKeyParts("BTC-USDT", "0m").message().find("period \"0m\""), std::string::npos);
}

TEST(KeyPartStartTest, StartsFromOneMillisecondToTheLatestTime) {
  // A signed 64-bit count of nanoseconds ends at 9223372036854775807, so 9223372036854 ms is the
  // last whole millisecond that fits and the next one would overflow.
  const std::pair<std::int64_t, bool> cases[] = {
      {1, true},
      {1700000000000, true},
      {9223372036854, true},  // 2262-04-11
      {0, false},
      {-1, false},
      {-60000, false},
      {9223372036855, false},
      {9999999999999, false},
  };
  for (const auto& [start, accepted] : cases) {
    const platform::Error err = CheckStart(start);
    EXPECT_EQ(err.ok(), accepted) << start << ": " << err.message();
    if (!accepted) {
      EXPECT_EQ(err.message().rfind("start " + std::to_string(start) + " ms", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace core
