#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/candle_list.h"
#include "core/max_list.h"
#include "platform/error.h"
#include "platform/time/time.h"

namespace core {

struct Core;

// Up to `count` candles of a store_key::CandleSet scored in
// [from - count periods, from], newest first, in two round trips (prune and
// range together, then MGET). A window without members is an empty list. No
// list for a bad set name or `from`; an empty list with the error of a failed read.
boost::asio::awaitable<std::pair<std::shared_ptr<CandleList>, platform::Error>>
GetRangeCandleSortedSet(Core& core, std::string set_name, std::int64_t count,
                        platform::time::ZonedTime from);

// As GetRangeCandleSortedSet for a store_key::MovingAverageSet,
// without the test of `from`; every failure comes with an empty list.
boost::asio::awaitable<std::pair<std::shared_ptr<MaXList>, platform::Error>> GetRangeMaXSortedSet(
    Core& core, std::string set_name, std::int64_t count, platform::time::ZonedTime from);

// The texts that tell the two layers' candle reads apart in their MGET failure
// warnings, each the literal between two inserted values.
struct CandleRangeTexts {
  // "{before_set}{setName}{before_froms}{froms}{before_sts}{sts}{before_err}{err}"
  std::string_view before_set;
  std::string_view before_froms;
  std::string_view before_sts;
  std::string_view before_err;
  // "zrev lens of ary: lens: {n}...setName:{setName}{before_max}{froms}{before_min}{sts}"
  std::string_view before_max;
  std::string_view before_min;
};

inline constexpr CandleRangeTexts kCoreCandleRangeTexts{
    "no record with cmd:  ZRevRangeByScore ", "", "", " ", "opt.Max:", "opt.Min:"};

// The one candle read behind both layers' GetRangeCandleSortedSet; `func_name`
// leads the warning of a value that does not decode.
boost::asio::awaitable<std::pair<std::shared_ptr<CandleList>, platform::Error>> ReadCandleRange(
    Core& core, std::string set_name, std::int64_t count, platform::time::ZonedTime from,
    CandleRangeTexts texts, std::string func_name);

}  // namespace core
