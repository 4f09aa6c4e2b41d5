/*
 * Holds one ticker as a plain value, with a static table beside the members that ties them to
 * their JSON names, and declares the function that writes it to the log.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/json.h"
#include "platform/time/time.h"

namespace core {

// The latest trade price of one instrument, as the upstream collector publishes it.
struct TickerInfo {
  std::string Id;
  std::string InstID;
  double Last = 0;
  platform::time::ZonedTime LastUpdate;
  std::string InstType;
  double VolCcy24h = 0;
  std::int64_t Ts = 0;  // milliseconds since the Unix epoch

  // The strings are the stored and exchanged spelling, independent of the member names. A new
  // member needs an entry here and a Field call in AppendLogValue to appear in both forms.
  static constexpr auto kJsonFields =
      platform::json::Fields(platform::json::Field("_id", &TickerInfo::Id),
                             platform::json::Field("instID", &TickerInfo::InstID),
                             platform::json::Field("last", &TickerInfo::Last),
                             platform::json::Field("lastUpdate", &TickerInfo::LastUpdate),
                             platform::json::Field("instType", &TickerInfo::InstType),
                             platform::json::Field("volCcy24h", &TickerInfo::VolCcy24h),
                             platform::json::Field("ts", &TickerInfo::Ts));
};

void AppendLogValue(std::string& out, const TickerInfo& ticker);

}  // namespace core
