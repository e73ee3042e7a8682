// Periodic timers run on one timer thread.
//
// Contract:
// - registerTimerHandler and removeTimerHandler may be called from any thread, including
//   from inside a handler.
// - Handlers run one at a time on the manager's timer thread, which is started by the first
//   registration. A handler that falls behind runs once per call, not once per missed
//   period.
// - removeTimerHandler(id, deleteHandler): once it returns, the handler is not running and
//   will never run again, except when it is called from that handler itself (then the
//   handler finishes its current run and is not called again). With deleteHandler true the
//   manager deletes the handler after that point.
// - The handler is not owned unless removed with deleteHandler true.
// - Time comes from the injected clock (the process clock for s_pTimersManager).
#pragma once

#include <CommonDll/Clock.h>
#include <CommonDll/Export.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

class COMMONDLL_API TimerHandler {
 public:
  virtual ~TimerHandler();
  // Called once on the thread that removed the handler (on the timer thread after the run,
  // when a handler removed itself), after its last run and before a requested delete.
  virtual void onTimerRemoved() {}
  // Default: logs "TimerHandler  onPeriodExpired()....\n".
  virtual void onPeriodExpired();
};

class COMMONDLL_API TimersManager {
 public:
  // The process-wide manager; lives from library load to unload.
  static TimersManager* s_pTimersManager;

  explicit TimersManager(IClock* clock = nullptr);  // nullptr: the process clock
  ~TimersManager();
  TimersManager(const TimersManager&) = delete;
  TimersManager& operator=(const TimersManager&) = delete;

  // `firstDelayMs` before the first run (0 or less: one period), then every `periodMs` (> 0).
  // Returns a nonzero id, or 0 when the period is not positive or the handler is null.
  int64_t registerTimerHandler(int64_t firstDelayMs, int64_t periodMs, TimerHandler* handler);
  bool removeTimerHandler(int64_t id, bool deleteHandler);
  size_t Count() const;

 private:
  struct Entry {
    TimerHandler* handler;
    int64_t periodMs;
    int64_t dueMs;
    bool deleteAfterRun;
  };
  void ThreadBody();
  IClock& clock() const;

  IClock* clock_;
  mutable std::mutex mutex_;           // guards every field below
  std::condition_variable idle_;       // signalled when a handler run ends
  std::map<int64_t, Entry> entries_;
  int64_t nextId_ = 1;
  int64_t runningId_ = 0;              // id of the handler running now, 0 when none
  std::thread::id timerThreadId_;
  std::thread thread_;
  bool stopping_ = false;
  bool runningRemoved_ = false;        // the running handler removed itself
  bool runningDelete_ = false;         // ... with deleteHandler true
  int64_t sleepDeadline_ = 0;          // when the timer thread sleeps: its wake-up time
  bool sleeping_ = false;              // the timer thread is (about to be) asleep
  Sleeper sleeper_;                    // interrupted to wake the timer thread early
};
