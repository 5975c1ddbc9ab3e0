// The readings' field list against both wire layouts: every field has its own bytes in each,
// and what one side writes the other reads back into that field alone.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "common/datagram_messages.h"
#include "common/readings.h"

namespace trvx {
namespace {

// Byte ranges of the fields must tile a layout: no gap, no overlap.
struct Span {
  size_t offset, size;
  std::string name;
};

void ExpectTiles(std::vector<Span> spans, size_t size, const std::vector<Span>& others) {
  spans.insert(spans.end(), others.begin(), others.end());
  std::vector<std::string> owner(size);
  for (const Span& s : spans) {
    for (size_t i = s.offset; i < s.offset + s.size; ++i) {
      ASSERT_LT(i, size) << s.name << " runs past the end";
      EXPECT_TRUE(owner[i].empty()) << s.name << " overlaps " << owner[i] << " at " << i;
      owner[i] = s.name;
    }
  }
  for (size_t i = 0; i < size; ++i) EXPECT_FALSE(owner[i].empty()) << "byte " << i << " unused";
}

TEST(Readings, FieldsTileTheStatusPayloadAndTheSessionBlock) {
  std::vector<Span> status, session;
  ForEachReading([&](const auto& f) {
    const size_t width = sizeof(typename std::decay_t<decltype(f)>::Type);
    status.push_back({f.statusOffset, width, std::string(f.name)});
    session.push_back({f.sessionOffset, width, std::string(f.name)});
  });
  ExpectTiles(status, kStatusPayloadSize, {});
  ExpectTiles(session, kSessionReadingsSize, {{kSessionShutdownLeftOffset, 4, "shutdownLeft"}});
  EXPECT_EQ(status.back().offset, kCountdownOffset);
}

// A value whose bytes all differ and none is 0 or 0xFF, so a byte lost or swapped shows.
template <class T>
T Distinct() {
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(0x71625344u));
}

TEST(Readings, EveryFieldRoundTripsAloneThroughBothLayouts) {
  ForEachReading([](const auto& f) {
    using Field = std::decay_t<decltype(f)>;
    SCOPED_TRACE(std::string(f.name));
    Readings r;
    r.*f.member = Distinct<typename Field::Type>();

    EXPECT_EQ(ParseStatusReadings(BuildStatusPayload(r).data()), r);

    int32_t shutdownLeft = 0;
    EXPECT_EQ(DecodeSessionReadings(EncodeSessionReadings(r, -3).data(), shutdownLeft), r);
    EXPECT_EQ(shutdownLeft, -3);

    // The server writes the same bytes from its record and the countdown beside it.
    UPSStatusRecord rec;
    int32_t countdown = 0;
    if (f.record) {
      rec.*f.record = static_cast<typename Field::Record>(r.*f.member);
    } else {
      countdown = r.*f.member;
    }
    Readings fromServer = r;
    ForEachReading([&](const auto& g) {
      if (g.name != f.name) fromServer.*g.member = g.record ? -1 : 0;
    });
    EXPECT_EQ(ParseStatusReadings(BuildStatusPayload(rec, countdown).data()), fromServer);
    UPSStatusRecord back;
    EXPECT_EQ(ParseStatusPayload(BuildStatusPayload(r).data(), back), r.lSwitchOffCountdown);
    if (f.record) {
      EXPECT_EQ(back.*f.record, rec.*f.record);
    }
  });
}

}  // namespace
}  // namespace trvx
