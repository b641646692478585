#include "gm/SkfEntry.h"

#include "common/log/Logger.h"
#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "common/sharedmem/ShortDevNameManager.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"

namespace {

void* g_hSkfModule = nullptr;
bool g_bAttached = false;

}  // namespace

void SkfLibraryAttach(void* hModule)
{
    if (g_bAttached)
        return;
    g_bAttached = true;
    g_hSkfModule = hModule;
    InitLogConfig();
    WriteLogHeader();
    // The device layer's lock, before any device is enumerated or created.
    TSKeyMgrInit();
    SafeHelperDllMain(hModule, SAFEHELPER_PROCESS_ATTACH, nullptr);
    g_pTokenMgr = CTokenMgr::GetInstance();
    CShortDevNameManager::GetInstance()->Init();
}

void SkfLibraryDetach()
{
    if (!g_bAttached)
        return;
    g_bAttached = false;
    // Lines logged later in the detach go to a manager with the built-in defaults, which
    // the last step deletes.
    CLogManager::DeleteInstance();
    // The PIN cache (released and its pointer cleared), the transports' state, the
    // device-name map, the path filters and g_DevCS.
    TSKeyMgrFinal();
    SafeHelperDllMain(g_hSkfModule, SAFEHELPER_PROCESS_DETACH, nullptr);

    // What the exit-time destructors would have done, in their order: the token manager,
    // the device-name map (already gone), the object-change table, the slot table, the log
    // manager and the short-name table.
    g_pTokenMgr = nullptr;
    CTokenMgr::DestroyInstance();
    CPKCSObjectChangeEventShareMemory::DestroyInstance();
    CSlotInfoShareMemory::DestroyInstance();
    CLogManager::DeleteInstance();
    CShortDevNameManager::DestroyInstance();
    g_hSkfModule = nullptr;
}

// The module handle is not needed on Linux: nothing registers a window class there.
#if defined(_WIN32)
// DllMain's own types, without the system's header: BOOL, HINSTANCE, DWORD and LPVOID.
extern "C" int __stdcall DllMain(void* hModule, unsigned long nReason, void* pReserved)
{
    (void)pReserved;
    if (nReason == 1)
        SkfLibraryAttach(hModule);
    else if (nReason == 0)
        SkfLibraryDetach();
    return 1;
}
#else
__attribute__((constructor)) static void SkfLibraryConstructor() { SkfLibraryAttach(nullptr); }
__attribute__((destructor)) static void SkfLibraryDestructor() { SkfLibraryDetach(); }
#endif
