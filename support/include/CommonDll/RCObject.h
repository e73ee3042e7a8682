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
  // Out of line: the deleting destructor is always reached through the vtable.
  void RemoveReference();
  int ReferenceCount() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> count_{1};
};
