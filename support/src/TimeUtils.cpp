// Millisecond time read from the process clock.
#include <CommonDll/TimeUtils.h>

#include <CommonDll/Clock.h>

int64_t TimeUtils::Milliseconds() { return Clock::Get().NowMs(); }

int64_t GetTickCount64Ms() { return Clock::Get().NowMs(); }
