// The process-wide smart-card service instance.
#include <atomic>

#include "platform/PlatPcsc.h"

namespace plat {

// The system's service, from the backend.
IPcsc* SystemPcsc();

namespace {
std::atomic<IPcsc*> g_pTestPcsc{nullptr};
}  // namespace

IPcsc* GetPcsc() {
    IPcsc* p = g_pTestPcsc.load(std::memory_order_acquire);
    return p != nullptr ? p : SystemPcsc();
}

void SetPcscForTests(IPcsc* pcsc) { g_pTestPcsc.store(pcsc, std::memory_order_release); }

}  // namespace plat
