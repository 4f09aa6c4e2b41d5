#pragma once

// Small candles and moving averages for the series tests, and the log line
// they are expected to write.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/log/line.h"
#include "platform/log/log.h"
#include "records/candle.h"
#include "records/max.h"

namespace test_support {

using platform::json::Value;

inline std::vector<Value> CandleData(std::int64_t ms) {
  return {Value(std::to_string(ms)),
          Value("1"),
          Value("2"),
          Value("0.5"),
          Value("1.5"),
          Value("10"),
          Value("15")};
}

// A one-minute candle of INST1 starting at `ms`, its id the start unless given.
inline std::shared_ptr<core::Candle> CandleAt(std::int64_t ms, std::string id = "") {
  auto c = std::make_shared<core::Candle>();
  c->Id = id.empty() ? std::to_string(ms) : std::move(id);
  c->InstID = "INST1";
  c->Period = "1m";
  c->Data = CandleData(ms);
  return c;
}

// A 7-period moving average whose first data element is `first`.
inline std::shared_ptr<core::MaX> MaXAt(Value first, std::string id) {
  auto m = std::make_shared<core::MaX>();
  m->Id = std::move(id);
  m->Count = 7;
  m->Data = std::vector<Value>{std::move(first), Value(4.5)};
  return m;
}

// The ids of a list's items, in order, comma-separated.
template <class List>
std::string Ids(const List& list) {
  std::string out;
  if (!list.List) return out;
  for (const auto& item : *list.List) {
    if (!out.empty()) out += ',';
    out += item->Id;
  }
  return out;
}

// The whole log line of `message` at `level`, quoted as the logger writes it.
inline std::string Line(std::string_view level, std::string_view message) {
  std::string out = "level=" + std::string(level) + " msg=";
  platform::log::AppendMessageField(out, message);
  return out + "\n";
}

// Runs with debug lines on, which the lists write.
class ListPushTest : public ::testing::Test {
 protected:
  ListPushTest() { platform::log::SetLevel(platform::log::Level::Debug); }
  ~ListPushTest() override { platform::log::SetLevel(platform::log::Level::Info); }
};

}  // namespace test_support
