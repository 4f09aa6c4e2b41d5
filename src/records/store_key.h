#pragma once

// Every key of the local store is spelled here and nowhere else.
//
// WARNING: this layout is stored data. Deployed stores hold keys spelled so,
// and the indicators read back what earlier runs wrote; renaming a key loses
// that history unless the store is migrated.
//
//   candle{period}|{instID}|ts:{ms}            one candle (string, expires)
//   candle{period}|{instID}|ts:{ms}|refer      marks the candle as indexed
//   candle{period}|{instID}|sortedSet          candle keys scored by start ms
//   ma{n}|candle{period}|{instID}|ts:{ms}      one n-period moving average
//   ma{n}|candle{period}|{instID}|sortedSet    moving-average keys by ms
//   {instID}|tickerInfo                        the latest ticker
//   {instID}|plate                             a stored series, read only
//   {instID}|{period}|candleData               running soft-candle record
//   {instID}|{period}|candleVolume             its volumes
//   {instID}|{period}|previousCandleData       the period before it (expires)
//   {instID}|{period}|previousCandleVolume     its volumes (expires)
//
// A sample key's sorted set is found at its first "ts:", which is why
// identifiers and periods holding "|" or "ts:" are refused before a key is
// built (records/key_part.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::store_key {

namespace detail {

inline constexpr std::string_view kCandlePrefix = "candle";
inline constexpr std::string_view kTimeTag = "ts:";
inline constexpr std::string_view kSetTag = "sortedSet";

inline std::string Join(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out += p;
  return out;
}

// "candle{period}|{instID}|" — the series part that samples and sets share.
inline std::string CandleSeries(std::string_view period, std::string_view inst_id) {
  return Join({kCandlePrefix, period, "|", inst_id, "|"});
}

// The moving-average prefix "ma{n}|".
inline std::string AveragePrefix(std::int64_t count) { return "ma" + std::to_string(count) + "|"; }

// The period of a "candle{period}|..." piece up to its first "|".
inline std::optional<std::string> PeriodOfCandlePiece(std::string_view name) {
  const std::string_view piece = name.substr(0, name.find('|'));
  if (!piece.starts_with(kCandlePrefix)) return std::nullopt;
  return std::string(piece.substr(kCandlePrefix.size()));
}

}  // namespace detail

// candle{period}|{instID}|ts:{ms}
inline std::string Candle(std::string_view period, std::string_view inst_id, std::int64_t ms) {
  return detail::CandleSeries(period, inst_id) + std::string(detail::kTimeTag) + std::to_string(ms);
}

// candle{period}|{instID}|sortedSet
inline std::string CandleSet(std::string_view period, std::string_view inst_id) {
  return detail::CandleSeries(period, inst_id) + std::string(detail::kSetTag);
}

// ma{n}|candle{period}|{instID}|ts:{ms}
inline std::string MovingAverage(std::int64_t count, std::string_view period,
                                 std::string_view inst_id, std::int64_t ms) {
  return detail::AveragePrefix(count) + Candle(period, inst_id, ms);
}

// ma{n}|candle{period}|{instID}|sortedSet
inline std::string MovingAverageSet(std::int64_t count, std::string_view period,
                                    std::string_view inst_id) {
  return detail::AveragePrefix(count) + CandleSet(period, inst_id);
}

// The reference key that marks a sample key as entered into its sorted set.
inline std::string Reference(std::string_view sample_key) {
  return detail::Join({sample_key, "|refer"});
}

// The sorted set of a candle or moving-average key: the key up to its first
// "ts:", then "sortedSet". A key without "ts:" gets "sortedSet" appended.
inline std::string SetOfSample(std::string_view sample_key) {
  return detail::Join({sample_key.substr(0, sample_key.find(detail::kTimeTag)), detail::kSetTag});
}

// {instID}|tickerInfo
inline std::string Ticker(std::string_view inst_id) {
  return detail::Join({inst_id, "|tickerInfo"});
}

// {instID}|plate
inline std::string Plate(std::string_view inst_id) { return detail::Join({inst_id, "|plate"}); }

// {instID}|{period}|candleData
inline std::string RunningRecord(std::string_view inst_id, std::string_view period) {
  return detail::Join({inst_id, "|", period, "|candleData"});
}

// {instID}|{period}|candleVolume
inline std::string RunningVolume(std::string_view inst_id, std::string_view period) {
  return detail::Join({inst_id, "|", period, "|candleVolume"});
}

// {instID}|{period}|previousCandleData
inline std::string PreviousRunningRecord(std::string_view inst_id, std::string_view period) {
  return detail::Join({inst_id, "|", period, "|previousCandleData"});
}

// {instID}|{period}|previousCandleVolume
inline std::string PreviousRunningVolume(std::string_view inst_id, std::string_view period) {
  return detail::Join({inst_id, "|", period, "|previousCandleVolume"});
}

// The period of a candle set or key ("candle5m|X|sortedSet" -> "5m"); none
// when the name does not start with "candle".
inline std::optional<std::string> PeriodOfCandleSet(std::string_view set_name) {
  return detail::PeriodOfCandlePiece(set_name);
}

// The period of a moving-average set ("ma7|candle5m|X|sortedSet" -> "5m").
inline std::optional<std::string> PeriodOfMovingAverageSet(std::string_view set_name) {
  const std::size_t bar = set_name.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return detail::PeriodOfCandlePiece(set_name.substr(bar + 1));
}

}  // namespace core::store_key
