/*
 * Exercises BaseThread's lifecycle and the reference counting of RCObject under concurrency. The
 * fixture installs a ManualClock as the process clock, so thread sleeps wait on simulated time.
 * Tests advance that clock and use Sleepers() to see when a thread is parked, with WaitFor
 * bounding each wait on another thread. Thread subclasses report progress through atomic counters
 * that the test thread reads. The RCObject tests call AddReference and RemoveReference from
 * several threads and count destructor calls.
 */
#include <CommonDll/BaseThread.h>
#include <CommonDll/Clock.h>
#include <CommonDll/RCObject.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/TestUtil.h"

using support_test::LineRecorder;
using support_test::WaitFor;

namespace {

// Counts its wake-ups; each pass sleeps 100 ms on the process clock.
class PacedThread : public BaseThread {
 public:
  // Stopping here, before the derived members are destroyed, keeps Run from touching passes or
  // stoppedInSleep after they are gone; the base destructor would run too late for that.
  ~PacedThread() override { StopAndWaitForThread(); }
  std::atomic<int> passes{0};
  std::atomic<int> stoppedInSleep{0};

 protected:
  void Run() override {
    SetRunningState(true);
    while (!IsStopRequested()) {
      ++passes;
      // SleepMs returns false when a stop arrives during the sleep, so the loop counts that exit
      // and leaves.
      if (!SleepMs(100)) {
        ++stoppedInSleep;
        break;
      }
    }
  }
};

class BaseThreadTest : public testing::Test {
 protected:
  // Every BaseThread sleep in these tests waits on this clock; TearDown uninstalls it before the
  // fixture and its clock are destroyed.
  void SetUp() override { Clock::Install(&clock_); }
  void TearDown() override { Clock::Install(nullptr); }
  ManualClock clock_{1000};
};

TEST_F(BaseThreadTest, StartStopAndRestart) {
  PacedThread thread;
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start());  // already running
  // Both conditions are needed: passes alone can be read before the thread has parked on the
  // clock, and the following Advance must reach a thread that is already waiting.
  ASSERT_TRUE(WaitFor([&] { return thread.passes == 1 && clock_.Sleepers() == 1; }));
  EXPECT_TRUE(thread.IsRunning());

  clock_.Advance(100);
  ASSERT_TRUE(WaitFor([&] { return thread.passes == 2 && clock_.Sleepers() == 1; }));

  // The stop interrupts the second 100 ms sleep without time passing, so passes stays at 2 and
  // exactly one interrupted sleep is counted.
  thread.StopAndWaitForThread();
  EXPECT_FALSE(thread.IsStarted());
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_FALSE(thread.IsStopRequested());
  EXPECT_EQ(thread.stoppedInSleep.load(), 1);
  EXPECT_EQ(thread.passes.load(), 2);

  // The stop flag and the sleeper are reset: a second run sleeps normally again.
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(WaitFor([&] { return thread.passes == 3 && clock_.Sleepers() == 1; }));
  clock_.Advance(100);
  ASSERT_TRUE(WaitFor([&] { return thread.passes == 4 && clock_.Sleepers() == 1; }));
  thread.StopAndWaitForThread();
  // stoppedInSleep keeps counting across runs: one interrupted sleep per run makes 2.
  EXPECT_EQ(thread.stoppedInSleep.load(), 2);
  thread.StopAndWaitForThread();  // stopping a stopped thread does nothing
}

class ThrowingThread : public BaseThread {
 public:
  ~ThrowingThread() override { StopAndWaitForThread(); }
  std::atomic<int> runs{0};

 protected:
  void Run() override {
    SetRunningState(true);
    ++runs;
    // Throws right after marking itself running; the test expects BaseThread to log the message
    // and clear the running state.
    throw std::runtime_error("boom");
  }
};

TEST_F(BaseThreadTest, ExceptionFromRunIsLoggedAndTheThreadCanStartAgain) {
  LineRecorder recorder;
  ThrowingThread thread;
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw("BaseThread::Run() ended by exception: boom"); }));
  // Start is then retried until it succeeds rather than expected to succeed on the first call.
  ASSERT_TRUE(WaitFor([&] { return !thread.IsRunning(); }));

  // Run() returned by itself: Start takes the finished thread back and runs again.
  ASSERT_TRUE(WaitFor([&] { return thread.Start(); }));
  // runs reaching 2 shows Run executed again on the restarted thread.
  ASSERT_TRUE(WaitFor([&] { return thread.runs == 2; }));
  thread.StopAndWaitForThread();
  EXPECT_FALSE(thread.IsStarted());
}

TEST_F(BaseThreadTest, StaticSleepFollowsTheProcessClock) {
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    // The static Sleep also waits on the installed process clock, so it only returns once the test
    // advances that clock by 50 ms.
    BaseThread::Sleep(50);
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return clock_.Sleepers() == 1; }));
  // Checked after the sleeper has registered: real time has passed but simulated time has not.
  EXPECT_FALSE(done.load());
  clock_.Advance(50);
  sleeper.join();
  EXPECT_TRUE(done.load());
}

class CountedObject : public RCObject {
 public:
  explicit CountedObject(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~CountedObject() override { ++*destroyed_; }

 private:
  std::atomic<int>* destroyed_;
};

// A new object starts with one reference, as the final count of 1 shows. One more is added for
// each thread before that thread starts, so the count cannot reach zero while the threads run.
TEST(RCObjectTest, LastReferenceDestroysOnceUnderConcurrentUse) {
  std::atomic<int> destroyed{0};
  auto* object = new CountedObject(&destroyed);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    object->AddReference();  // each thread's own reference, handed over
    threads.emplace_back([object] {
      for (int i = 0; i < kRounds; ++i) {
        object->AddReference();
        object->RemoveReference();
      }
      // Releases the reference that was added for this thread before it was created.
      object->RemoveReference();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(object->ReferenceCount(), 1);
  // Dropping the creator's reference brings the count to zero and destroys the object once.
  object->RemoveReference();
  EXPECT_EQ(destroyed.load(), 1);
}

// Both threads release while the count is 2, so exactly one of the two concurrent decrements is
// the last; the spin on go starts them together, and 200 rounds vary which one wins.
TEST(RCObjectTest, ConcurrentLastReleasesDestroyExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> destroyed{0};
    auto* object = new CountedObject(&destroyed);
    object->AddReference();
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go) {
      }
      object->RemoveReference();
    });
    std::thread b([&] {
      while (!go) {
      }
      object->RemoveReference();
    });
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(destroyed.load(), 1);
  }
}

}  // namespace
