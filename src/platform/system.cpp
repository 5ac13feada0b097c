// The tick count and the segment service, which has nothing to do on Linux.
#include <time.h>

#include "platform/platform.h"

uint32_t GetTickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

// Data segments are never moved on Linux, so there is nothing to unlock.
void UnlockSegment(int16_t) {}
