#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace core {

// One period's running soft-candle record (store_key::RunningRecord) and what
// was folded into it (store_key::RunningVolume), as their stored texts; empty
// text for a key that is not there.
struct RunningRecordTexts {
  std::string Record;
  std::string Volume;
};

// A segment's running records: the period in progress and the finished one
// before it, kept for its late minutes.
struct RunningRecords {
  RunningRecordTexts Current;
  RunningRecordTexts Previous;
};

// What one fold writes back; a part left empty is not written.
struct RunningRecordsWrite {
  std::optional<RunningRecordTexts> Previous;
  std::chrono::seconds PreviousExpiry{0};  // the finished period outlives its successor by no more
  std::optional<RunningRecordTexts> Current;
};

}  // namespace core
