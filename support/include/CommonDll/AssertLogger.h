// The system's log.
//
// Contract:
// - LogAssert formats one printf-style line on the caller's stack and hands it to an
//   asynchronous sink; it never waits on I/O, never throws, and never fails (a line that
//   does not fit is cut). It may be called from any thread, real-time threads included:
//   a full queue drops the oldest line instead of blocking.
// - Lines that begin with "_Assert" are logged at warning level, every other line at info.
// - The destination and level are chosen by the host (Configure). Until it does, the
//   library reads AV_LOG (destination) and AV_LOG_LEVEL (level) from the environment;
//   with AV_LOG unset, logging is off.
//   Destinations: "off", "stderr", "stdout", or a file path (appended to).
//   Levels: "info" (everything), "warn" (assertion lines only), "off".
// - Observers (for tests and diagnostics) receive each formatted line synchronously on the
//   logging thread, whatever the destination and level; with none installed the cost is
//   one atomic load. An observer is called under the observer lock: it must not log and
//   must not add or remove observers. Once RemoveObserver returns it is never called again.
// - Line format: at most kMaxLine - 1 characters of the formatted text, one trailing "\n"
//   removed (observers see exactly that). Written lines are prefixed with the local wall-clock
//   time, "YYYY-MM-DD HH:MM:SS.mmm ", and end with the platform's line end.
// - Lifetime: g_Logger is constant-initialised, so it may be used from any other static
//   constructor. The sink and its thread are created on first use; the destructor (library
//   unload) writes every queued line and stops the thread; later calls reach observers only.
#pragma once

#include <CommonDll/Export.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class COMMONDLL_API LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void OnLogLine(std::string_view line) = 0;
};

class COMMONDLL_API AssertLogger {
 public:
  constexpr AssertLogger() = default;
  ~AssertLogger();
  AssertLogger(const AssertLogger&) = delete;
  AssertLogger& operator=(const AssertLogger&) = delete;

  void LogAssert(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void LogAssertV(const char* fmt, va_list args);

  // Chooses the destination and level; returns false (and leaves the log as it was) when
  // the destination cannot be opened or the level is unknown.
  bool Configure(const std::string& destination, const std::string& level);
  // The destination in force: "off", "stderr", "stdout" or the file path.
  std::string Destination() const;
  std::string Level() const;
  // Waits until every line handed over so far has been written. Host thread only.
  void Flush();

  void AddObserver(LogObserver* observer);
  void RemoveObserver(LogObserver* observer);

  // Longest line written; longer lines are cut.
  static constexpr size_t kMaxLine = 1024;

 private:
  struct Impl;
  class ImplRef;
  Impl* AcquireImpl() const;
  void ReleaseImpl() const;
  void Notify(std::string_view line);

  // The sink, created on first use and destroyed by the destructor. Readers announce
  // themselves in inFlight_ before loading impl_, so the destructor can wait for them.
  mutable std::atomic<Impl*> impl_{nullptr};
  mutable std::atomic<int> inFlight_{0};
  mutable std::atomic<bool> shutDown_{false};
  mutable std::mutex initMutex_;  // serialises creation and destruction of impl_
  std::atomic<int> observerCount_{0};
  mutable std::mutex observersMutex_;  // guards observers_
  std::vector<LogObserver*> observers_;
};

extern COMMONDLL_API AssertLogger g_Logger;
