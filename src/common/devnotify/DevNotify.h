// Device-change registration of a window: the system's CD-ROM and volume interface
// notifications and the smart-card reader watcher, which posts WM_DEVICECHANGE with
// READER_WATCH_ARRIVAL when the number of readers rises and READER_WATCH_REMOVAL when it
// falls. Where readers do not come and go with a token (plat::CardEventsAnnounceTokens),
// a card put into or taken out of a maker reader counts the same way.
//
// One watcher thread serves every window of the process: it starts with the first window
// and stops when the last one leaves. It never waits without a bound: its waits are made
// in slices, so a stop is seen within one slice even when its cancel came too early. Its
// back-off sleeps go through the platform clock (plat::GetClock).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/base/TSResult.h"
#include "platform/PlatDevNotify.h"
#include "platform/PlatPcsc.h"
#include "platform/PlatSync.h"

// The watcher's own wParam codes (not the system's).
const uint32_t READER_WATCH_ARRIVAL = 0x0800;
const uint32_t READER_WATCH_REMOVAL = 0x0804;

// Every window registration makes this many records.
const uint32_t DEV_NOTIFY_RECORDS = 3;

// Readers whose cards announce tokens (see above).
const char* const MAKER_READER_NAME = "Tessarin Smartcard Reader";

const uint32_t WATCH_KIND_DEVICE_INTERFACE = 0;
const uint32_t WATCH_KIND_READER = 1;

// One registration, owned by the caller's array between registration and unregistration.
struct WatchRecord {
    plat::DEVNOTIFY_T m_hNotify;  // kind 0
    void* m_pWatchKey;            // kind 1: the key of AddReaderWatchWindow
    uint32_t m_nKind;
    plat::HWND_T m_hWnd;
};

// Null ppRecords: *pnCount becomes 3, TSR_OK. *pnCount below 3: it becomes 3,
// TSR_BUFFER_TOO_SMALL. Otherwise three records (CD-ROM interface, reader watch, volume
// interface), *pnCount 3, TSR_OK; a refused system registration or watcher start leaves a
// null handle or key in its record.
TSRV RegisterDeviceNotifications(plat::HWND_T hWnd, WatchRecord** ppRecords, uint32_t* pnCount);
// Ends the reader watches first, then the interface notifications, frees every record and
// sets every slot to null. TSR_INVALID_HANDLE for a null array.
TSRV UnregisterDeviceNotifications(WatchRecord** ppRecords, uint32_t nCount);

// The process's watcher is held like the library's other singletons: made on first use (the
// library's attach makes it), destroyed by the detach, never by an exit-time destructor.
class CReaderWatcher {
public:
    // The process's watcher, made on first use.
    static CReaderWatcher* GetInstance();
    // Stops the watcher and frees it (detach). When a watcher thread has not ended within
    // the stop's bound, it is logged and the watcher is left allocated: false.
    static bool DestroyInstance();

    // The key of the window's new entry, or null when the watcher thread cannot start.
    void* AddReaderWatchWindow(plat::HWND_T hWnd);
    // Whether an entry with that key was removed; the last one stops the watcher (the
    // caller waits until its thread is gone, at most 200 ms).
    bool RemoveReaderWatchWindow(void* pKey);
    // Stops the thread and frees every entry; false when the thread did not end in time.
    bool ReaderWatcherShutdown();
    // Stops the thread and leaves the entries (the end of the process); false when the
    // thread did not end in time.
    bool StopWatcherThread();

    bool IsRunning();
    size_t WindowCount();

private:
    struct SRun;
    // What the last successful look saw: the number of readers and which watched maker
    // readers held a card.
    struct SBaseline {
        bool m_bKnown = false;
        uint32_t m_nReaders = 0;
        std::map<std::string, bool> m_mapPresent;
    };
    CReaderWatcher();
    ~CReaderWatcher();
    static uint32_t ReaderWatcherThread(void* pArg);
    void RunPasses(const std::shared_ptr<SRun>& run);
    // One pass: 0 when nothing changed, a watcher code when something did, or a failure.
    bool OnePass(const std::shared_ptr<SRun>& run, SBaseline* pBase, uint32_t* pnCode);
    void Post(const std::shared_ptr<SRun>& run, uint32_t nCode);
    // Takes the running thread out under the lock (the caller joins it afterwards).
    std::shared_ptr<SRun> DetachLocked();
    // Cancels the thread's smart-card wait, if one runs.
    static void CancelWait(SRun& run);
    // Waits at most 200 ms for the thread to end; false (logged) when it has not.
    static bool Join(const std::shared_ptr<SRun>& run);

    CReaderWatcher(const CReaderWatcher&) = delete;
    CReaderWatcher& operator=(const CReaderWatcher&) = delete;

    plat::CriticalSection m_lock;
    std::map<uintptr_t, plat::HWND_T*> m_mapWindows;  // key: the entry's own address
    std::shared_ptr<SRun> m_pRun;
    // Watcher threads that may still use this object (a stopped one that overran its
    // bound included); the object is freed only when there is none.
    std::atomic<int> m_nThreadsAlive{0};
};

// The process's watcher (CReaderWatcher::GetInstance).
CReaderWatcher& GetReaderWatcher();
