// Captures the lines g_Logger formats while alive (the trailing "\n" already removed), for
// the module's white-box and host-side tests. Observers run on the logging thread under the
// logger's observer lock; the capture only stores the line.
#pragma once

#include <CommonDll/AssertLogger.h>

#include <cstddef>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace module_test {

// The text of an assertion line as observers see it.
inline std::string AssertLine(std::string_view source, int line) {
  return "_Assert: " + std::string(source) + ", " + std::to_string(line) + " ";
}

class LogCapture : public LogObserver {
 public:
  LogCapture() { g_Logger.AddObserver(this); }
  ~LogCapture() override { g_Logger.RemoveObserver(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void OnLogLine(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Lines equal to `line`.
  size_t Count(std::string_view line) const {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l == line ? 1 : 0;
    return n;
  }
  // Lines that begin with `prefix`.
  size_t CountPrefix(std::string_view prefix) const {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  // Lines matching `pattern` as a whole.
  size_t CountMatching(const std::string& pattern) const {
    const std::regex re(pattern);
    size_t n = 0;
    for (const std::string& l : Lines()) n += std::regex_match(l, re) ? 1 : 0;
    return n;
  }
  // Lines equal to one of `wanted`, in the order they were logged.
  std::vector<std::string> Only(const std::vector<std::string>& wanted) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      for (const std::string& w : wanted) {
        if (l == w) out.push_back(l);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace module_test
