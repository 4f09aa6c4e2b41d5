/*
 * Runs pairs of decimal texts through AddDecimalTexts in both operand orders and compares the text
 * of the sum.
 */
#include "records/plain_decimal.h"

#include <gtest/gtest.h>

namespace modules {
namespace {

TEST(AddDecimalTexts, SumsDecimalTextsExactly) {
  struct Case {
    const char* a;
    const char* b;
    const char* sum;
  };
  // A sum is written without spare zeros or a bare point: 007 + 1.50 gives 8.5, and 9.99 + 0.01
  // carries up to 10.
  const Case cases[] = {
      {"0.1", "0.2", "0.3"},
      {"105.3", "0.0524", "105.3524"},
      {"61491437.88", "0.002350005", "61491437.882350005"},
      {"0.00000001", "0.00000009", "0.0000001"},
      {"9.99", "0.01", "10"},
      {"0", "0", "0"},
      {"007", "1.50", "8.5"},
      {".5", "5.", "5.5"},
      {"99999999999999999999", "1", "100000000000000000000"},
      // Not plain decimals: the float sum.
      {"1e2", "0.5", "100.5"},
      {"-2", "1", "-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddDecimalTexts(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(AddDecimalTexts(c.b, c.a), c.sum) << c.b << " + " << c.a;
  }
}

}  // namespace
}  // namespace modules
