// The system's log: printf-style lines formatted on the caller's stack, handed to an
// asynchronous spdlog logger whose one worker thread writes them to the chosen destination.
#include <CommonDll/AssertLogger.h>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

namespace {

constexpr size_t kQueueItems = 8192;
constexpr char kPattern[] = "%Y-%m-%d %H:%M:%S.%e %v";
// A flush request travels through the queue as a message whose source file is this text
// (compared by address) and whose source line is the request's token.
constexpr char kFlushMarker[] = "AssertLogger flush marker";
// A marker can be pushed out of a full queue; Flush then sends another after this long.
constexpr auto kMarkerRetry = std::chrono::milliseconds(100);

enum LevelCode : int { kLevelInfo = 0, kLevelWarn = 1, kLevelOff = 2 };

bool ParseLevel(const std::string& text, LevelCode* code) {
  if (text == "info") {
    *code = kLevelInfo;
  } else if (text == "warn") {
    *code = kLevelWarn;
  } else if (text == "off") {
    *code = kLevelOff;
  } else {
    return false;
  }
  return true;
}

// The one sink of the logger. Runs on the logger's worker thread; the destination FILE can
// be switched by Configure on the host thread.
class DestinationSink final : public spdlog::sinks::sink {
 public:
  DestinationSink() : formatter_(std::make_unique<spdlog::pattern_formatter>(kPattern)) {}
  ~DestinationSink() override { SetFile(nullptr, false); }

  void log(const spdlog::details::log_msg& msg) override {
    if (msg.source.filename == kFlushMarker) {
      flush();
      {
        std::lock_guard<std::mutex> lock(markerMutex_);
        markerDone_ = msg.source.line;
      }
      markerCv_.notify_all();
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
  }

  void flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) std::fflush(file_);
  }

  void set_pattern(const std::string& pattern) override {
    std::lock_guard<std::mutex> lock(mutex_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard<std::mutex> lock(mutex_);
    formatter_ = std::move(formatter);
  }

  // Takes `file` (closed later when `owned`), closing the previous owned file.
  void SetFile(FILE* file, bool owned) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) {
      if (owned_) {
        std::fclose(file_);
      } else {
        std::fflush(file_);
      }
    }
    file_ = file;
    owned_ = owned;
  }

  // Waits until a marker with a token of at least `token` has been written, or `timeout`.
  bool WaitMarker(int token, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(markerMutex_);
    return markerCv_.wait_for(lock, timeout, [&] { return markerDone_ >= token; });
  }

 private:
  std::mutex mutex_;  // guards file_, owned_, formatter_
  FILE* file_ = nullptr;
  bool owned_ = false;
  std::unique_ptr<spdlog::formatter> formatter_;

  std::mutex markerMutex_;  // guards markerDone_
  std::condition_variable markerCv_;
  int markerDone_ = 0;
};

void NameLogThread() { pthread_setname_np(pthread_self(), "AVLog"); }

}  // namespace

struct AssertLogger::Impl {
  Impl() {
    const char* destinationEnv = std::getenv("AV_LOG");
    const char* levelEnv = std::getenv("AV_LOG_LEVEL");
    const std::string levelText = levelEnv != nullptr && *levelEnv != '\0' ? levelEnv : "info";
    const std::string destinationText =
        destinationEnv != nullptr && *destinationEnv != '\0' ? destinationEnv : "off";
    if (!Configure(destinationText, levelText)) {
      std::fprintf(stderr, "AssertLogger: cannot log to AV_LOG=%s with AV_LOG_LEVEL=%s\n",
                   destinationText.c_str(), levelText.c_str());
    }
  }

  ~Impl() {
    std::lock_guard<std::mutex> lock(configMutex);
    enabled.store(false, std::memory_order_release);
    FlushLocked();
    // The pool goes first: it writes what is still queued and joins the worker thread, so
    // the queued messages' references to the logger are gone and the logger and the sink
    // (which closes an owned file) are destroyed here, on this thread.
    pool.reset();
    logger.reset();
    sink.reset();
  }

  bool Configure(const std::string& destination, const std::string& level) {
    LevelCode code;
    if (!ParseLevel(level, &code) || destination.empty()) return false;
    FILE* file = nullptr;
    bool owned = false;
    if (destination == "stderr") {
      file = stderr;
    } else if (destination == "stdout") {
      file = stdout;
    } else if (destination != "off") {
      file = std::fopen(destination.c_str(), "ae");
      if (file == nullptr) return false;
      owned = true;
    }

    std::lock_guard<std::mutex> lock(configMutex);
    if (file != nullptr && !logger) {
      try {
        sink = std::make_shared<DestinationSink>();
        pool = std::make_shared<spdlog::details::thread_pool>(kQueueItems, 1, NameLogThread);
        logger = std::make_shared<spdlog::async_logger>(
            "AV", sink, pool, spdlog::async_overflow_policy::overrun_oldest);
        logger->set_level(spdlog::level::trace);
      } catch (const std::exception&) {
        logger.reset();
        pool.reset();
        sink.reset();
        if (owned) std::fclose(file);
        return false;
      }
    }
    // Lines already queued belong to the old destination.
    FlushLocked();
    if (sink) {
      sink->SetFile(file, owned);
    }
    minLevel.store(code, std::memory_order_release);
    enabled.store(file != nullptr && code != kLevelOff, std::memory_order_release);
    destinationName = destination;
    levelName = level;
    return true;
  }

  void Flush() {
    std::lock_guard<std::mutex> lock(configMutex);
    FlushLocked();
  }

  // Caller holds configMutex.
  void FlushLocked() {
    if (!logger) return;
    const int firstToken = nextMarker;
    for (;;) {
      const int token = nextMarker++;
      // The marker is queued behind every line handed over so far; once the worker has
      // reached it (or a later marker) those lines are written.
      logger->log(spdlog::source_loc{kFlushMarker, token, ""}, spdlog::level::critical, "");
      if (sink->WaitMarker(firstToken, kMarkerRetry)) return;
    }
  }

  void Write(std::string_view line) {
    const LevelCode lineLevel = line.substr(0, 7) == "_Assert" ? kLevelWarn : kLevelInfo;
    if (lineLevel < minLevel.load(std::memory_order_acquire)) return;
    logger->log(lineLevel == kLevelWarn ? spdlog::level::warn : spdlog::level::info,
                spdlog::string_view_t(line.data(), line.size()));
  }

  std::mutex configMutex;  // guards the names, nextMarker and the creation of the pipeline
  std::string destinationName = "off";
  std::string levelName = "info";
  int nextMarker = 1;
  // The pipeline: created on the first destination other than "off", kept until the Impl
  // goes. `logger` is set before `enabled` first becomes true and is read only after
  // `enabled` was seen true.
  std::shared_ptr<DestinationSink> sink;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
  std::atomic<bool> enabled{false};
  std::atomic<int> minLevel{kLevelInfo};
};

// Keeps the Impl alive for the scope of one call (see impl_ and inFlight_).
class AssertLogger::ImplRef {
 public:
  explicit ImplRef(const AssertLogger& owner) : owner_(owner), impl_(owner.AcquireImpl()) {}
  ~ImplRef() { owner_.ReleaseImpl(); }
  ImplRef(const ImplRef&) = delete;
  ImplRef& operator=(const ImplRef&) = delete;
  Impl* get() const { return impl_; }

 private:
  const AssertLogger& owner_;
  Impl* impl_;
};

AssertLogger::Impl* AssertLogger::AcquireImpl() const {
  inFlight_.fetch_add(1, std::memory_order_seq_cst);
  Impl* impl = impl_.load(std::memory_order_seq_cst);
  if (impl != nullptr || shutDown_.load(std::memory_order_seq_cst)) return impl;
  std::lock_guard<std::mutex> lock(initMutex_);
  impl = impl_.load(std::memory_order_seq_cst);
  if (impl == nullptr && !shutDown_.load(std::memory_order_seq_cst)) {
    try {
      impl = new Impl();
    } catch (const std::exception&) {
      impl = nullptr;
    }
    impl_.store(impl, std::memory_order_seq_cst);
  }
  return impl;
}

void AssertLogger::ReleaseImpl() const { inFlight_.fetch_sub(1, std::memory_order_seq_cst); }

AssertLogger::~AssertLogger() {
  Impl* impl;
  {
    std::lock_guard<std::mutex> lock(initMutex_);
    shutDown_.store(true, std::memory_order_seq_cst);
    impl = impl_.exchange(nullptr, std::memory_order_seq_cst);
  }
  while (inFlight_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  delete impl;
  std::lock_guard<std::mutex> lock(observersMutex_);
  observers_.clear();
  observerCount_.store(0, std::memory_order_release);
}

void AssertLogger::LogAssert(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogAssertV(fmt, args);
  va_end(args);
}

void AssertLogger::LogAssertV(const char* fmt, va_list args) {
  if (fmt == nullptr) return;
  const bool observed = observerCount_.load(std::memory_order_acquire) > 0;
  ImplRef ref(*this);
  Impl* impl = ref.get();
  const bool written = impl != nullptr && impl->enabled.load(std::memory_order_acquire);
  if (!observed && !written) return;

  char line[kMaxLine];
  const int n = std::vsnprintf(line, sizeof line, fmt, args);
  size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), kMaxLine - 1);
  if (length > 0 && line[length - 1] == '\n') --length;
  const std::string_view text(line, length);

  if (observed) Notify(text);
  if (written) impl->Write(text);
}

void AssertLogger::Notify(std::string_view line) {
  std::lock_guard<std::mutex> lock(observersMutex_);
  for (LogObserver* observer : observers_) {
    try {
      observer->OnLogLine(line);
    } catch (...) {
      // An observer's failure must not reach the logging thread.
    }
  }
}

bool AssertLogger::Configure(const std::string& destination, const std::string& level) {
  ImplRef ref(*this);
  return ref.get() != nullptr && ref.get()->Configure(destination, level);
}

std::string AssertLogger::Destination() const {
  ImplRef ref(*this);
  if (ref.get() == nullptr) return "off";
  std::lock_guard<std::mutex> lock(ref.get()->configMutex);
  return ref.get()->destinationName;
}

std::string AssertLogger::Level() const {
  ImplRef ref(*this);
  if (ref.get() == nullptr) return "off";
  std::lock_guard<std::mutex> lock(ref.get()->configMutex);
  return ref.get()->levelName;
}

void AssertLogger::Flush() {
  ImplRef ref(*this);
  if (ref.get() != nullptr) ref.get()->Flush();
}

void AssertLogger::AddObserver(LogObserver* observer) {
  if (observer == nullptr) return;
  std::lock_guard<std::mutex> lock(observersMutex_);
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
  observerCount_.store(static_cast<int>(observers_.size()), std::memory_order_release);
}

void AssertLogger::RemoveObserver(LogObserver* observer) {
  std::lock_guard<std::mutex> lock(observersMutex_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
  observerCount_.store(static_cast<int>(observers_.size()), std::memory_order_release);
}
