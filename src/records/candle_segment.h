#pragma once

#include <string>

#include "platform/json/fields.h"

namespace core {

// One entry of the configuration's "softCandleSegmentList": the periods of Seg
// are anchored at StartTime ("2024-01-01 00:00.000", local zone).
struct CandleSegment {
  std::string StartTime;
  bool Enabled = false;  // soft candles are built for enabled segments only
  std::string Seg;

  static constexpr auto kJsonFields =
      platform::json::Fields(platform::json::Field("startTime", &CandleSegment::StartTime),
                             platform::json::Field("enabled", &CandleSegment::Enabled),
                             platform::json::Field("seg", &CandleSegment::Seg));
};

// Logs as {StartTime Enabled Seg}.
void AppendLogValue(std::string& out, const CandleSegment& segment);

}  // namespace core
