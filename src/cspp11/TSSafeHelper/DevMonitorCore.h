// The device monitor core shared by the token manager's monitor and the SKF interface's
// device-state manager: the device list and its refresh, the event queue, the one waiting
// caller, the debounce of device-change messages and the thread with its hidden window.
// The two monitors differ only in their parameters (names, result codes) and in what they
// do for a token that came or went (their flavour).
//
// Everything that touches time, the cross-process mutex, the timer, the enumeration and
// the wake-up event goes through IDevMonitorEnv, so the debounce and the queue are a state
// machine that tests run in virtual time.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/base/TSResult.h"
#include "common/devnotify/DevNotify.h"
#include "common/sync/NSMutex.h"
#include "platform/PlatSync.h"
#include "platform/PlatWindow.h"

// Event kinds.
const uint32_t DEV_EVENT_ARRIVAL = 1;
const uint32_t DEV_EVENT_REMOVAL = 2;

// At most this many tokens are tracked.
const uint32_t DEV_MONITOR_MAX_DEVICES = 8;
// Events this old (seconds) are dropped at the next delivery. The age counts from the event's
// queueing or from the last delivery, whichever is later: a caller that keeps taking events
// receives every event of a refresh however many there are.
const uint64_t DEV_EVENT_MAX_AGE_SEC = 6;
// The longest a stop waits for the monitor thread to end, and for callers to leave.
const uint32_t DEV_MONITOR_STOP_WAIT_MS = 2000;
const uintptr_t DEV_MONITOR_TIMER_ID = 1010;
const uint32_t DEV_MONITOR_TIMER_MS = 300;
const uint32_t DEV_SERIAL_ROOM = 33;

// One token seen by an enumeration, shared by the device list and the queued events.
struct SDevRecord {
    std::string m_strPath;       // the transport's device name
    std::string m_strShortName;  // SKF interface: the short device name, or empty
    uint32_t m_nSerialLen = DEV_SERIAL_ROOM;
    char m_szSerial[DEV_SERIAL_ROOM] = {};
    uint32_t m_nSlotId = 0;
    // The token was busy when the first enumeration listed it: present, serial not yet read.
    bool m_bSerialUnread = false;
};
typedef std::shared_ptr<SDevRecord> DevRecordPtr;

struct SDevEvent {
    DevRecordPtr m_pRecord;
    uint32_t m_nKind = 0;
    uint64_t m_nTimeSec = 0;  // monotonic seconds
};

enum class ESerialRead {
    Ok,
    Failed,  // no device, an error, or no serial: the token is left out
    Busy,    // the device lock was not obtained in time: the token is in use
};

class IDevMonitorEnv {
public:
    virtual ~IDevMonitorEnv() = default;
    virtual uint32_t TickMs() = 0;      // wraps at 2^32
    virtual uint64_t NowSeconds() = 0;  // monotonic
    virtual void SleepMs(uint32_t ms) = 0;
    virtual bool IsVista() = 0;
    virtual bool IsLowIntegrity() = 0;

    virtual bool CreateWakeup() = 0;
    virtual void SetWakeup() = 0;
    virtual void ResetWakeup() = 0;
    // True when set within the time (plat::WAIT_FOREVER: no bound).
    virtual bool WaitWakeup(uint32_t ms) = 0;
    // True when the monitor thread's done event is set within the time.
    virtual bool WaitThreadDone(plat::HANDLE_T hDone, uint32_t ms) = 0;

    virtual bool OpenMonitorMutex(const std::string& strName) = 0;
    virtual void CloseMonitorMutex() = 0;
    virtual plat::WaitResult WaitMonitorMutex(uint32_t ms) = 0;
    virtual void ReleaseMonitorMutex() = 0;

    virtual bool StartTimer(plat::HWND_T hWnd, uintptr_t id, uint32_t periodMs) = 0;
    virtual void StopTimer(plat::HWND_T hWnd, uintptr_t id) = 0;

    // The names of the maker's tokens (mask 0x1A), at most 8; false when the enumeration
    // failed.
    virtual bool EnumDeviceNames(std::vector<std::string>* pNames) = 0;
    virtual ESerialRead ReadSerial(const std::string& strPath, std::string* pSerial) = 0;
};

// What a monitor does beyond the shared core.
class IDevMonitorFlavour {
public:
    virtual ~IDevMonitorFlavour() = default;
    // A token the enumeration listed, its serial read (not for a busy token kept as it was).
    virtual void OnListed(SDevRecord& rec, uint32_t nIndex) = 0;
    // Under the device-list lock, in the refresh's order.
    virtual void OnArrivalLocked(SDevRecord& rec) = 0;
    // bPathListed: this enumeration lists a token at the removed one's path (put back, or
    // another token there): the shared records that are looked up by path are now its.
    virtual void OnRemovalLocked(SDevRecord& rec, bool bPathListed) = 0;
    // After the device-list lock is released: arrivals then removals, in order.
    virtual void AfterChanges(const std::vector<DevRecordPtr>& arrivals, const std::vector<DevRecordPtr>& removals) = 0;
    // The name a waiting caller receives.
    virtual std::string EventName(const SDevRecord& rec) = 0;
    // Uninit's last step.
    virtual void OnUninit() = 0;
};

struct SDevMonitorParams {
    const char* m_szLogName;    // "CMonitorDev", "CKeyDevStateManager"
    const char* m_szClassBase;  // window class name before "-<pid>"
    const char* m_szMutexName;  // the cross-process monitor mutex
    bool m_bSlotIdRequired;     // WaitForDevEvent needs a slot-id pointer
    TSRV m_rvAlreadyInit;
    TSRV m_rvEventFailed;
    TSRV m_rvMutexFailed;
    TSRV m_rvThreadFailed;
    TSRV m_rvNotInit;
    TSRV m_rvInvalidParam;
    TSRV m_rvNoEvent;  // non-blocking wait, nothing queued
    TSRV m_rvCancelled;
    TSRV m_rvWaitFailed;
    TSRV m_rvBufferTooSmall;
    TSRV m_rvCancelTimedOut;  // the waiter did not leave after a cancel
    TSRV m_rvSecondWaiter;    // another caller already waits
};

class CDevMonitorCore {
public:
    CDevMonitorCore(const SDevMonitorParams& params, IDevMonitorEnv* pEnv, IDevMonitorFlavour* pFlavour);
    ~CDevMonitorCore();

    TSRV Init(plat::MODULE_T hModule);
    // Refuses new waiters, releases the waiting one and stops the thread, each wait bounded;
    // a thread or a caller that does not leave in time is logged and left in place.
    TSRV Uninit();
    bool IsInitialized() const;
    // True while a caller is inside or a thread that a stop gave up on still runs: the
    // object must then stay allocated.
    bool IsInUse() const;

    // nBlocking 0: answer at once. pSlotId may be null unless the parameters require it.
    TSRV WaitForDevEvent(char* szName, uint32_t* pnNameLen, uint32_t* pSlotId, uint32_t* pnKind, uint32_t nBlocking);
    TSRV CancelWaitForDevEvent();

    // A fresh enumeration (not stored).
    bool EnumerateNow(std::vector<DevRecordPtr>* pList);
    // Fills the device list once: from pList when given, else by an enumeration.
    void EnsureDeviceList(const std::vector<DevRecordPtr>* pList);
    // A copy of the device list.
    std::vector<DevRecordPtr> DeviceList();
    bool IsDeviceListFilled();

    // The state machine; on the monitor thread (tests call them directly).
    void OnDeviceChange(uint32_t nCode);
    void OnTimer();
    bool Refresh();
    bool Deliver(bool bSignal);

    // Inspection.
    plat::HWND_T Window() const { return m_hWnd.load(); }
    const std::string& ClassName() const { return m_strClass; }
    bool IsThreadRunning() const { return m_hThread != nullptr && !m_bThreadEnded; }
    uint32_t CallersInside() const;
    size_t QueuedEvents();
    bool IsTimerArmed() const { return m_bTimerArmed; }
    int32_t Ticks() const { return m_nTicks; }
    uint32_t Pending() const { return m_nPending; }
    bool IsMutexHeld() const { return m_bMutexHeld; }
    bool IsWaiting() const;
    void SetLastArmTickForTests(uint32_t nTick) { m_nLastArmTick = nTick; }
    void SetIntegrityForTests(bool bVista, bool bLowIntegrity)
    {
        m_bVista = bVista;
        m_bLowIntegrity = bVista && bLowIntegrity;
    }

private:
    static uint32_t MonitorThread(void* pArg);
    static intptr_t WndProc(plat::HWND_T hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam);
    void RunThread();
    void OnThreadStart();
    // Waits (bounded) for the thread to end; true when it did.
    bool StopThread();
    // What the thread used, once it has ended.
    void ReleaseThreadResources();
    TSRV CancelWaiter();
    // Counts a caller in and out: a stop waits (bounded) until none is inside.
    void EnterCaller();
    void LeaveCaller();
    bool Enumerate(std::vector<DevRecordPtr>* pOut, const std::vector<DevRecordPtr>* pPrevious);
    void Queue(const DevRecordPtr& rec, uint32_t nKind);
    void ClearWaiterLocked();
    void CloseNotifications();
    // Uninit while the process ends: the thread is told to stop and waited for (bounded).
    TSRV StopThreadAtProcessEnd();
    static bool Acquired(plat::WaitResult w);

    CDevMonitorCore(const CDevMonitorCore&) = delete;
    CDevMonitorCore& operator=(const CDevMonitorCore&) = delete;

    SDevMonitorParams m_params;
    IDevMonitorEnv* m_pEnv;
    IDevMonitorFlavour* m_pFlavour;

    bool m_bInit = false;  // under lock A
    plat::MODULE_T m_hModule = nullptr;
    plat::HANDLE_T m_hThread = nullptr;
    plat::HANDLE_T m_hThreadDone = nullptr;
    std::atomic<plat::HWND_T> m_hWnd{nullptr};
    std::atomic<bool> m_bThreadEnded{true};
    // Set under lock A by a stop: refuses waiters; the thread reads it to close its window.
    std::atomic<bool> m_bStopping{false};
    bool m_bListFilled = false;
    bool m_bClassRegistered = false;
    std::string m_strClass;
    bool m_bVista = false;
    bool m_bLowIntegrity = false;

    // Lock A: the waiter, the initialised and stopping states and the callers inside.
    mutable CNSMutexInProcess m_waiterLock;
    uint32_t m_nInside = 0;
    bool m_bDelivered = false;
    TSRV m_rvDelivery = 0;
    uint32_t* m_pWaiterSlotId = nullptr;
    char* m_pWaiterName = nullptr;
    uint32_t* m_pWaiterNameLen = nullptr;
    uint32_t* m_pWaiterKind = nullptr;
    bool m_bWaiting = false;
    bool m_bCancelled = false;

    // Lock B: the event queue.
    CNSMutexInProcess m_queueLock;
    std::vector<SDevEvent> m_vecEvents;
    uint64_t m_nLastDeliverySec = 0;

    // Lock C: the device list.
    CNSMutexInProcess m_listLock;
    std::vector<DevRecordPtr> m_vecDevices;

    // Debounce (monitor thread only).
    bool m_bTimerArmed = false;
    int32_t m_nTicks = 0;
    uint32_t m_nPending = 0;
    bool m_bMutexHeld = false;
    uint32_t m_nLastArmTick = 0;

    WatchRecord* m_apNotify[6] = {};
    uint32_t m_nNotify = 0;
};

// The token manager's monitor and the SKF interface's device-state manager.
const SDevMonitorParams& DevMonitorParamsTokenMgr();
const SDevMonitorParams& DevMonitorParamsSkf();
