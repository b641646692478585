// A replaceable clock for polling schedules: tick count, sleeps and timed waits on an
// event. GetClock() is the system's clock unless a test put a virtual one in its place, so
// that schedules of tens of seconds run in virtual time.
#pragma once

#include "platform/PlatSync.h"
#include "platform/PlatTypes.h"

namespace plat {

class IClock {
public:
    virtual ~IClock() = default;
    // Milliseconds since an arbitrary start, wrapping at 2^32.
    virtual uint32_t TickCount() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
    // Waits for an event of PlatSync.h up to timeoutMs.
    virtual WaitResult WaitEventFor(HANDLE_T event, uint32_t timeoutMs) = 0;
};

IClock* GetClock();
// Puts a test clock in place of the system's; null puts the system's back.
void SetClockForTests(IClock* clock);

}  // namespace plat
