#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/history/store.h"

// How samples and rolled-up rows are kept in the file: each row's values packed into one
// blob of variable-length integers. A one-column-per-value row costs SQLite a header byte
// and at least one value byte per column; packed, a value that did not move in a span costs
// one byte, and ten years of hours fit the budget per UPS.
namespace history {

using SeriesValues = std::array<int32_t, kSeriesCount>;

SeriesValues ValuesOf(const Sample& s);
void SetValues(Sample& s, const SeriesValues& v);

std::string EncodeSample(const Sample& s);
bool DecodeSample(std::string_view blob, Sample& s);  // `time` is not in the blob

std::string EncodeRow(const HistoryRow& r);
bool DecodeRow(std::string_view blob, HistoryRow& r);  // `time` is not in the blob

// A raw sample as a row of one second.
HistoryRow RowOf(int64_t time, const Sample& s);

// Merges rows into one row of a longer span: minimum of the minima, maximum of the maxima,
// average weighted by the samples behind each row; the state of the last row.
class RowMerger {
 public:
  void Add(const HistoryRow& r);
  bool Empty() const { return rows_ == 0; }
  // The merged row, starting at `time` and `seconds` long; the merger starts over.
  HistoryRow Take(int64_t time, int32_t seconds);

 private:
  struct Acc {
    int32_t min = -1, max = -1, special = -2;
    double sum = 0;
    uint64_t weight = 0;
  };
  std::array<Acc, kSeriesCount> acc_{};
  uint32_t samples_ = 0;
  uint16_t mask_ = 0;
  uint8_t state_ = 9;
  size_t rows_ = 0;
};

}  // namespace history
