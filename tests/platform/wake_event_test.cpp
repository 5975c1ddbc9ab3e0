// The wake event a sleeping thread waits on together with its timer or its line.
#include "platform/wake_event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace trvx::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WakeEvent, StaysRaisedUntilLoweredAndRaisingTwiceIsOnce) {
  WakeEvent e;
  EXPECT_FALSE(e.Wait(0));
  e.Raise();
  e.Raise();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));  // a wait does not lower it
  e.Lower();
  EXPECT_FALSE(e.Wait(0));
  e.Lower();  // lowering a lowered event is harmless
  EXPECT_FALSE(e.Wait(0));
}

TEST(WakeEvent, ASleeperWakesWhenRaisedNotAtItsDeadline) {
  WakeEvent e;
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    e.Raise();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(e.Wait(10000));
  EXPECT_LT(Clock::now() - start, 5s);
  raiser.join();
  // Without a raise the whole time passes.
  e.Lower();
  const auto quiet = Clock::now();
  EXPECT_FALSE(e.Wait(150));
  EXPECT_GE(Clock::now() - quiet, 140ms);
}

TEST(WakeEvent, ALineAndTheEventAreWaitedOnTogether) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  WakeEvent e;
  EXPECT_FALSE(WaitReadableOrWoken(fds[0], &e, 0));
  EXPECT_FALSE(WaitReadableOrWoken(fds[0], nullptr, 0));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(WaitReadableOrWoken(fds[0], &e, 10000));
  char c;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  e.Raise();
  EXPECT_TRUE(WaitReadableOrWoken(fds[0], &e, 10000));
  e.Lower();
  ::close(fds[1]);  // a hung-up line ends the wait as well
  EXPECT_TRUE(WaitReadableOrWoken(fds[0], &e, 10000));
  ::close(fds[0]);
}

}  // namespace
}  // namespace trvx::platform
