#include "gm/SkfEntry.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/devnotify/DevNotify.h"
#include "common/log/Logger.h"
#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "common/sharedmem/ShortDevNameManager.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/MonitorDev.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "gm/KeyDevStateManager.h"
#include "gm/SKObjects/SKeyObject.h"
#include "platform/PlatDevNotify.h"
#include "platform/PlatSync.h"
#include "platform/PlatTime.h"
#include "platform/PlatWindow.h"

namespace {

void* g_hSkfModule = nullptr;
std::atomic<bool> g_bAttached{false};
// The first exported call registered the end-of-process handler.
std::atomic<bool> g_bEndWatchedByCaller{false};
// The first exported call started (or tried to start) the device-state manager.
std::atomic<bool> g_bDevStateStarted{false};
#if defined(_WIN32)
// How long the first exported call waits for the monitor thread to listen.
const uint32_t kMonitorReadyWaitMs = 10000;
#endif
// How long the detach waits for the library's threads to leave its code.
const uint32_t kThreadsLeftWaitMs = 10000;

}  // namespace

void SkfLibraryAttach(void* hModule)
{
    if (g_bAttached)
        return;
    g_bAttached = true;
    g_bDevStateStarted = false;
    g_hSkfModule = hModule;
    // A library loaded into a running program learns of the exit from here; one the
    // program was linked with from its first exported call (SkfWatchProcessEnd).
    plat::SetProcessEnding(false);
    g_bEndWatchedByCaller = false;
    plat::WatchProcessEnd();
    InitLogConfig();
    WriteLogHeader();
    // Before any monitor registers a window with it.
    (void)CReaderWatcher::GetInstance();
    (void)CKeyObjectManager::GetInstance();
    // The device layer's lock, before any device is enumerated or created.
    TSKeyMgrInit();
    SafeHelperDllMain(hModule, SAFEHELPER_PROCESS_ATTACH, nullptr);
    g_pTokenMgr = CTokenMgr::GetInstance();
    CShortDevNameManager::GetInstance()->Init();
#if !defined(_WIN32)
    // The monitor thread starts when everything it uses is built.
    CKeyDevStateManager::GetInstance()->Init(hModule);
#endif
}

void SkfStartDevStateManager()
{
#if defined(_WIN32)
    // Under the loader lock a new thread cannot start, and a detach that waits for a thread
    // that never started would never return: the thread starts on the first exported call
    // instead, and that call goes on once the thread listens. A detach then finds a thread that can
    // stop without the loader lock, and the platform's threads announce their end before
    // the system's thread detach, so the detach can wait for it. Every export starts it, so
    // that a process that never waits still runs the removal clean-up.
    if (!g_bAttached || g_bDevStateStarted.load(std::memory_order_acquire))
        return;
    CKeyDevStateManager::GetInstance()->StartIfStopped(g_hSkfModule, kMonitorReadyWaitMs);
    g_bDevStateStarted.store(true, std::memory_order_release);
#endif
}

void SkfWatchProcessEnd()
{
    if (!g_bEndWatchedByCaller.load(std::memory_order_relaxed) && !g_bEndWatchedByCaller.exchange(true))
        plat::WatchProcessEnd();
}

namespace {

// The detach of an ending process: everything is left allocated and ends with the process.
void DetachWhileProcessEnds()
{
#if !defined(_WIN32)
    // exit() may have come while other threads are inside the library: they go on using
    // what it holds until the process is gone. Its own threads are stopped, each within its
    // bound, so that none is inside the libraries whose destructors run after this one.
    if (g_pKeyDevStateManager != nullptr)
        (void)g_pKeyDevStateManager->Core().Uninit();
    if (g_pMonitorDev != nullptr)
        (void)g_pMonitorDev->Uninit();
    (void)CReaderWatcher::GetInstance()->StopWatcherThread();
#endif
}

}  // namespace

void SkfLibraryDetach()
{
    if (!g_bAttached)
        return;
    g_bAttached = false;
    if (plat::IsProcessEnding()) {
        DetachWhileProcessEnds();
        return;
    }
    // The monitor thread ends and a waiting caller is released before anything it uses goes.
    CKeyDevStateManager::DeleteInstance();
    // The manager released its waiter; the caller's thread still runs the export's last
    // steps, which must not outlive the library's code.
    for (int i = 0; i < 300 && SkfWaitCallersInside() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Lines logged later in the detach go to a manager with the built-in defaults, which
    // the last step deletes.
    CLogManager::DeleteInstance();
    CKeyObjectManager::DestroyInstance();
    // The PIN cache (released and its pointer cleared), the transports' state, the
    // device-name map, the path filters and g_DevCS.
    TSKeyMgrFinal();
    SafeHelperDllMain(g_hSkfModule, SAFEHELPER_PROCESS_DETACH, nullptr);
    // Both monitors have unregistered their windows: the watcher's thread is gone (or, past
    // its bound, left running with the watcher).
    (void)CReaderWatcher::DestroyInstance();

    // What the exit-time destructors would have done, in their order: the token manager,
    // the device-name map (already gone), the object-change table, the slot table, the log
    // manager and the short-name table.
    g_pTokenMgr = nullptr;
    CTokenMgr::DestroyInstance();
    CPKCSObjectChangeEventShareMemory::DestroyInstance();
    CSlotInfoShareMemory::DestroyInstance();
    CLogManager::DeleteInstance();
    CShortDevNameManager::DestroyInstance();
    // The window and notification bookkeeping the monitor used, now empty.
    plat::ReleaseIdleDevNotifyState();
    plat::ReleaseIdleWindowState();
    // The stopped threads (the monitors and their watcher) announced their end when their
    // stoppers went on; the last of their instructions may still be running. Only then may
    // the code go away (bounded: a thread that never ends must not hang the unload).
    (void)plat::WaitStartedThreadsLeft(kThreadsLeftWaitMs);
    g_hSkfModule = nullptr;
}
