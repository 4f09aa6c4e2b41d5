/*
 * Appends a configuration segment to a log line as one record, through the logger's RecordWriter.
 */
#include "records/candle_segment.h"

#include "platform/log/log.h"

namespace core {

void AppendLogValue(std::string& out, const CandleSegment& segment) {
  platform::log::RecordWriter(out)
      .Field(segment.StartTime)
      .Field(segment.Enabled)
      .Field(segment.Seg);
}

}  // namespace core
