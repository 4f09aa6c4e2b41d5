/*
 * Supplies the benchmarks with one candle built from constants, so each call yields the same
 * content and results stay comparable. The raw Data texts and the typed fields are filled
 * separately and must be changed together.
 */
#pragma once

#include <vector>

#include "platform/json/value.h"
#include "platform/time/time.h"
#include "records/candle.h"

namespace bench {

// A stored-looking candle: every field filled as the save path fills it.
inline core::Candle SampleCandle() {
  namespace json = platform::json;
  platform::Error err;
  const platform::time::Zone shanghai = platform::time::LocateZone("Asia/Shanghai", &err);
  core::Candle c;
  c.Id = "ba7816bf8f01cfea414140d";
  c.InstID = "BTC-USDT";
  c.Period = "15m";
  c.Data = std::vector<json::Value>{json::Value("1700000000000"), json::Value("36512.3"),
                                    json::Value("36590.1"),       json::Value("36480.7"),
                                    json::Value("36555.2"),       json::Value("123.456"),
                                    json::Value("4512345.67")};
  c.From = "upstream";
  // Given in nanoseconds: the milliseconds in Data[0] times 1,000,000. LastUpdate lies 12.3456789
  // s later, so its fraction is rendered as well.
  c.Timestamp = platform::time::ZonedTime(1'700'000'000'000'000'000, shanghai);
  c.LastUpdate = platform::time::ZonedTime(1'700'000'012'345'678'900, shanghai);
  c.Open = 36512.3;
  c.High = 36590.1;
  c.Low = 36480.7;
  c.Close = 36555.2;
  c.VolCcy = 4512345.67;
  c.Confirm = true;
  return c;
}

}  // namespace bench
