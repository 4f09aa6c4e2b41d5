/*
 * Writes a moving-average sample to the log, with Data placed between two runs of plain fields;
 * Computed is left out of the line.
 */
#include "records/max.h"

#include "platform/log/log.h"
#include "records/record_data.h"

namespace core {

namespace log = platform::log;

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
