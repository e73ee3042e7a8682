// Helpers shared by the support-library tests.
#pragma once

#include <CommonDll/AssertLogger.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support_test {

// Polls `done` until it holds or a generous real-time bound passes; true when it held.
// Only bounds a wait for another thread: no test asserts on how long anything took.
template <class Pred>
bool WaitFor(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records every line g_Logger formats while it is alive.
class LineRecorder : public LogObserver {
 public:
  LineRecorder() { g_Logger.AddObserver(this); }
  ~LineRecorder() override { g_Logger.RemoveObserver(this); }
  void OnLogLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Saw(std::string_view line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace support_test
