// Host information, clocks and the platform identity.
#include <unistd.h>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/host_info.h"
#include "platform/platform_identity.h"
#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

using test::ScopedEnv;
using ::testing::Contains;

TEST(HostInfo, LoopbackAndHostName) {
  auto addresses = LocalIPv4Addresses();
  EXPECT_THAT(addresses, Contains("127.0.0.1"));
  // A colon turns up in IPv6 text but not in dotted IPv4, so one character search is enough to
  // tell the families apart.
  for (const auto& a : addresses) EXPECT_EQ(a.find(':'), std::string::npos) << "IPv4 only: " << a;
  // The buffer starts zeroed and gethostname is offered one byte less than its size, so the last
  // byte stays zero and the comparison below reads a terminated string even if the name filled the
  // rest.
  char expected[256] = {};
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(HostName(), expected);
}

TEST(HostInfo, NamesResolveFromTheHostsFileAndTheLoopbackNetIsOneRange) {
  EXPECT_THAT(HostAddresses("localhost"), Contains("127.0.0.1"));
  EXPECT_TRUE(HostAddresses("").empty());
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},  {"127.0.1.1", true},  {"127.255.255.254", true},
               {"126.0.0.1", false}, {"128.0.0.1", false}, {"10.127.0.1", false},
               {"localhost", false}, {"", false},          {"127.0.0.1x", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
}

// Local times are checked in a zone with summer time, so a wrong DST guess shows as an hour.
class LocalZone : public ::testing::Test {
 protected:
  // The tz member is constructed before SetUp runs, so TZ already holds the Warsaw rules when
  // tzset reads them.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }
  // The Warsaw rules written out, so no time zone database is needed.
  ScopedEnv tz{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(LocalZone, ManualClockSetsLocalTimeInSummerAndWinter) {
  // The dates sit on edges. In 2026 the last Sunday of March is the 29th, when clocks jump from
  // 02:00 to 03:00, so 03:00 is the first moment of summer time. 2024 supplies a leap day one
  // second before it ends.
  struct Case {
    int y, mo, d, h, mi, s;
  } cases[] = {{2026, 7, 15, 12, 30, 5},
               {2026, 1, 2, 0, 0, 0},
               {2026, 3, 29, 3, 0, 0},
               {2024, 2, 29, 23, 59, 59}};
  ManualClock clock;
  for (const auto& c : cases) {
    const uint64_t before = clock.NowMs();
    clock.SetLocalTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
    std::tm tm = clock.LocalTime();
    EXPECT_EQ(tm.tm_year + 1900, c.y);
    EXPECT_EQ(tm.tm_mon + 1, c.mo);
    EXPECT_EQ(tm.tm_mday, c.d);
    EXPECT_EQ(tm.tm_hour, c.h);
    EXPECT_EQ(tm.tm_min, c.mi);
    EXPECT_EQ(tm.tm_sec, c.s);
    EXPECT_EQ(clock.NowMs(), before) << "the monotonic reading is kept";
  }
  // Noon in July is 10:00 UTC in Warsaw (summer time).
  clock.SetLocalTime(2026, 7, 15, 12, 0, 0);
  // A winter offset applied to this July noon would give 11 here instead of 10, which reading the
  // time back through LocalTime alone might hide.
  std::time_t wall = clock.WallTime();
  std::tm utc{};
  gmtime_r(&wall, &utc);
  EXPECT_EQ(utc.tm_hour, 10);
}

TEST(ManualClock, BothReadingsAdvanceTogether) {
  ManualClock clock(5000, 1'700'000'000);
  // 999 ms is short of a full second, so wall time stands still. The 1 ms that follows completes
  // it, which shows that the clock carries the leftover milliseconds between calls instead of
  // rounding each one away.
  clock.AdvanceMs(999);
  EXPECT_EQ(clock.NowMs(), 5999u);
  EXPECT_EQ(clock.WallTime(), 1'700'000'000);
  clock.AdvanceMs(1);
  EXPECT_EQ(clock.WallTime(), 1'700'000'001);
  clock.AdvanceSeconds(59);
  EXPECT_EQ(clock.NowMs(), 65000u);
  EXPECT_EQ(clock.WallTime(), 1'700'000'060);
  clock.SetWallTime(1'800'000'000);
  // Of the 2500 ms only the two whole seconds show in the wall time.
  clock.AdvanceMs(2500);
  EXPECT_EQ(clock.WallTime(), 1'800'000'002);
}

TEST(SystemClock, MonotonicAndWallTimeAreReal) {
  Clock& clock = DefaultClock();
  uint64_t a = clock.NowMs();
  uint64_t b = clock.NowMs();
  // Equality is allowed because both readings can fall within the same millisecond.
  EXPECT_LE(a, b);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The timespec is brought to milliseconds, seconds times 1000 plus nanoseconds over a million.
  // The wide tolerance covers a delay between the two readings.
  EXPECT_NEAR(static_cast<double>(b), ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6, 1000.0);
  EXPECT_NEAR(static_cast<double>(clock.WallTime()), static_cast<double>(std::time(nullptr)), 2.0);
}

class PlatformIdentityTest : public ::testing::Test {
 protected:
  // The override is set through a free function and outlives the fixture, so it is cleared here
  // even when a test stops early.
  void TearDown() override { ResetPlatformForTesting(); }
};

TEST_F(PlatformIdentityTest, DefaultIsNtFiveZero) {
  ScopedEnv env("TRVX_PLATFORM", "");
  PlatformIdentity id = CurrentPlatform();
  EXPECT_EQ(id.platformId, 2u);
  EXPECT_EQ(id.major, 5u);
  EXPECT_EQ(id.minor, 0u);
}

TEST_F(PlatformIdentityTest, EnvironmentOverridesAndTestsOverrideBoth) {
  // Minor 1 differs from the default 0, so a pass means the variable was really read.
  ScopedEnv env("TRVX_PLATFORM", "2.5.1");
  EXPECT_EQ(CurrentPlatform().minor, 1u);
  SetPlatformForTesting({1, 4, 10});
  PlatformIdentity id = CurrentPlatform();
  EXPECT_EQ(id.platformId, 1u);
  EXPECT_EQ(id.major, 4u);
  EXPECT_EQ(id.minor, 10u);
  ResetPlatformForTesting();
  // Getting 1 again, not 10 or 0, shows that the reset drops only the override and the environment
  // counts once more.
  EXPECT_EQ(CurrentPlatform().minor, 1u);
}

TEST_F(PlatformIdentityTest, MalformedEnvironmentIsIgnored) {
  for (const char* bad : {"2.5", "2.5.1.0", "a.b.c", "2..0", "2.5.-1", " 2.5.1", "2.5.1x"}) {
    ScopedEnv env("TRVX_PLATFORM", bad);
    PlatformIdentity id = CurrentPlatform();
    EXPECT_TRUE(id.platformId == 2 && id.major == 5 && id.minor == 0) << bad;
  }
}

}  // namespace
}  // namespace trvx::platform
