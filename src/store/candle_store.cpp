#include "store/candle_store.h"

#include <optional>
#include <span>
#include <tuple>

#include "metrics/service_metrics.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/redis/client.h"
#include "records/admitted_candle.h"
#include "records/candle.h"
#include "records/encodable.h"
#include "records/max.h"
#include "records/period.h"
#include "records/record_data.h"
#include "records/store_key.h"
#include "records/ticker.h"
#include "settings/config.h"

namespace core {

namespace log = platform::log;
namespace ptime = platform::time;
using platform::Error;
using platform::json::Value;
using platform::redis::Pipeline;
using platform::redis::PipelineReplies;
using platform::redis::Slot;

namespace {

// Records kept decoded: the windows of the series and indicators of a few
// hundred instruments, some 1 KB each with the text they came from.
constexpr std::size_t kDecodedCacheEntries = 32768;

// A reference key's value once its key's sorted-set member is there. Earlier
// builds also left "0", a claim whose member was not confirmed.
constexpr std::string_view kConfirmed = "1";

// The first server version with GETEX.
constexpr platform::redis::ServerVersion kGetExVersion{6, 2};

// The reference's read without GETEX: GET, and EXPIRE for its renewal (whose
// reply is not examined).
Slot<std::string> ReadReference(Pipeline& pipeline, const std::string& ref_name, std::int64_t ttl) {
  const Slot<std::string> read = pipeline.Add<std::string>("GET", ref_name);
  pipeline.Push("EXPIRE", ref_name, ttl);
  return read;
}

// An error reply that says the command itself is not available to this
// connection (unknown to the server, or not allowed to the user).
bool RefusesCommand(const Error& err) {
  const std::string& m = err.message();
  return !err.ok() && (m.starts_with("NOPERM") || m.starts_with("ERR unknown command"));
}

// The name the moving-average store has always logged under.
constexpr std::string_view kMaXSaveName = "core::MaX::SetToKey";

}  // namespace

CandleStore::CandleStore(const std::shared_ptr<platform::redis::Client>& client,
                         const std::shared_ptr<MyConfig>& config)
    : client_(client), config_(config), decoded_(kDecodedCacheEntries) {}

CandleStore::~CandleStore() = default;

boost::asio::awaitable<std::pair<std::vector<Value>, Error>> CandleStore::Save(
    const AdmittedCandle& candle) {
  const Candle& c = candle.Record();
  // What the caller gets back; the record itself is shared with other tasks.
  const auto data = [&c] { return c.Data.value_or(std::vector<Value>{}); };
  if (Error err = CheckCandleData(c); !err.ok()) co_return std::pair(data(), err);

  // JSON has no NaN or infinity; the writer would store nulls in their place.
  if (Error err = CheckEncodable(c); !err.ok()) {
    log::Error("candle Save to String err:", err);
    Metrics().candles_refused.Add();
    co_return std::pair(data(), Error::Refused(err.message()));
  }
  const std::string json = platform::json::Encode(c);
  log::Debug("candle Save to String: ", json);

  // Admission has found every amount finite; a zero or negative volume is
  // left to this test.
  const double cur_price = candle.AveragePrice();
  if (!(cur_price > 0)) co_return std::pair(data(), RefusePrice(cur_price, json, c.From));
  const std::string& key_name = candle.KeyName();
  log::Debug("setToKey:", key_name, "ts: price: ", cur_price, "from:", c.From);

  // A lost candle is logged once with its key: here for its SET, by the write
  // for its index.
  const IndexedWrite write =
      co_await WriteIndexed(key_name, json, candle.Expiration(), candle.StartMs());
  if (!write.set_err.ok()) log::Error("candle lost: ", key_name, " SET: ", write.set_err);
  if (!write.indexed) {
    Metrics().candles_lost.Add();
    co_return std::pair(data(), Error());
  }
  Metrics().candles_stored.Add();
  co_return std::pair(data(), Error());
}

boost::asio::awaitable<std::pair<std::vector<Value>, Error>> CandleStore::Save(const MaX& max) {
  MaX m = max;  // the caller's record is not changed
  std::vector<Value> data = m.Data.value_or(std::vector<Value>{});
  const std::int64_t given_ts = m.Ts;  // the key keeps it; value and score are corrected
  const std::string ts_text = std::to_string(given_ts);

  // A sample must sit on its period's start; for a period without a segment
  // the check passes (PeriodToLastTime then hands back the time itself).
  const ptime::ZonedTime t = ptime::FromUnixMillis(m.Ts, ptime::Local());
  const ptime::ZonedTime ntm = PeriodToLastTime(*config_, m.Period, t).first;
  if (ntm.UnixMillis() != m.Ts) {
    log::Warn(std::string(kMaXSaveName) +
              " candles时间戳有问题  应该: " + ptime::FormatForLog(ntm) + "实际:" + ts_text);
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

  auto [expiration, exp_err] = GetExpiration(m.Period);
  if (!exp_err.ok()) {
    log::Error("max SetToKey err: ", exp_err);
    co_return std::pair(std::move(data), Error::Refused(exp_err.message()));
  }
  if (json.empty()) {
    log::Error("mx data is block data: ", m, json);
    co_return std::pair(std::move(data), Error::Refused("data is block"));
  }
  if (IndexedWrite write = co_await WriteIndexed(key, json, expiration, m.Ts);
      !write.set_err.ok()) {
    log::Error(kMaXSaveName, " maXSetToKey err:", write.set_err);
    co_return std::pair(std::move(data), write.set_err);
  }
  co_return std::pair(std::move(data), Error());
}

boost::asio::awaitable<Error> CandleStore::Save(const TickerInfo& ticker) {
  co_return co_await client_->Set(store_key::Ticker(ticker.InstID), platform::json::Encode(ticker),
                                  std::chrono::seconds(0));
}

boost::asio::awaitable<IndexedWrite> CandleStore::WriteIndexed(const std::string& key,
                                                               const std::string& json,
                                                               std::chrono::seconds expiration,
                                                               std::int64_t score) {
  const std::string ref_name = store_key::Reference(key);
  const std::int64_t ttl = expiration.count();
  // The key and its reference go out in one round trip; the sorted-set entry
  // waits for both replies, as a member must never point at a key that was
  // not written. The reference is read (and its expiry renewed) there and
  // written as "1" only once the ZADD is confirmed: a store that finds no
  // reference, or "0" (an unconfirmed claim of earlier builds), adds the
  // member again, which changes nothing when it is there already. So a store
  // whose commands timed out and ran later, or whose ZADD failed, leaves the
  // key to its next store to index rather than skipped until the reference
  // expires. GETEX (Redis 6.2) reads and renews in one command; before it,
  // GET and EXPIRE, whose own reply is not examined.
  Pipeline write;
  const bool expires = ttl != 0;
  const bool getex = expires && getex_allowed_ && client_->server_version() >= kGetExVersion;
  const Slot<std::string> set = expires ? write.Add<std::string>("SET", key, json, "EX", ttl)
                                        : write.Add<std::string>("SET", key, json);
  const Slot<std::string> claim = getex ? write.Add<std::string>("GETEX", ref_name, "EX", ttl)
                                        : ReadReference(write, ref_name, ttl);
  PipelineReplies replies = co_await client_->Execute(std::move(write));
  if (Error set_err = set.Take(replies).second; !set_err.ok()) {
    co_return IndexedWrite{set_err, false};
  }
  auto [previous, getset_err] = claim.Take(replies);
  if (getex && RefusesCommand(getset_err)) {
    // A user whose ACL predates GETEX, or a server that lacks it although its
    // version says otherwise: this shard reads references the older way from
    // now on, this one included, rather than leave every new key unindexed.
    getex_allowed_ = false;
    log::Warn("local store refuses GETEX, candle references read with GET and EXPIRE: ",
              getset_err);
    Pipeline again;
    const Slot<std::string> read = ReadReference(again, ref_name, ttl);
    PipelineReplies again_replies = co_await client_->Execute(std::move(again));
    auto reread = read.Take(again_replies);
    previous = std::move(reread.first);
    getset_err = std::move(reread.second);
  }
  if (!getset_err.ok()) {
    log::Error("sample lost: ", key, " GETSET: ", getset_err);
    co_return IndexedWrite{};
  }
  if (previous == kConfirmed) {
    // Every update of a forming candle stores it again; its member is in place.
    log::Debug("refName exist: ", ref_name);
    co_return IndexedWrite{Error(), true};
  }
  auto [added, err] =
      co_await client_->ZAdd(store_key::SetOfSample(key), static_cast<double>(score), key);
  if (!err.ok()) {
    log::Error("err of ma7|ma30 add to redis:", err, " ", key);
    co_return IndexedWrite{};
  }
  log::Debug("sortedSet added to redis:", added, key);
  // Not awaited: a confirmation that is lost leaves the reference unset, and
  // the key's next store adds its member once more. A key without expiration
  // keeps no reference (the EXPIRE of 0 removes it, as it always has), so
  // each of its stores adds the member.
  if (expires) client_->Submit({"SET", ref_name, kConfirmed, "EX", std::to_string(ttl)});
  co_return IndexedWrite{Error(), true};
}

boost::asio::awaitable<std::vector<WindowRead>> CandleStore::Read(std::vector<Window> windows,
                                                                  const CandleRangeTexts& texts,
                                                                  std::string_view func_name) {
  std::vector<WindowRead> results(windows.size());
  std::vector<std::optional<RangeRead>> reads(windows.size());
  Pipeline ranges;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    std::tie(reads[i], results[i].err) = RangeRead::Start(std::move(windows[i]), ranges);
  }
  PipelineReplies replies;
  if (!ranges.empty()) replies = co_await client_->Execute(std::move(ranges));

  MemberValues values;
  for (std::optional<RangeRead>& read : reads) {
    if (read) read->TakeMembers(replies, values);
  }
  co_await values.Fetch(*client_);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (reads[i]) results[i] = reads[i]->Finish(values, texts, func_name, &decoded_);
  }
  co_return results;
}

boost::asio::awaitable<std::vector<WindowRead>> CandleStore::ReadWindows(
    std::vector<Window> windows) {
  co_return co_await Read(std::move(windows), kCoreCandleRangeTexts, kCoreCandleReadName);
}

boost::asio::awaitable<std::pair<std::shared_ptr<CandleList>, Error>> CandleStore::ReadCandles(
    std::string set_name, std::int64_t count, ptime::ZonedTime from, const CandleRangeTexts& texts,
    std::string_view func_name) {
  std::vector<Window> windows(1);  // not braced: GCC 12 rejects that inside co_await
  windows[0] = Window{Window::Kind::kCandles, std::move(set_name), count, from};
  std::vector<WindowRead> read = co_await Read(std::move(windows), texts, func_name);
  // A read that sent nothing has no list at all.
  if (!read[0].started) co_return std::pair(nullptr, std::move(read[0].err));
  co_return std::pair(std::make_shared<CandleList>(std::move(read[0].candles)),
                      std::move(read[0].err));
}

boost::asio::awaitable<std::pair<std::shared_ptr<MaXList>, Error>> CandleStore::ReadMaXs(
    std::string set_name, std::int64_t count, ptime::ZonedTime from) {
  std::vector<Window> windows(1);
  windows[0] = Window{Window::Kind::kMovingAverages, std::move(set_name), count, from};
  std::vector<WindowRead> read =
      co_await Read(std::move(windows), kCoreCandleRangeTexts, kCoreCandleReadName);
  co_return std::pair(std::make_shared<MaXList>(std::move(read[0].maxes)), std::move(read[0].err));
}

boost::asio::awaitable<std::optional<std::string>> CandleStore::ReadStoredPlate(
    const std::string& inst_id) {
  const std::string key = store_key::Plate(inst_id);
  auto [exists, exists_err] = co_await client_->Exists(key);
  if (!exists_err.ok() || exists <= 0) co_return std::nullopt;
  // Nothing here writes stored plates; one that fails to read is an empty text.
  auto [text, get_err] = co_await client_->Get(key);
  if (!get_err.ok()) text.clear();
  co_return text;
}

boost::asio::awaitable<RunningRecords> CandleStore::ReadRunningRecords(const std::string& inst_id,
                                                                       const std::string& period) {
  std::vector<std::string> keys;  // not braced: GCC 12 rejects that inside co_await
  keys.push_back(store_key::RunningRecord(inst_id, period));
  keys.push_back(store_key::RunningVolume(inst_id, period));
  keys.push_back(store_key::PreviousRunningRecord(inst_id, period));
  keys.push_back(store_key::PreviousRunningVolume(inst_id, period));
  auto [values, err] = co_await client_->MGet(std::move(keys));
  if (!err.ok() || values.size() != 4) co_return RunningRecords{};
  co_return RunningRecords{{values[0].value_or(""), values[1].value_or("")},
                           {values[2].value_or(""), values[3].value_or("")}};
}

void CandleStore::WriteRunningRecords(const std::string& inst_id, const std::string& period,
                                      const RunningRecordsWrite& write) {
  platform::redis::Client& client = *client_;
  if (write.Previous) {
    const std::string expiry = std::to_string(write.PreviousExpiry.count());
    client.Submit({"SET", store_key::PreviousRunningRecord(inst_id, period), write.Previous->Record,
                   "EX", expiry});
    client.Submit({"SET", store_key::PreviousRunningVolume(inst_id, period), write.Previous->Volume,
                   "EX", expiry});
  }
  if (write.Current) {
    client.Submit({"MSET", store_key::RunningRecord(inst_id, period), write.Current->Record,
                   store_key::RunningVolume(inst_id, period), write.Current->Volume});
  }
}

}  // namespace core
