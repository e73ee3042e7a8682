// The library's process-wide objects. They are defined together so that their order is
// fixed: the logger first (constant-initialised, usable by every static constructor and
// destroyed last), then the timer manager (destroyed first, so its thread may log until
// it stops).
#include <CommonDll/AssertLogger.h>
#include <CommonDll/TimersManager.h>

constinit AssertLogger g_Logger;

namespace {
TimersManager g_processTimers;
}

TimersManager* TimersManager::s_pTimersManager = &g_processTimers;
