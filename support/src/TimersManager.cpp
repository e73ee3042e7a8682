// Periodic timers on one timer thread that sleeps on the clock until the earliest due time.
#include <CommonDll/TimersManager.h>

#include <CommonDll/AssertLogger.h>

#include <exception>
#include <limits>
#include <system_error>

namespace {
// The sleep deadline used while no timer is registered; real clock waits are split into hour-long
// pieces, so this value does not overflow.
constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
}

TimerHandler::~TimerHandler() = default;

void TimerHandler::onPeriodExpired() { g_Logger.LogAssert("TimerHandler  onPeriodExpired()....\n"); }

// A null clock means Clock::Get() is asked on every use, so a clock installed later is seen.
TimersManager::TimersManager(IClock* clock) : clock_(clock) {}

// stopping_ is set under the lock that ThreadBody checks, and the interrupt wakes its sleep. The
// thread therefore leaves its loop at the next check instead of waiting for a due time.
TimersManager::~TimersManager() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  sleeper_.Interrupt();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed by one of its own handlers: the thread cannot join itself.
    g_Logger.LogAssert("_Assert: %s, %d \n", "CommonDll/TimersManager", __LINE__);
    thread_.detach();
    return;
  }
  thread_.join();
}

IClock& TimersManager::clock() const { return clock_ != nullptr ? *clock_ : Clock::Get(); }

// Returns 0 for a null handler, a period of zero or less, a stopping manager or a failed thread
// start. A first delay of zero or less falls back to one period: with now 1000, delay 0 and period
// 500, the first run is due at 1500. The timer thread starts on the first registration. A sleeping
// thread is woken only when the new due time is earlier than its deadline.
int64_t TimersManager::registerTimerHandler(int64_t firstDelayMs, int64_t periodMs,
                                            TimerHandler* handler) {
  if (handler == nullptr || periodMs <= 0) return 0;
  const int64_t due = clock().NowMs() + (firstDelayMs > 0 ? firstDelayMs : periodMs);
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return 0;
  const int64_t id = nextId_++;
  entries_.emplace(id, Entry{handler, periodMs, due, false});
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&TimersManager::ThreadBody, this);
      timerThreadId_ = thread_.get_id();
    } catch (const std::system_error& e) {
      g_Logger.LogAssert("TimersManager::registerTimerHandler() cannot create thread: %s\n",
                         e.what());
      entries_.erase(id);
      return 0;
    }
  } else if (sleeping_ && due < sleepDeadline_) {
    sleeper_.Interrupt();
  }
  return id;
}

// When another thread removes the handler that is running, this waits on idle_ until that run
// ends, so the handler is not deleted mid-run. A removal from inside the run is left for the timer
// thread to finish. onTimerRemoved and the delete run outside the lock so they may call back into
// the manager.
bool TimersManager::removeTimerHandler(int64_t id, bool deleteHandler) {
  TimerHandler* handler = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    handler = it->second.handler;
    entries_.erase(it);
    if (runningId_ == id) {
      if (std::this_thread::get_id() == timerThreadId_) {
        // Removed from inside its own run: the timer thread finishes it after the run.
        runningRemoved_ = true;
        runningDelete_ = deleteHandler;
        return true;
      }
      idle_.wait(lock, [&] { return runningId_ != id; });
    }
  }
  handler->onTimerRemoved();
  if (deleteHandler) delete handler;
  return true;
}

size_t TimersManager::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// Each pass scans every entry for the earliest due time; ties keep the first in map order because
// the comparison is strict. The lock is dropped both while sleeping and while running a handler,
// so handlers may register or remove timers.
void TimersManager::ThreadBody() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const int64_t now = clock().NowMs();
    auto next = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (next == entries_.end() || it->second.dueMs < next->second.dueMs) next = it;
    }

    if (next == entries_.end() || next->second.dueMs > now) {
      sleepDeadline_ = next == entries_.end() ? kForever : next->second.dueMs;
      sleeping_ = true;
      lock.unlock();
      clock().SleepUntil(sleepDeadline_, sleeper_);
      // Cleared before the lock is retaken: an Interrupt after this point is matched by an
      // entry this thread sees under the lock.
      sleeper_.Reset();
      lock.lock();
      sleeping_ = false;
      continue;
    }

    const int64_t id = next->first;
    TimerHandler* handler = next->second.handler;
    // One run per call: a handler that fell behind skips the periods it missed.
    int64_t nextDue = next->second.dueMs + next->second.periodMs;
    // Example: period 100, due 1000 and now 1350 give 1100, which is already past, so the next run
    // is set to 1450.
    if (nextDue <= now) nextDue = now + next->second.periodMs;
    next->second.dueMs = nextDue;
    runningId_ = id;
    lock.unlock();

    try {
      handler->onPeriodExpired();
    } catch (const std::exception& e) {
      g_Logger.LogAssert("TimersManager::ThreadBody() handler threw: %s\n", e.what());
    } catch (...) {
      g_Logger.LogAssert("TimersManager::ThreadBody() handler threw\n");
    }

    // Clearing runningId_ and notifying idle_ releases any removeTimerHandler waiting for this
    // run. The deferred flags are read and reset under the lock before the handler is finished
    // outside it.
    lock.lock();
    runningId_ = 0;
    const bool removed = runningRemoved_;
    const bool deleteIt = runningDelete_;
    runningRemoved_ = false;
    runningDelete_ = false;
    idle_.notify_all();
    if (removed) {
      lock.unlock();
      handler->onTimerRemoved();
      if (deleteIt) delete handler;
      lock.lock();
    }
  }
}
