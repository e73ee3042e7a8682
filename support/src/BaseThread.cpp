// A restartable thread object running a derived class's Run().
#include <CommonDll/BaseThread.h>

#include <CommonDll/AssertLogger.h>

#include <exception>
#include <system_error>

BaseThread::BaseThread() = default;

BaseThread::~BaseThread() {
  if (thread_.joinable()) {
    // The derived destructor should have stopped the thread; stopping it here is the only
    // way left that does not end the process.
    g_Logger.LogAssert("_Assert: %s, %d \n", "CommonDll/BaseThread", __LINE__);
    StopAndWaitForThread();
  }
}

bool BaseThread::Start() {
  if (thread_.joinable()) {
    if (!finished_.load(std::memory_order_acquire)) return false;
    thread_.join();  // Run() has returned by itself: take the old thread back first
  }
  finished_.store(false, std::memory_order_release);
  try {
    thread_ = std::thread(&BaseThread::ThreadMain, this);
  } catch (const std::system_error& e) {
    g_Logger.LogAssert("BaseThread::Start() cannot create thread: %s\n", e.what());
    return false;
  }
  return true;
}

void BaseThread::ThreadMain() {
  try {
    Run();
  } catch (const std::exception& e) {
    g_Logger.LogAssert("BaseThread::Run() ended by exception: %s\n", e.what());
  } catch (...) {
    g_Logger.LogAssert("BaseThread::Run() ended by unknown exception\n");
  }
  running_.store(false, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
}

void BaseThread::StopAndWaitForThread() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    g_Logger.LogAssert("_Assert: %s, %d \n", "CommonDll/BaseThread", __LINE__);
    return;
  }
  stopRequested_.store(true, std::memory_order_release);
  sleeper_.Interrupt();
  thread_.join();
  sleeper_.Reset();
  stopRequested_.store(false, std::memory_order_release);
}

void BaseThread::CancelStopRequest() {
  stopRequested_.store(false, std::memory_order_release);
  sleeper_.Reset();
}

void BaseThread::Sleep(int64_t ms) {
  Sleeper sleeper;
  Clock::Get().SleepFor(ms, sleeper);
}

bool BaseThread::SleepMs(int64_t ms) {
  if (IsStopRequested()) return false;
  return Clock::Get().SleepFor(ms, sleeper_);
}
