// The process clock, the real monotonic clock and the test clock.
#include <CommonDll/Clock.h>

#include <chrono>
#include <ctime>

namespace {

// A real clock wait never asks for more than this at once, so "sleep until forever"
// deadlines cannot overflow the condition variable's time arithmetic.
constexpr int64_t kLongestRealWaitMs = 60 * 60 * 1000;

std::atomic<IClock*> g_installedClock{nullptr};

// Never destroyed: threads that outlive static destruction may still read the time.
RealClock& ProcessRealClock() {
  static RealClock* const clock = new RealClock();
  return *clock;
}

}  // namespace

void Sleeper::Interrupt() {
  interrupted_.store(true, std::memory_order_release);
  // Taking the mutex orders the flag against a sleeper that is between its check and its
  // wait, so the notification cannot be lost.
  std::lock_guard<std::mutex> lock(mutex_);
  cv_.notify_all();
}

void Sleeper::Reset() { interrupted_.store(false, std::memory_order_release); }

int64_t RealClock::NowMs() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool RealClock::SleepUntil(int64_t deadlineMs, Sleeper& sleeper) {
  std::unique_lock<std::mutex> lock(sleeper.mutex_);
  for (;;) {
    if (sleeper.Interrupted()) return false;
    const int64_t now = NowMs();
    if (now >= deadlineMs) return true;
    int64_t waitMs = deadlineMs - now;
    if (waitMs > kLongestRealWaitMs) waitMs = kLongestRealWaitMs;
    sleeper.cv_.wait_for(lock, std::chrono::milliseconds(waitMs));
  }
}

bool ManualClock::SleepUntil(int64_t deadlineMs, Sleeper& sleeper) {
  std::multiset<Sleeper*>::iterator registered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    registered = sleepers_.insert(&sleeper);
  }
  bool reached;
  {
    // The time is read under the sleeper's mutex; Advance moves the time first and then
    // takes this mutex to notify, so a sleeper is either past its check or waiting.
    std::unique_lock<std::mutex> lock(sleeper.mutex_);
    for (;;) {
      if (sleeper.Interrupted()) {
        reached = false;
        break;
      }
      if (NowMs() >= deadlineMs) {
        reached = true;
        break;
      }
      sleeper.cv_.wait(lock);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sleepers_.erase(registered);
  return reached;
}

void ManualClock::Advance(int64_t ms) {
  now_.fetch_add(ms, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Sleeper* sleeper : sleepers_) {
    std::lock_guard<std::mutex> sleeperLock(sleeper->mutex_);
    sleeper->cv_.notify_all();
  }
}

int ManualClock::Sleepers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(sleepers_.size());
}

namespace Clock {

IClock& Get() {
  IClock* installed = g_installedClock.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : ProcessRealClock();
}

void Install(IClock* clock) { g_installedClock.store(clock, std::memory_order_release); }

}  // namespace Clock
