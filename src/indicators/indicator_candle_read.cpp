/*
 * Forwards a candle read to the store with this layer's warning texts and function name, and
 * returns the store's list and error unchanged.
 */
#include "indicators/indicator_candle_read.h"

#include "store/candle_store.h"
#include "utils/func_name.h"

namespace modules {

namespace {

constexpr core::CandleRangeTexts kModulesCandleRangeTexts{
    "no record with cmd:  ZRevRangeByScore setName: ",
    " from: ",
    " sts: ",
    " err:",
    " opt.Max:",
    " opt.Min:"};

}  // namespace

boost::asio::awaitable<std::pair<std::shared_ptr<core::CandleList>, platform::Error>>
GetRangeCandleSortedSet(core::CandleStore& store, std::string set_name, std::int64_t count,
                        platform::time::ZonedTime from) {
  // Held here: the read refers to it until it is done.
  const std::string func_name = utils::GetFuncName();
  // Awaiting here, rather than returning the inner awaitable, keeps this frame and its func_name
  // alive during the read.
  co_return co_await store.ReadCandles(std::move(set_name), count, from, kModulesCandleRangeTexts,
                                       func_name);
}

}  // namespace modules
