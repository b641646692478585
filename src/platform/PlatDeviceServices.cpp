// The process-wide instances of the device services, each replaceable by a test double.
#include <atomic>

#include "platform/PlatScsi.h"

namespace plat {

// The systems' services, from the backends.
IScsi* SystemScsi();

namespace {
std::atomic<IScsi*> g_pTestScsi{nullptr};
}  // namespace

IScsi* GetScsi()
{
    IScsi* p = g_pTestScsi.load(std::memory_order_acquire);
    return p != nullptr ? p : SystemScsi();
}

void SetScsiForTests(IScsi* scsi) { g_pTestScsi.store(scsi, std::memory_order_release); }

}  // namespace plat
