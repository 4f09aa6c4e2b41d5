// Feeds arbitrary bytes to the decoders of the records that arrive from
// outside (upstream candles and moving averages, stored samples and lists,
// stored plates, configured segments), then re-encodes what decoded and runs the operations
// that read those records. Any crash, sanitizer report or trap is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "records/candle.h"
#include "records/candle_list.h"
#include "records/candle_segment.h"
#include "records/max.h"
#include "records/max_list.h"
#include "records/period.h"
#include "records/util.h"
#include "series/plate.h"
#include "settings/config.h"
#include "utils/sqrt.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

core::MyConfig& TheConfig() {
  static core::MyConfig config;
  return config;
}

// Whatever decoded must encode to JSON that decodes again without error. The
// text need not be identical: Boost.JSON 1.81 may read a double with many digits
// and a large exponent one unit in the last place off, and a non-finite number
// (1e400) is written as null.
template <class R>
R RoundTrip(std::string_view text) {
  R record;
  (void)platform::json::Decode(text, record);
  const std::string once = platform::json::Encode(record);
  R again;
  if (platform::Error err = platform::json::Decode(once, again); !err.ok()) {
    Fail("re-encoded record does not decode", once + "\n" + err.message());
  }
  // Records that the service logs are also rendered as log operands.
  if constexpr (requires(std::string & out, const R& r) { AppendLogValue(out, r); }) {
    (void)platform::log::Format(record);
  }
  return record;
}

template <class List, class Key>
void CheckSorted(List& list, Key key) {
  if (!list.List) return;
  const auto n = static_cast<std::int64_t>(list.List->size());
  (void)list.RecursiveBubbleS(n, "desc");
  (void)list.RecursiveBubbleS(n + 3, "asc");  // a length past the end stays inside
  for (std::size_t i = 1; i < list.List->size(); ++i) {
    if (key((*list.List)[i]) < key((*list.List)[i - 1])) {
      Fail("list not ascending after sort", platform::json::Encode(list));
    }
  }
}

void ExercisePeriod(const core::MyConfig& config, const std::string& period,
                    const platform::time::ZonedTime& from) {
  auto [minutes, err] = core::PeriodToMinutes(period);
  (void)core::GetExpiration(period);
  if (err.ok() && minutes > 0) (void)utils::Sqrt(static_cast<double>(minutes));
  (void)core::PeriodToLastTime(config, period, from);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Rejected records log errors; the noise would only slow the run down.
  platform::log::SetLevel(platform::log::Level::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  core::MyConfig& config = TheConfig();

  core::Candle candle = RoundTrip<core::Candle>(text);
  (void)core::ToStruct(candle);
  (void)core::Filter(candle, config);
  if (candle.Data) {
    for (const platform::json::Value& v : *candle.Data) {
      (void)core::ToString(v);
      (void)core::ToInt64(v);
    }
  }
  ExercisePeriod(config, candle.Period, candle.Timestamp);

  core::MaX max = RoundTrip<core::MaX>(text);
  ExercisePeriod(config, max.Period, max.Timestamp);

  core::CandleList candles = RoundTrip<core::CandleList>(text);
  CheckSorted(candles, [](const std::shared_ptr<core::Candle>& c) {
    return c && c->Data && !c->Data->empty() ? core::ToInt64(c->Data->front()) : 0;
  });
  core::MaXList maxes = RoundTrip<core::MaXList>(text);
  CheckSorted(maxes, [](const std::shared_ptr<core::MaX>& m) {
    if (!m || !m->Data || m->Data->empty()) return 0.0;
    const double* d = m->Data->front().if_float64();
    return d ? *d : 0.0;
  });

  // A stored plate, and the decoded samples pushed into its lists, whatever
  // counts and items those hold.
  core::Plate plate = RoundTrip<core::Plate>(text);
  if (plate.CoasterMap) {
    for (auto& [name, coaster] : *plate.CoasterMap) {
      (void)coaster.CandleList.RPush(std::make_shared<core::Candle>(candle));
      (void)coaster.Ma7List.RPush(std::make_shared<core::MaX>(max));
    }
  }

  // The input as the configured segment list, anchoring its own period.
  core::CandleSegment segment = RoundTrip<core::CandleSegment>(text);
  boost::json::value element;
  if (platform::json::Parse(text, element).ok()) {
    boost::json::object document;
    document["softCandleSegmentList"] = boost::json::array{element, element};
    document["focusList"] = boost::json::array{element};
    config.Config = std::move(document);
    ExercisePeriod(config, segment.Seg, candle.Timestamp);
    ExercisePeriod(config, segment.Seg, platform::time::Now());
    (void)core::Filter(candle, config);
    config.Config = nullptr;
  }
  return 0;
}
