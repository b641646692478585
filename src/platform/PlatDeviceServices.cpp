// The process-wide instances of the device services and of the clock, each replaceable by
// a test double.
#include <atomic>

#include "platform/PlatClock.h"
#include "platform/PlatDrives.h"
#include "platform/PlatHid.h"
#include "platform/PlatScsi.h"
#include "platform/PlatTime.h"

namespace plat {

// The systems' services, from the backends.
IScsi* SystemScsi();
IHid* SystemHid();
IDrives* SystemDrives();

namespace {

// Null in one of these pointers selects the system's instance. The setters store with release and
// the getters load with acquire, so a thread that sees a double also sees it fully constructed.
// The pointers do not own the doubles.
std::atomic<IScsi*> g_pTestScsi{nullptr};
std::atomic<IHid*> g_pTestHid{nullptr};
std::atomic<IDrives*> g_pTestDrives{nullptr};
std::atomic<IClock*> g_pTestClock{nullptr};

class CSystemClock : public IClock {
public:
    // The plat:: qualifier is needed: the bare name would find this member and recurse without
    // end.
    uint32_t TickCount() override { return plat::TickCount(); }
    void SleepMs(uint32_t ms) override { plat::SleepMs(ms); }
    WaitResult WaitEventFor(HANDLE_T event, uint32_t timeoutMs) override { return WaitEvent(event, timeoutMs); }
};

}  // namespace

IScsi* GetScsi()
{
    IScsi* p = g_pTestScsi.load(std::memory_order_acquire);
    return p != nullptr ? p : SystemScsi();
}

void SetScsiForTests(IScsi* scsi) { g_pTestScsi.store(scsi, std::memory_order_release); }

IHid* GetHid()
{
    IHid* p = g_pTestHid.load(std::memory_order_acquire);
    return p != nullptr ? p : SystemHid();
}

void SetHidForTests(IHid* hid) { g_pTestHid.store(hid, std::memory_order_release); }

IDrives* GetDrives()
{
    IDrives* p = g_pTestDrives.load(std::memory_order_acquire);
    return p != nullptr ? p : SystemDrives();
}

void SetDrivesForTests(IDrives* drives) { g_pTestDrives.store(drives, std::memory_order_release); }

IClock* GetClock()
{
    IClock* p = g_pTestClock.load(std::memory_order_acquire);
    if (p != nullptr)
        return p;
    // Initialised once even when threads race here, and not deleted, so the clock stays usable by
    // code that runs during static destruction.
    static CSystemClock* s_pSystem = new CSystemClock();
    return s_pSystem;
}

// A caller that fetched the previous clock keeps using it, so that one must outlive such callers.
void SetClockForTests(IClock* clock) { g_pTestClock.store(clock, std::memory_order_release); }

}  // namespace plat
