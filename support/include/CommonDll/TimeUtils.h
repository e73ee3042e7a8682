// Millisecond time for the whole system, read from the process-wide clock (Clock.h).
// Any thread; never blocks.
#pragma once

#include <CommonDll/Export.h>

#include <cstdint>

class COMMONDLL_API TimeUtils {
 public:
  static int64_t Milliseconds();
};

// The tick count written into log lines ("time = ..."): the same monotonic clock.
COMMONDLL_API int64_t GetTickCount64Ms();
