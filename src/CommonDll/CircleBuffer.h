// A fixed-size ring buffer of N slots holding at most N - 1 entries (one slot always stays
// free, so "empty" is readIndex == writeIndex and "full" is writeIndex one behind readIndex).
//
// Contract:
// - Not thread-safe: the owner guards every call with its own lock.
// - Never allocates after construction and never blocks; Push on a full buffer logs
//   "_Assert: CommonDll/CircleBuffer, 77" and returns false, leaving the buffer unchanged.
// - Entries are copied in and out by value; T must be copyable and default-constructible.
#pragma once

#include <CommonDll/AssertLogger.h>

#include <cstdint>

template <typename T, int32_t N = 256>
class CircleBuffer {
  static_assert(N >= 2, "a ring needs at least two slots");

 public:
  static constexpr int32_t kSlots = N;
  static constexpr int32_t kCapacity = N - 1;

  bool Empty() const { return readIndex == writeIndex; }
  bool Full() const { return Next(writeIndex) == readIndex; }
  int32_t Size() const { return (writeIndex - readIndex + N) % N; }
  int32_t ReadIndex() const { return readIndex; }
  int32_t WriteIndex() const { return writeIndex; }

  bool Push(const T& entry) {
    if (Full()) {
      g_Logger.LogAssert("_Assert: %s, %d \n", "CommonDll/CircleBuffer", 77);
      return false;
    }
    entries[writeIndex] = entry;
    writeIndex = Next(writeIndex);
    return true;
  }

  // Takes the oldest entry; false (and *entry untouched) when empty.
  bool Pop(T* entry) {
    if (Empty()) return false;
    *entry = entries[readIndex];
    readIndex = Next(readIndex);
    return true;
  }

 private:
  static constexpr int32_t Next(int32_t index) { return index == N - 1 ? 0 : index + 1; }

  int32_t readIndex = 0;   // next entry to take
  int32_t writeIndex = 0;  // next slot to fill
  T entries[N] = {};
};
