#include "core/max.h"

#include "core/core.h"
#include "core/encodable.h"
#include "core/period.h"
#include "core/store_key.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "utils/func_name.h"

namespace core {

namespace log = platform::log;
namespace ptime = platform::time;
using platform::Error;
using platform::json::Value;

boost::asio::awaitable<std::pair<std::vector<Value>, Error>> MaX::SetToKey(Core& core) const {
  MaX m = *this;  // the caller's record is not changed
  std::vector<Value> data = m.Data.value_or(std::vector<Value>{});
  const std::int64_t given_ts = m.Ts;  // the key keeps it; value and score are corrected
  const std::string ts_text = std::to_string(given_ts);

  // A sample must sit on its period's start; for a period without a segment
  // the check passes (PeriodToLastTime then hands back the time itself).
  const ptime::ZonedTime t = ptime::FromUnixMillis(m.Ts, ptime::Local());
  const ptime::ZonedTime ntm = PeriodToLastTime(core, m.Period, t).first;
  if (ntm.UnixMillis() != m.Ts) {
    log::Warn(utils::GetFuncName() + " candles时间戳有问题  应该: " + ptime::FormatForLog(ntm) +
              "实际:" + ts_text);
    m.Ts = ntm.UnixMillis();
  }
  const std::string key = store_key::MovingAverage(m.Count, m.Period, m.InstID, given_ts);
  // JSON has no NaN or infinity (seven closes near the largest double sum to
  // infinity); such a sample has no encoding and is refused below.
  std::string json;
  if (Error err = CheckEncodable(m); !err.ok()) {
    log::Error("maX SetToKey json marshal err: ", err);
  } else {
    json = platform::json::Encode(m);
  }

  auto [expiration, exp_err] = GetExpiration(core, m.Period);
  if (!exp_err.ok()) {
    log::Error("max SetToKey err: ", exp_err);
    co_return std::pair(std::move(data), exp_err);
  }
  if (json.empty()) {
    log::Error("mx data is block data: ", m, json);
    co_return std::pair(std::move(data), Error("data is block"));
  }
  if (Error err = co_await core.RedisLocalCli->Set(key, json, expiration); !err.ok()) {
    log::Error(utils::GetFuncName(), " maXSetToKey err:", err);
    co_return std::pair(std::move(data), err);
  }
  co_await SaveUniKey(core, m.Period, key, expiration, m.Ts);
  co_return std::pair(std::move(data), Error());
}

void AppendLogValue(std::string& out, const MaX& max) {
  log::RecordWriter w(out);
  w.Field(max.Id)
      .Field(max.InstID)
      .Field(max.Period)
      .Field(max.Timestamp)
      .Field(max.LastUpdate)
      .Field(max.KeyName);
  out += ' ';
  AppendDataLogValue(out, max.Data);
  w.Field(max.Count).Field(max.Ts).Field(max.AvgVal).Field(max.From);
}

}  // namespace core
