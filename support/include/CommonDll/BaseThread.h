// A thread object: Start() runs the derived class's Run() on a new std::thread.
//
// Contract:
// - Start, StopAndWaitForThread and the destructor are called by the owner's thread, never
//   from inside Run(). StopAndWaitForThread requests a stop, wakes a Sleep in progress, and
//   returns once Run() has ended. The destructor of a derived class must stop the thread
//   before its own members go (the base destructor only asserts it has been stopped).
// - Run() polls IsStopRequested() and sleeps with SleepMs(), which uses the process clock
//   and returns early (false) when a stop is requested.
// - An exception escaping Run() is caught and logged; the thread then ends normally. When
//   Run() ends, IsRunning() becomes false.
#pragma once

#include <CommonDll/Clock.h>
#include <CommonDll/Export.h>

#include <atomic>
#include <cstdint>
#include <thread>

class COMMONDLL_API BaseThread {
 public:
  BaseThread();
  virtual ~BaseThread();
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;

  // False when the thread is already running or could not be created. A thread whose Run()
  // has returned by itself is joined and started again.
  bool Start();
  void StopAndWaitForThread();
  bool IsStopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  void CancelStopRequest();
  void SetRunningState(bool running) { running_.store(running, std::memory_order_release); }
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  bool IsStarted() const { return thread_.joinable(); }

  // Sleeps on the process clock (no early wake-up).
  static void Sleep(int64_t ms);

 protected:
  virtual void Run() = 0;
  // Sleeps on the process clock; false when woken by a stop request.
  bool SleepMs(int64_t ms);

 private:
  void ThreadMain();

  std::thread thread_;                 // owner's thread only
  std::atomic<bool> finished_{false};  // Run() has returned
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> running_{false};
  Sleeper sleeper_;
};
