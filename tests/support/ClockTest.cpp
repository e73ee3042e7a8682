/*
 * Checks the clock abstraction: ManualClock's simulated time and how it wakes sleepers,
 * RealClock's handling of past deadlines and interrupts, and Clock::Install switching the
 * process-wide clock that the time helpers read. A thread sleeps on a clock through a Sleeper that
 * another thread can interrupt. Tests wait for Sleepers() to count the thread before advancing
 * time, so each advance reaches a thread that is already parked.
 */
#include <CommonDll/Clock.h>
#include <CommonDll/TimeUtils.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/TestUtil.h"

using support_test::WaitFor;

namespace {

TEST(ManualClockTest, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
  ManualClock clock(1000);
  Sleeper sleeper;
  std::atomic<int64_t> wokeAt{-1};
  std::atomic<bool> reached{false};
  std::thread sleeperThread([&] {
    // The deadline is 1000 + 100 = 1100; the two advances below reach 1099, one short, and the
    // final 1 ms reaches it.
    reached = clock.SleepFor(100, sleeper);
    wokeAt = clock.NowMs();
  });
  ASSERT_TRUE(WaitFor([&] { return clock.Sleepers() == 1; }));

  clock.Advance(50);
  clock.Advance(49);
  EXPECT_EQ(wokeAt.load(), -1);
  clock.Advance(1);
  sleeperThread.join();

  EXPECT_TRUE(reached.load());
  EXPECT_EQ(wokeAt.load(), 1100);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(ManualClockTest, AdvanceWakesEverySleeperWhoseDeadlineHasCome) {
  ManualClock clock(0);
  Sleeper sleepers[3];
  const int64_t deadlines[3] = {50, 100, 200};
  std::atomic<int> awake{0};
  std::thread threads[3];
  for (int i = 0; i < 3; ++i) {
    threads[i] = std::thread([&, i] {
      // Deadlines are absolute: advancing from 0 to 100 wakes the sleepers due at 50 and 100 and
      // leaves the one due at 200, which the second advance releases.
      EXPECT_TRUE(clock.SleepUntil(deadlines[i], sleepers[i]));
      EXPECT_GE(clock.NowMs(), deadlines[i]);
      ++awake;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return clock.Sleepers() == 3; }));

  clock.Advance(100);
  ASSERT_TRUE(WaitFor([&] { return awake == 2 && clock.Sleepers() == 1; }));
  clock.Advance(100);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(awake.load(), 3);
}

TEST(ManualClockTest, InterruptEndsTheSleepUntilReset) {
  ManualClock clock(1000);
  Sleeper sleeper;
  std::atomic<int> result{-1};
  std::thread sleeperThread([&] { result = clock.SleepFor(100, sleeper) ? 1 : 0; });
  ASSERT_TRUE(WaitFor([&] { return clock.Sleepers() == 1; }));

  // Interrupt ends the sleep without any time passing, so SleepFor reports false and NowMs is
  // still 1000.
  sleeper.Interrupt();
  sleeperThread.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.NowMs(), 1000);

  // Still interrupted: even a deadline already past reports the interruption.
  EXPECT_FALSE(clock.SleepUntil(0, sleeper));
  sleeper.Reset();
  EXPECT_TRUE(clock.SleepUntil(0, sleeper));
}

TEST(RealClockTest, InterruptWakesALongSleepAndPastDeadlinesReturnAtOnce) {
  RealClock clock;
  Sleeper sleeper;
  // A deadline 1 ms in the past returns true without waiting.
  EXPECT_TRUE(clock.SleepUntil(clock.NowMs() - 1, sleeper));

  std::atomic<int> result{-1};
  std::thread sleeperThread([&] { result = clock.SleepFor(3600 * 1000, sleeper) ? 1 : 0; });
  // The interrupt may land before the thread begins sleeping; the sleep still ends because the
  // Sleeper stays interrupted until Reset, as the previous test shows for the manual clock.
  sleeper.Interrupt();
  sleeperThread.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(ProcessClockTest, InstalledClockDrivesTimeUtilsUntilUninstalled) {
  ManualClock clock(4242);
  Clock::Install(&clock);
  EXPECT_EQ(&Clock::Get(), &clock);
  // Both TimeUtils::Milliseconds and GetTickCount64Ms read the installed clock: 4242, then 4242 +
  // 8 = 4250.
  EXPECT_EQ(TimeUtils::Milliseconds(), 4242);
  clock.Advance(8);
  EXPECT_EQ(GetTickCount64Ms(), 4250);
  Clock::Install(nullptr);

  // Uninstalling brings back a different default clock; since its values are real time, only their
  // order is checked.
  EXPECT_NE(&Clock::Get(), &clock);
  const int64_t first = TimeUtils::Milliseconds();
  EXPECT_GE(TimeUtils::Milliseconds(), first);
}

}  // namespace
