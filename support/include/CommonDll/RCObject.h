// Reference-counted base. The creator holds the first reference; the last
// RemoveReference destroys the object through its virtual destructor.
// Contract: AddReference/RemoveReference may be called from any thread.
#pragma once

#include <CommonDll/Export.h>

#include <atomic>

class COMMONDLL_API RCObject {
 public:
  RCObject() = default;
  RCObject(const RCObject&) = delete;
  RCObject& operator=(const RCObject&) = delete;
  virtual ~RCObject() = default;

  void AddReference() { count_.fetch_add(1, std::memory_order_relaxed); }
  void RemoveReference() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int ReferenceCount() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> count_{1};
};
