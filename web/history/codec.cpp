/*
 * Packs samples and rolled-up rows into blobs of variable-length integers, reads them back, and
 * merges rows into longer ones. A blob holds no field names or lengths, so an encoder and its
 * decoder must handle the same values in the same order. A decoder fills its target as it reads
 * and may leave it half changed when it returns false. RowMerger is fed with Add until Take hands
 * out the merged row and starts over.
 */
#include "web/history/codec.h"

#include <algorithm>
#include <cmath>

namespace history {

namespace {

// Seven bits go into a byte, lowest first, and the top bit says that more follow: 300 becomes 0xAC
// 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Folds the sign into the lowest bit so that small negative values stay short too: -1 becomes 1, 1
// becomes 2, and -64 becomes 127, still one byte.
void PutSigned(std::string& out, int64_t v) {
  PutVarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

// Reads the blob front to back; any read past its end or an overlong number fails it.
class Reader {
 public:
  explicit Reader(std::string_view blob) : p_(blob) {}
  bool Varint(uint64_t& v) {
    v = 0;
    // Shifts 0 to 63 allow ten bytes; a tenth that still announces another one ends the loop and
    // fails the read.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_.empty()) return false;
      const auto b = static_cast<uint8_t>(p_.front());
      p_.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool Signed(int64_t& v) {
    uint64_t u = 0;
    if (!Varint(u)) return false;
    // Undoes PutSigned: 1 gives 0 ^ -1 = -1, and 2 gives 1 ^ 0 = 1.
    v = static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
    return true;
  }
  // A value that has to fit `T`.
  template <class T>
  bool Int(T& out) {
    int64_t v = 0;
    if (!Signed(v) || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  template <class T>
  bool Unsigned(T& out) {
    uint64_t v = 0;
    if (!Varint(v) || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
  bool AtEnd() const { return p_.empty(); }

 private:
  std::string_view p_;
};

constexpr uint8_t kVersion = 1;

}  // namespace

SeriesValues ValuesOf(const Sample& s) {
  SeriesValues v{};
  size_t i = 0;
  // The order of ForEachReading is the series index and so the place in the blob; moving a reading
  // would change what stored blobs mean without any error.
  trvx::ForEachReading([&](const auto& f) { v[i++] = static_cast<int32_t>(s.readings.*f.member); });
  v[kShutdownLeftSeries] = s.shutdownLeft;
  return v;
}

void SetValues(Sample& s, const SeriesValues& v) {
  size_t i = 0;
  trvx::ForEachReading([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    const int32_t x = v[i++];
    s.readings.*f.member = static_cast<T>(
        std::clamp<int64_t>(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  });
  s.shutdownLeft = v[kShutdownLeftSeries];
}

std::string EncodeSample(const Sample& s) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  PutVarint(out, s.state);
  for (int32_t v : ValuesOf(s)) PutSigned(out, v);
  return out;
}

bool DecodeSample(std::string_view blob, Sample& s) {
  Reader r(blob);
  uint8_t version = 0;
  if (!r.Unsigned(version) || version != kVersion || !r.Unsigned(s.state)) return false;
  SeriesValues v{};
  for (int32_t& x : v) {
    if (!r.Int(x)) return false;
  }
  SetValues(s, v);
  return r.AtEnd();
}

// Per series: its average, and when the span moved, the distance down to its minimum and up
// to its maximum. A bit per series says which moved.
std::string EncodeRow(const HistoryRow& row) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  PutSigned(out, row.seconds);
  PutVarint(out, row.samples);
  PutVarint(out, row.state);
  PutVarint(out, row.stateMask);
  uint64_t moved = 0;
  for (size_t i = 0; i < kSeriesCount; ++i) {
    const Stat& st = row.series[i];
    // One bit per series in a 64-bit word, so kSeriesCount must not pass 64.
    if (st.min != st.avg || st.max != st.avg) moved |= uint64_t{1} << i;
  }
  PutVarint(out, moved);
  for (size_t i = 0; i < kSeriesCount; ++i) {
    const Stat& st = row.series[i];
    PutSigned(out, st.avg);
    if (moved & (uint64_t{1} << i)) {
      // Widened first, as the distance between two 32-bit values may not fit 32 bits. An average
      // of 230 in a span of 228 to 233 is written as 230, 2, 3.
      PutSigned(out, static_cast<int64_t>(st.avg) - st.min);
      PutSigned(out, static_cast<int64_t>(st.max) - st.avg);
    }
  }
  return out;
}

bool DecodeRow(std::string_view blob, HistoryRow& row) {
  Reader r(blob);
  uint8_t version = 0;
  uint64_t moved = 0;
  if (!r.Unsigned(version) || version != kVersion || !r.Int(row.seconds) ||
      !r.Unsigned(row.samples) || !r.Unsigned(row.state) || !r.Unsigned(row.stateMask) ||
      !r.Varint(moved)) {
    return false;
  }
  for (size_t i = 0; i < kSeriesCount; ++i) {
    Stat& st = row.series[i];
    if (!r.Int(st.avg)) return false;
    st.min = st.max = st.avg;
    if (moved & (uint64_t{1} << i)) {
      int64_t down = 0, up = 0;
      if (!r.Signed(down) || !r.Signed(up)) return false;
      const int64_t lo = st.avg - down, hi = st.avg + up;
      if (lo < INT32_MIN || hi > INT32_MAX) return false;
      st.min = static_cast<int32_t>(lo);
      st.max = static_cast<int32_t>(hi);
    }
  }
  return r.AtEnd();
}

HistoryRow RowOf(int64_t time, const Sample& s) {
  HistoryRow row;
  row.time = time;
  row.seconds = 1;
  row.samples = 1;
  row.state = s.state;
  // State 3 sets bit 3, giving 8; a state of 16 or more has no bit in the 16-bit mask.
  row.stateMask = static_cast<uint16_t>(s.state < 16 ? 1u << s.state : 0);
  const SeriesValues v = ValuesOf(s);
  for (size_t i = 0; i < kSeriesCount; ++i) row.series[i] = {v[i], v[i], v[i]};
  return row;
}

void RowMerger::Add(const HistoryRow& r) {
  ++rows_;
  samples_ += r.samples;
  mask_ = static_cast<uint16_t>(mask_ | r.stateMask);
  state_ = r.state;
  const uint64_t weight = std::max<uint32_t>(r.samples, 1);
  for (size_t i = 0; i < kSeriesCount; ++i) {
    const Stat& st = r.series[i];
    Acc& a = acc_[i];
    // A negative average is a marker, not a measurement: the last one is remembered, but it stays
    // out of minimum, maximum and average.
    if (st.avg < 0) {
      a.special = st.avg;
      continue;
    }
    // -1 means no value yet, which std::min would otherwise keep for good.
    a.min = a.min < 0 ? st.min : std::min(a.min, st.min);
    a.max = std::max(a.max, st.max);
    // 60 samples averaging 230 and 30 averaging 227 make 20610 / 90 = 229.
    a.sum += static_cast<double>(st.avg) * static_cast<double>(weight);
    a.weight += weight;
  }
}

HistoryRow RowMerger::Take(int64_t time, int32_t seconds) {
  HistoryRow row;
  row.time = time;
  row.seconds = seconds;
  row.samples = samples_;
  row.state = state_;
  row.stateMask = mask_;
  for (size_t i = 0; i < kSeriesCount; ++i) {
    const Acc& a = acc_[i];
    if (a.weight == 0) {
      row.series[i] = {a.special, a.special, a.special};
    } else {
      const auto avg = static_cast<int32_t>(std::lround(a.sum / static_cast<double>(a.weight)));
      row.series[i] = {a.min, std::clamp(avg, a.min, a.max), a.max};
    }
  }
  *this = RowMerger{};
  return row;
}

}  // namespace history
