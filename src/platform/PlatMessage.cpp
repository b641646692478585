// The test hook of the message broadcast, the same on every backend.
#include "platform/PlatMessage.h"

#include <atomic>

namespace plat {

namespace {
std::atomic<PFN_MessagePostHook> g_pfnHook{nullptr};
std::atomic<void*> g_pHookContext{nullptr};
}  // namespace

void SetMessagePostHookForTests(PFN_MessagePostHook pfnHook, void* pContext)
{
    g_pHookContext.store(pContext);
    g_pfnHook.store(pfnHook);
}

// Called by each backend's PostRegisteredMessageToAll.
void CallMessagePostHook(const char* szName, uintptr_t wParam, intptr_t lParam)
{
    PFN_MessagePostHook pfn = g_pfnHook.load();
    if (pfn != nullptr)
        pfn(g_pHookContext.load(), szName, wParam, lParam);
}

}  // namespace plat
