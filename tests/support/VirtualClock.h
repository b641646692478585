// A virtual clock for polling schedules: sleeps and timed waits advance virtual time at
// once and are recorded, so that schedules of tens of seconds run in no time.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/PlatClock.h"

namespace testsupport {

class CVirtualClock : public plat::IClock {
public:
    uint32_t TickCount() override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_nNow;
    }
    void SleepMs(uint32_t ms) override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecSleeps.push_back(ms);
        m_nNow += ms;
    }
    plat::WaitResult WaitEventFor(plat::HANDLE_T event, uint32_t timeoutMs) override
    {
        const plat::WaitResult r = plat::WaitEvent(event, 0);
        if (r != plat::WaitResult::Timeout)
            return r;
        std::lock_guard<std::mutex> lock(m_mtx);
        m_nNow += timeoutMs;
        return plat::WaitResult::Timeout;
    }

    std::vector<uint32_t> Sleeps() const
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecSleeps;
    }
    uint64_t SleptMs() const
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        uint64_t n = 0;
        for (uint32_t s : m_vecSleeps)
            n += s;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecSleeps.clear();
    }

private:
    mutable std::mutex m_mtx;
    uint32_t m_nNow = 1000;
    std::vector<uint32_t> m_vecSleeps;
};

// Puts a virtual clock in place for a scope.
class CVirtualClockScope {
public:
    CVirtualClockScope() { plat::SetClockForTests(&m_clock); }
    ~CVirtualClockScope() { plat::SetClockForTests(nullptr); }
    CVirtualClock& Clock() { return m_clock; }

private:
    CVirtualClock m_clock;
};

}  // namespace testsupport
