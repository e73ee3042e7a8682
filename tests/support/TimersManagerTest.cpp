/*
 * Drives TimersManager through a ManualClock so that timer runs follow simulated time. The
 * manager's thread sleeps on the clock until the earliest due time, calls onPeriodExpired on the
 * handlers that are due, and goes back to sleep. Tests advance the clock, then wait until the run
 * count is reached with one sleeper, meaning the thread has finished that pass.
 * registerTimerHandler returns a non-zero id, or 0 on rejection; removeTimerHandler takes that id,
 * waits for a handler that is running, and can delete it. The last test uses the process-wide
 * manager with a clock installed after it started.
 */
#include <CommonDll/Clock.h>
#include <CommonDll/TimersManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/TestUtil.h"

using support_test::LineRecorder;
using support_test::WaitFor;

namespace {

// Counts runs and removal callbacks; onRun lets a test block or act inside the timer thread's
// call, and the optional flag reports when the manager deletes the handler.
class CountingHandler : public TimerHandler {
 public:
  explicit CountingHandler(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~CountingHandler() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  void onPeriodExpired() override {
    ++runs;
    if (onRun) onRun();
  }
  void onTimerRemoved() override { ++removedCalls; }

  std::atomic<int> runs{0};
  std::atomic<int> removedCalls{0};
  std::function<void()> onRun;

 private:
  std::atomic<bool>* destroyed_;
};

class TimersManagerTest : public testing::Test {
 protected:
  // The timer thread has handled everything due and is back asleep.
  bool Settled(const CountingHandler& handler, int runs) {
    // The run count alone is not enough: it can reach its value before the thread is back waiting,
    // and the next Advance must find the thread waiting.
    return WaitFor([&] { return handler.runs == runs && clock_.Sleepers() == 1; });
  }

  ManualClock clock_{1000};
  // Declared after clock_, so it is built after the clock it sleeps on and destroyed before it.
  TimersManager timers_{&clock_};
};

TEST_F(TimersManagerTest, PeriodicHandlerRunsOncePerElapsedPeriod) {
  CountingHandler handler;
  const int64_t id = timers_.registerTimerHandler(0, 100, &handler);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(Settled(handler, 0));
  for (int step = 1; step <= 7; ++step) {
    clock_.Advance(50);
    // With a first delay of 0, the first run waits a full period. After step * 50 ms the expected
    // runs are step * 50 / 100: 0 at 50 ms, 1 at 100 and 150 ms, and 3 at 350 ms.
    ASSERT_TRUE(Settled(handler, step * 50 / 100)) << "after " << step * 50 << " ms";
  }
  EXPECT_EQ(handler.runs.load(), 3);
  EXPECT_TRUE(timers_.removeTimerHandler(id, false));
  // Removal calls onTimerRemoved once.
  EXPECT_EQ(handler.removedCalls.load(), 1);
}

TEST_F(TimersManagerTest, FirstDelayAndFallingBehind) {
  CountingHandler handler;
  // The first run is due at 1030, the next at 1130.
  const int64_t id = timers_.registerTimerHandler(30, 100, &handler);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(Settled(handler, 0));
  clock_.Advance(30);
  ASSERT_TRUE(Settled(handler, 1));
  // Far behind: one run, not one per missed period; then back on a period from now.
  clock_.Advance(1000);
  // Time is now 2030, and the handler ran once for the whole gap. The next due time is 2130, so 99
  // ms more brings no run and the following 1 ms does.
  ASSERT_TRUE(Settled(handler, 2));
  clock_.Advance(99);
  ASSERT_TRUE(Settled(handler, 2));
  clock_.Advance(1);
  ASSERT_TRUE(Settled(handler, 3));
  EXPECT_TRUE(timers_.removeTimerHandler(id, false));
}

TEST_F(TimersManagerTest, EarlierRegistrationWakesTheSleepingTimerThread) {
  CountingHandler slow;
  CountingHandler fast;
  ASSERT_NE(timers_.registerTimerHandler(0, 10000, &slow), 0);
  ASSERT_TRUE(Settled(slow, 0));
  ASSERT_NE(timers_.registerTimerHandler(0, 100, &fast), 0);
  // After the fast handler is registered, the thread must go back to sleep until 1100 instead of
  // 11000, or the 100 ms advance would not run it.
  ASSERT_TRUE(WaitFor([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(100);
  ASSERT_TRUE(Settled(fast, 1));
  EXPECT_EQ(slow.runs.load(), 0);
  EXPECT_EQ(timers_.Count(), 2u);
}

TEST_F(TimersManagerTest, RemovalFromAnotherThreadWaitsForTheRunningHandler) {
  CountingHandler handler;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  handler.onRun = [&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  };
  const int64_t id = timers_.registerTimerHandler(0, 100, &handler);
  ASSERT_TRUE(WaitFor([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(100);
  // The handler is now blocked inside onRun on the timer thread.
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));

  std::atomic<bool> finishedWhenRemoved{false};
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    removed = timers_.removeTimerHandler(id, false);
    // Read right after removeTimerHandler returns: true means the call did not return before the
    // running handler finished.
    finishedWhenRemoved = finished.load();
  });
  // Give the remover a chance to reach its wait before the handler is let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_TRUE(finishedWhenRemoved.load());
  EXPECT_EQ(handler.removedCalls.load(), 1);

  // Once removed, later periods bring no runs, and the id is no longer known.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(100);
    ASSERT_TRUE(Settled(handler, 1));
  }
  EXPECT_EQ(timers_.Count(), 0u);
  EXPECT_FALSE(timers_.removeTimerHandler(id, false));
}

TEST_F(TimersManagerTest, HandlerRemovesItself) {
  for (bool deleteHandler : {false, true}) {
    SCOPED_TRACE(deleteHandler ? "delete" : "keep");
    std::atomic<bool> destroyed{false};
    std::atomic<int> runs{0};
    std::atomic<int> removeResult{-1};
    auto* handler = new CountingHandler(&destroyed);
    int64_t id = 0;
    handler->onRun = [&] {
      ++runs;
      // id is assigned when registration returns, before the first run at +100 ms, so the handler
      // reads the real id here.
      removeResult = timers_.removeTimerHandler(id, deleteHandler) ? 1 : 0;
      EXPECT_FALSE(destroyed.load());  // never deleted while it runs
    };
    id = timers_.registerTimerHandler(0, 100, handler);
    ASSERT_TRUE(WaitFor([&] { return clock_.Sleepers() == 1; }));
    clock_.Advance(100);
    ASSERT_TRUE(WaitFor([&] { return runs == 1 && clock_.Sleepers() == 1; }));
    EXPECT_EQ(removeResult.load(), 1);
    EXPECT_EQ(timers_.Count(), 0u);
    // When deletion is requested, the handler is destroyed only after onRun has returned.
    EXPECT_EQ(destroyed.load(), deleteHandler);
    // Three more periods pass without a run.
    clock_.Advance(300);
    ASSERT_TRUE(WaitFor([&] { return clock_.Sleepers() == 1; }));
    EXPECT_EQ(runs.load(), 1);
    if (!deleteHandler) {
      EXPECT_EQ(handler->removedCalls.load(), 1);
      // The manager kept this handler, so the test frees it.
      delete handler;
    }
  }
}

TEST_F(TimersManagerTest, RemoveWithDeleteFreesAnIdleHandler) {
  std::atomic<bool> destroyed{false};
  auto* handler = new CountingHandler(&destroyed);
  const int64_t id = timers_.registerTimerHandler(0, 100, handler);
  ASSERT_NE(id, 0);
  EXPECT_TRUE(timers_.removeTimerHandler(id, true));
  EXPECT_TRUE(destroyed.load());
  // A second removal of the same id reports failure.
  EXPECT_FALSE(timers_.removeTimerHandler(id, true));
}

TEST_F(TimersManagerTest, RegistrationRejectsBadArguments) {
  CountingHandler handler;
  // A null handler and zero or negative periods get id 0, and nothing is added.
  EXPECT_EQ(timers_.registerTimerHandler(0, 100, nullptr), 0);
  EXPECT_EQ(timers_.registerTimerHandler(0, 0, &handler), 0);
  EXPECT_EQ(timers_.registerTimerHandler(0, -5, &handler), 0);
  EXPECT_EQ(timers_.Count(), 0u);
}

TEST(TimerHandlerTest, DefaultRunLogsItsLine) {
  LineRecorder recorder;
  TimerHandler handler;
  handler.onPeriodExpired();
  // The base class's default callback only logs, and this exact line is expected.
  EXPECT_TRUE(recorder.Saw("TimerHandler  onPeriodExpired()...."));
}

TEST(ProcessTimersManagerTest, UsesTheClockInstalledAfterLoad) {
  // The process-wide manager already exists when the test body starts.
  ASSERT_NE(TimersManager::s_pTimersManager, nullptr);
  TimersManager& timers = *TimersManager::s_pTimersManager;
  ManualClock clock(5000);
  // Installed after that manager started; the test expects its thread to sleep on this clock from
  // now on.
  Clock::Install(&clock);
  CountingHandler handler;
  const int64_t id = timers.registerTimerHandler(0, 100, &handler);
  ASSERT_NE(id, 0);
  ASSERT_TRUE(WaitFor([&] { return clock.Sleepers() == 1; }));
  clock.Advance(100);
  // Back asleep (on this clock, until the next due time) before the handler goes.
  ASSERT_TRUE(WaitFor([&] { return handler.runs == 1 && clock.Sleepers() == 1; }));
  // Removed before handler, a local, goes out of scope.
  EXPECT_TRUE(timers.removeTimerHandler(id, false));

  // Move the process timer thread back to the real clock before this clock goes: it still
  // sleeps until the removed handler's next due time, so moving past it wakes the thread,
  // which then reads the real clock and sleeps there.
  Clock::Install(nullptr);
  clock.Advance(1000);
  // With no sleepers left on this clock, the thread has moved off it, so the clock can be
  // destroyed when the test ends.
  ASSERT_TRUE(WaitFor([&] { return clock.Sleepers() == 0; }));
}

}  // namespace
