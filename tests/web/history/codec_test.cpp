/*
 * Checks that samples and rows survive packing into blobs, that malformed blobs are refused, and
 * that several rows merge into one weighted row. The round-trip tests fill the series through
 * SetValues, encode, decode into a fresh object and compare, so a lost or misplaced value shows
 * up. The merge test feeds hand-made rows to a RowMerger and takes the result out once.
 */
#include "web/history/codec.h"

#include <gtest/gtest.h>

namespace history {
namespace {

// The value follows which + i, so as which runs from 0 to 3 an ordinary series meets -3, 0, 127
// and 32767 in turn. For which 1, series 0 gets 0 and series 1 gets 127.
Sample Extremes(int which) {
  Sample s;
  s.state = static_cast<uint8_t>(which % 10);
  SeriesValues v{};
  for (size_t i = 0; i < kSeriesCount; ++i) {
    switch ((which + static_cast<int>(i)) % 4) {
      case 0:
        v[i] = -3;
        break;
      case 1:
        v[i] = 0;
        break;
      case 2:
        v[i] = 127;
        break;
      default:
        v[i] = 32767;
        break;
    }
  }
  // Must come after the loop, since it overrides the rotation to try both 32-bit limits.
  v[*SeriesIndex("dwOutputPower")] = which ? INT32_MAX : INT32_MIN;
  v[kShutdownLeftSeries] = -1;
  SetValues(s, v);
  return s;
}

TEST(CodecTest, EverySeriesCrossesASampleAndARowAlone) {
  for (int which = 0; which < 4; ++which) {
    const Sample s = Extremes(which);
    Sample back;
    ASSERT_TRUE(DecodeSample(EncodeSample(s), back));
    EXPECT_EQ(back, s);
  }
  // A value in one series alone lands in that series, in a sample and in a row.
  for (size_t i = 0; i < kSeriesCount; ++i) {
    SCOPED_TRACE(SeriesName(i));
    SeriesValues v{};
    v[i] = 99;
    Sample s;
    SetValues(s, v);
    EXPECT_EQ(ValuesOf(s), v);
    HistoryRow row = RowOf(5, s);
    row.series[i] = {1, 99, 120};
    row.seconds = 3600;
    row.samples = 3600;
    HistoryRow back;
    ASSERT_TRUE(DecodeRow(EncodeRow(row), back));
    back.time = 5;
    for (size_t j = 0; j < kSeriesCount; ++j) EXPECT_EQ(back.series[j], row.series[j]) << j;
    EXPECT_EQ(back.seconds, 3600);
    EXPECT_EQ(back.samples, 3600u);
  }
  EXPECT_EQ(SeriesName(kShutdownLeftSeries), "nShutdownLeft");
  EXPECT_EQ(SeriesIndex("wInputVoltage"), 3u);
  EXPECT_FALSE(SeriesIndex("wNoSuchReading"));
}

TEST(CodecTest, DamagedBlobsAreRefused) {
  const std::string sample = EncodeSample(Extremes(1));
  HistoryRow row = RowOf(0, Extremes(2));
  row.series[0] = {-3, 5, 9};
  const std::string packed = EncodeRow(row);
  Sample s;
  HistoryRow r;
  // Each proper prefix has to fail, the empty one included, so a cut-off blob can't pass for a
  // shorter valid one.
  for (size_t cut = 0; cut < sample.size(); ++cut)
    EXPECT_FALSE(DecodeSample(sample.substr(0, cut), s)) << cut;
  for (size_t cut = 0; cut < packed.size(); ++cut)
    EXPECT_FALSE(DecodeRow(packed.substr(0, cut), r)) << cut;
  EXPECT_FALSE(DecodeSample(sample + '\0', s));
  EXPECT_FALSE(DecodeSample("\x02" + sample.substr(1), s));  // another version
  EXPECT_FALSE(DecodeSample(std::string(40, '\xff'), s));    // overlong numbers
  // A value too wide for its reading.
  std::string wide = sample.substr(0, 2) + std::string("\xfe\xff\xff\xff\x0f", 5);
  EXPECT_FALSE(DecodeSample(wide, s));
}

TEST(CodecTest, MergingWeighsBySamplesAndSkipsUnreadValues) {
  const size_t in = *SeriesIndex("wInputVoltage");
  const size_t power = *SeriesIndex("dwOutputPower");
  HistoryRow a, b, c;
  a.samples = 30, b.samples = 10, c.samples = 20;
  a.state = 0, b.state = 1, c.state = 8;
  a.stateMask = 1, b.stateMask = 2, c.stateMask = 256;
  a.series[in] = {2200, 2210, 2300};
  b.series[in] = {2100, 2290, 2400};
  // All unread, so c's 20 samples must not weigh in the voltage: dividing by 60 instead of 40
  // would pull the mean from 2230 to about 1486. They still count in out.samples.
  c.series[in] = {-1, -1, -1};
  a.series[power] = {-2, -2, -2};
  b.series[power] = {-1, -1, -1};
  c.series[power] = {-1, -1, -1};
  RowMerger m;
  for (const auto& r : {a, b, c}) m.Add(r);
  const HistoryRow out = m.Take(100, 60);
  EXPECT_EQ(out.time, 100);
  EXPECT_EQ(out.seconds, 60);
  EXPECT_EQ(out.samples, 60u);
  EXPECT_EQ(out.state, 8);
  EXPECT_EQ(out.stateMask, 1 | 2 | 256);
  EXPECT_EQ(out.series[in], (Stat{2100, 2230, 2400}));  // (2210*30 + 2290*10) / 40
  EXPECT_EQ(out.series[power], (Stat{-1, -1, -1}));     // never read: the last special value
  EXPECT_TRUE(m.Empty());
}

}  // namespace
}  // namespace history
