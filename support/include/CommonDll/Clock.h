// The one clock behind every time-based decision of the system.
//
// Contract:
// - NowMs() is a monotonic millisecond count; any thread may call it; it never blocks.
// - SleepUntil() blocks the calling thread until NowMs() >= deadline or the Sleeper is
//   interrupted. It returns false when it was interrupted. Real-time threads use it only
//   for their own pacing, never while holding a lock.
// - RealClock reads CLOCK_MONOTONIC. ManualClock only moves when a test calls Advance(),
//   which wakes every sleeper whose deadline has passed.
// - The process-wide clock (Clock::Get) is a RealClock unless a test installs another one
//   with Clock::Install before the system starts; the installed clock is not owned.
#pragma once

#include <CommonDll/Export.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

class ManualClock;

// A wake-up point for one sleeping thread. Interrupt() makes the current and every later
// SleepUntil() with this sleeper return false at once, until Reset().
class COMMONDLL_API Sleeper {
 public:
  void Interrupt();
  void Reset();
  bool Interrupted() const { return interrupted_.load(std::memory_order_acquire); }

 private:
  friend class RealClock;
  friend class ManualClock;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> interrupted_{false};
};

class COMMONDLL_API IClock {
 public:
  virtual ~IClock() = default;
  virtual int64_t NowMs() const = 0;
  virtual bool SleepUntil(int64_t deadlineMs, Sleeper& sleeper) = 0;
  bool SleepFor(int64_t ms, Sleeper& sleeper) { return SleepUntil(NowMs() + ms, sleeper); }
};

class COMMONDLL_API RealClock final : public IClock {
 public:
  int64_t NowMs() const override;
  bool SleepUntil(int64_t deadlineMs, Sleeper& sleeper) override;
};

class COMMONDLL_API ManualClock final : public IClock {
 public:
  explicit ManualClock(int64_t startMs = 1000) : now_(startMs) {}
  int64_t NowMs() const override { return now_.load(std::memory_order_acquire); }
  bool SleepUntil(int64_t deadlineMs, Sleeper& sleeper) override;
  // Moves time forward and wakes the sleepers whose deadline has come.
  void Advance(int64_t ms);
  // Number of threads currently blocked in SleepUntil (lets a test wait for a thread to
  // reach its sleep before advancing).
  int Sleepers() const;

 private:
  std::atomic<int64_t> now_;
  mutable std::mutex mutex_;  // guards sleepers_
  std::multiset<Sleeper*> sleepers_;
};

namespace Clock {
// The process-wide clock. Never null.
COMMONDLL_API IClock& Get();
// Installs a clock (nullptr restores the real one). Call before any thread uses the clock.
COMMONDLL_API void Install(IClock* clock);
}  // namespace Clock
