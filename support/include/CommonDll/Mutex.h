// Re-entrant mutex and its scoped locker.
// Contract: any thread; Lock blocks until the mutex is free or already held by the caller.
#pragma once

#include <CommonDll/Export.h>
#include <CommonDll/ThreadAnnotations.h>

#include <mutex>

class COMMONDLL_API CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class SCOPED_CAPABILITY MutexLocker {
 public:
  explicit MutexLocker(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLocker() RELEASE() { mutex_->Unlock(); }
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

 private:
  Mutex* mutex_;
};
