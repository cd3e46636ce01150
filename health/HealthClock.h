// Clock of the stall and login supervision. Tests replace the function to
// drive the wait times without sleeping.
#pragma once

#include <ctime>

#include "platform/platform.h"

extern time_t (*g_pfnHealthTime)(time_t*);

inline time_t HealthNow() { return g_pfnHealthTime(nullptr); }

// Seconds since `start`, both cut to 32 bits; a clock set back before `start`
// wraps to a very large value, so the wait counts as passed.
inline DWORD HealthElapsed(time_t start) {
    return static_cast<DWORD>(static_cast<DWORD>(HealthNow()) - static_cast<DWORD>(start));
}
