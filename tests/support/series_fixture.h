#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/redis/client.h"
#include "platform/time/time.h"
#include "records/candle.h"
#include "records/max.h"
#include "records/util.h"
#include "series/series.h"
#include "support/store_fixture.h"

namespace test_support {

// A private store holding candle and moving-average samples the way the
// service stores them: a key per sample plus a member of its sorted set, and a
// series over it with the configuration of Configure, built from the candle
// store and the configuration alone. `Base` is the store fixture: the bare
// store (SeriesTest) or one with a Core around it.
template <typename Base>
class SeriesTestOn : public Base {
 protected:
  static constexpr std::int64_t kMinute = 60'000;

  // The start of a period `back` periods of `minutes` before the current one:
  // inside the window of a read of 24 periods made now.
  static std::int64_t PeriodsAgo(std::int64_t minutes, std::int64_t back) {
    const std::int64_t step = minutes * kMinute;
    return platform::time::Now().UnixMillis() / step * step - back * step;
  }

  static std::string Prefix(const std::string& inst, const std::string& period) {
    return "candle" + period + "|" + inst + "|";
  }

  void StoreCandle(const std::string& inst, const std::string& period, std::int64_t ms) {
    core::Candle c;
    c.InstID = inst;
    c.Period = period;
    c.Data =
        std::vector<platform::json::Value>{std::to_string(ms), "1", "2", "0.5", "1.5", "10", "15"};
    StoreMember(Prefix(inst, period), ms, platform::json::Encode(c));
  }

  // A moving average of `count` periods; its Data[0] is a number, as computed.
  void StoreMaX(std::int64_t count, const std::string& inst, const std::string& period,
                std::int64_t ms) {
    core::MaX m;
    m.InstID = inst;
    m.Period = period;
    m.Count = count;
    m.Ts = ms;
    m.Data = std::vector<platform::json::Value>{static_cast<double>(ms), 1.25, 7.0};
    StoreMember("ma" + std::to_string(count) + "|" + Prefix(inst, period), ms,
                platform::json::Encode(m));
  }

  // A candle, a 7- and a 30-period sample at each of `times`.
  void StoreSeries(const std::string& inst, const std::string& period,
                   const std::vector<std::int64_t>& times) {
    for (std::int64_t ms : times) {
      StoreCandle(inst, period, ms);
      StoreMaX(7, inst, period, ms);
      StoreMaX(30, inst, period, ms);
    }
  }

  // The local store's client, whose statistics count the series' commands.
  const platform::redis::Client& StoreClient() const { return *this->client_; }

  core::Series series_{this->store_, *this->config_};

 private:
  void StoreMember(const std::string& prefix, std::int64_t ms, const std::string& json) {
    const std::string key = prefix + "ts:" + std::to_string(ms);
    this->Redis({"SET", key, json});
    this->Redis({"ZADD", prefix + "sortedSet", std::to_string(ms), key});
  }
};

using SeriesTest = SeriesTestOn<LocalStoreTest>;

}  // namespace test_support
