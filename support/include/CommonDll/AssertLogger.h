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
//   one atomic load.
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
  AssertLogger();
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
  Impl* impl_;
  std::atomic<int> observerCount_{0};
  mutable std::mutex observersMutex_;  // guards observers_
  std::vector<LogObserver*> observers_;
};

extern COMMONDLL_API AssertLogger g_Logger;
