// The device monitor core: see DevMonitorCore.h.
#include "cspp11/TSSafeHelper/DevMonitorCore.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/log/Logger.h"
#include "platform/PlatTime.h"
#include "skf.h"

namespace {

const uint32_t kLockWaitMs = 2000;
const uint32_t kArrivalTicks = 10;
const uint32_t kRemovalTicks = 3;
const uint32_t kBusyMutexTicks = 10;
const uint32_t kBurstMs = 2000;
const uint32_t kBurstSleepMs = 1000;
const uint32_t kTickMutexWaitMs = 200;
const uint32_t kPostDeliverySleepMs = 2000;
const uint32_t kCancelPolls = 10;
const uint32_t kCancelPollMs = 200;
const uint32_t kUnregisterTries = 5;
const uint32_t kUnregisterRetryMs = 500;
const uint32_t kStopSliceMs = 20;

bool IsArrival(uint32_t nCode) { return nCode == plat::DBT_DEVICE_ARRIVAL || nCode == READER_WATCH_ARRIVAL; }
bool IsRemoval(uint32_t nCode) { return nCode == plat::DBT_DEVICE_REMOVECOMPLETE || nCode == READER_WATCH_REMOVAL; }

bool SameSerial(const SDevRecord& a, const SDevRecord& b)
{
    return a.m_nSerialLen == b.m_nSerialLen && a.m_nSerialLen <= DEV_SERIAL_ROOM &&
           std::memcmp(a.m_szSerial, b.m_szSerial, a.m_nSerialLen) == 0;
}

bool SamePath(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The record of the list that stands for the same token: the same serial, or, for a token
// whose serial was never read (busy at the first enumeration), the same path.
const SDevRecord* FindKnown(const std::vector<DevRecordPtr>& list, const SDevRecord& rec)
{
    for (const DevRecordPtr& p : list) {
        if (p.get() == &rec)
            return p.get();
        if (p->m_bSerialUnread || rec.m_bSerialUnread) {
            if (SamePath(p->m_strPath, rec.m_strPath))
                return p.get();
        } else if (SameSerial(*p, rec)) {
            return p.get();
        }
    }
    return nullptr;
}

class CLockGuard {
public:
    explicit CLockGuard(CNSMutexInProcess& lock) : m_lock(lock) { m_lock.Lock(kLockWaitMs); }
    ~CLockGuard() { m_lock.Unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CNSMutexInProcess& m_lock;
};

}  // namespace

CDevMonitorCore::CDevMonitorCore(const SDevMonitorParams& params, IDevMonitorEnv* pEnv, IDevMonitorFlavour* pFlavour)
    : m_params(params), m_pEnv(pEnv), m_pFlavour(pFlavour)
{
}

CDevMonitorCore::~CDevMonitorCore()
{
    // A monitor still running is stopped first, so no thread is left using it.
    Uninit();
    plat::CloseHandle(m_hThreadDone);
}

bool CDevMonitorCore::Acquired(plat::WaitResult w)
{
    // An abandoned monitor mutex is owned like any other: it is released on the way back
    // to idle, so no other process's monitor finds it busy for ever.
    return w == plat::WaitResult::Acquired || w == plat::WaitResult::Abandoned;
}

TSRV CDevMonitorCore::Init(plat::MODULE_T hModule)
{
    if (IsInitialized())
        return m_params.m_rvAlreadyInit;
    // A thread an earlier stop gave up on: what it uses stays until it has ended, and a
    // second thread is not started beside it.
    if (m_hThread != nullptr) {
        if (!m_pEnv->WaitThreadDone(m_hThreadDone, 0)) {
            TS_LOG(TS_LOG_ERR, "%s::Init. The monitor thread of the last stop still runs.", m_params.m_szLogName);
            return m_params.m_rvThreadFailed;
        }
        ReleaseThreadResources();
    }
    m_hModule = hModule;
    m_bVista = m_pEnv->IsVista();
    m_bLowIntegrity = m_bVista && m_pEnv->IsLowIntegrity();
    if (!m_pEnv->CreateWakeup()) {
        TS_LOG(TS_LOG_ERR, "Exit %s::Init. CreateEvent DevChangeNotifyEvent failed.", m_params.m_szLogName);
        return m_params.m_rvEventFailed;
    }
    if (!m_pEnv->OpenMonitorMutex(m_params.m_szMutexName)) {
        TS_LOG(TS_LOG_ERR, "Exit %s::Init. TSCreateMutexAdv EnumDeviceMutex failed.", m_params.m_szLogName);
        return m_params.m_rvMutexFailed;
    }
    if (m_hThreadDone == nullptr)
        m_hThreadDone = plat::CreateEventObject(true, false);
    m_bMutexHeld = false;

    // The thread's window class: "<base>-<pid>", at least four lower-case hex digits.
    char szClass[128];
    std::snprintf(szClass, sizeof(szClass), "%s-%04x", m_params.m_szClassBase, plat::ProcessId());
    m_strClass = szClass;
    m_bTimerArmed = false;
    m_nTicks = 0;
    m_nPending = 0;
    plat::ResetEventObject(m_hThreadDone);
    m_bThreadEnded = false;
    {
        CLockGuard lock(m_waiterLock);
        m_bStopping = false;
    }
    uint32_t nId = 0;
    m_hThread = m_hThreadDone != nullptr ? plat::StartThread(&CDevMonitorCore::MonitorThread, this, &nId) : nullptr;
    if (m_hThread == nullptr) {
        m_bThreadEnded = true;
        TS_LOG(TS_LOG_ERR, "%s::StartMonitorThread failed. tsrv = 0x%08x", m_params.m_szLogName,
               m_params.m_rvThreadFailed);
    }

    CLockGuard lock(m_waiterLock);
    m_bWaiting = false;
    m_bCancelled = false;
    ClearWaiterLocked();
    m_bInit = true;
    return TSR_OK;
}

bool CDevMonitorCore::IsInitialized() const
{
    CLockGuard lock(m_waiterLock);
    return m_bInit;
}

bool CDevMonitorCore::IsWaiting() const
{
    CLockGuard lock(m_waiterLock);
    return m_bWaiting;
}

uint32_t CDevMonitorCore::CallersInside() const
{
    CLockGuard lock(m_waiterLock);
    return m_nInside;
}

bool CDevMonitorCore::IsInUse() const
{
    if (m_hThread != nullptr && !m_bThreadEnded)
        return true;
    return CallersInside() != 0;
}

void CDevMonitorCore::EnterCaller()
{
    CLockGuard lock(m_waiterLock);
    ++m_nInside;
}

void CDevMonitorCore::LeaveCaller()
{
    CLockGuard lock(m_waiterLock);
    --m_nInside;
}

TSRV CDevMonitorCore::Uninit()
{
    // The process is ending while other threads may still be inside the monitor: only its
    // thread is stopped; nothing is freed or reset, and no lock is taken.
    if (plat::IsProcessEnding())
        return StopThreadAtProcessEnd();
    bool bWaiting, bWasInit;
    {
        // From here on no new waiter gets in. A thread an earlier stop gave up on is
        // waited for again.
        CLockGuard lock(m_waiterLock);
        if (!m_bInit && m_hThread == nullptr)
            return TSR_OK;
        bWasInit = m_bInit;
        m_bStopping = true;
        bWaiting = m_bWaiting;
    }
    if (bWaiting && CancelWaiter() != TSR_OK)
        TS_LOG(TS_LOG_ERR, "%s::Uninit. The waiting caller did not leave after the cancel.", m_params.m_szLogName);
    // Callers still inside (a waiter slow to leave, a cancel polling) get the same bound.
    for (uint32_t i = 0; i < kCancelPolls && CallersInside() != 0; ++i)
        m_pEnv->SleepMs(kCancelPollMs);
    const uint32_t nInside = CallersInside();
    if (nInside != 0)
        TS_LOG(TS_LOG_ERR, "%s::Uninit. %u caller(s) still inside; the monitor is left allocated.",
               m_params.m_szLogName, nInside);
    if (StopThread())
        ReleaseThreadResources();
    else
        TS_LOG(TS_LOG_ERR,
               "%s::Uninit. The monitor thread did not end within %u ms; it and the monitor are left in place.",
               m_params.m_szLogName, DEV_MONITOR_STOP_WAIT_MS);
    if (!bWasInit)
        return TSR_OK;
    {
        CLockGuard lock(m_waiterLock);
        m_bInit = false;
    }
    m_pFlavour->OnUninit();
    return TSR_OK;
}

// The thread is never killed: it leaves through WM_CLOSE and sets its done event after it
// has released everything. A thread that has no window yet closes it itself when it sees
// the stop flag. A thread that does not end in time (a hung service call) keeps its handle.
bool CDevMonitorCore::StopThread()
{
    if (m_hThread == nullptr)
        return true;
    bool bPosted = false;
    const uint32_t nStart = m_pEnv->TickMs();
    bool bEnded = false;
    for (;;) {
        plat::HWND_T hWnd = m_hWnd.load();
        if (!bPosted && hWnd != nullptr)
            bPosted = plat::PostWindowMessage(hWnd, plat::WM_CLOSE_MSG, 0, 0);
        if (m_pEnv->WaitThreadDone(m_hThreadDone, kStopSliceMs)) {
            bEnded = true;
            break;
        }
        if (static_cast<uint32_t>(m_pEnv->TickMs() - nStart) >= DEV_MONITOR_STOP_WAIT_MS)
            break;
    }
    return bEnded;
}

void CDevMonitorCore::ReleaseThreadResources()
{
    if (m_hThread != nullptr) {
        plat::WaitThread(m_hThread, kTickMutexWaitMs);
        plat::CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    if (m_bClassRegistered) {
        for (uint32_t i = 0; i < kUnregisterTries; ++i) {
            if (plat::UnregisterWindowClass(m_strClass, m_hModule))
                break;
            m_pEnv->SleepMs(kUnregisterRetryMs);
        }
        m_bClassRegistered = false;
    }
    CloseNotifications();
    m_pEnv->CloseMonitorMutex();
    {
        // A later Init starts from a fresh first enumeration.
        CLockGuard lock(m_listLock);
        m_vecDevices.clear();
        m_bListFilled = false;
    }
    m_hWnd = nullptr;
    m_hModule = nullptr;
}

TSRV CDevMonitorCore::StopThreadAtProcessEnd()
{
    if (m_hThread == nullptr || m_bThreadEnded)
        return TSR_OK;
    m_bStopping = true;
    if (!StopThread()) {
        TS_LOG(TS_LOG_ERR, "%s::Uninit. The monitor thread did not end within %u ms at the end of the process.",
               m_params.m_szLogName, DEV_MONITOR_STOP_WAIT_MS);
        return TSR_OK;
    }
    // The thread has signalled its end and is only returning: reap it (bounded), so that no
    // ended thread is left unjoined. Its handle stays, like everything else here.
    (void)plat::WaitThread(m_hThread, kTickMutexWaitMs);
    return TSR_OK;
}

void CDevMonitorCore::CloseNotifications()
{
    if (m_nNotify != 0) {
        uint32_t n = m_nNotify;
        m_nNotify = 0;
        UnregisterDeviceNotifications(m_apNotify, n);
    }
}

uint32_t CDevMonitorCore::MonitorThread(void* pArg)
{
    CDevMonitorCore* self = static_cast<CDevMonitorCore*>(pArg);
    self->RunThread();
    self->m_bThreadEnded = true;
    plat::SetEventObject(self->m_hThreadDone);
    return 0;
}

void CDevMonitorCore::RunThread()
{
    if (plat::RegisterWindowClass(m_strClass, &CDevMonitorCore::WndProc, m_hModule)) {
        m_bClassRegistered = true;
    } else {
        TS_LOG(TS_LOG_WRN, "%s::MonitorDeviceChangeThread. RegisterClass failed.ERROR:0x%08x", m_params.m_szLogName,
               plat::LastErrorCode());
    }
    plat::HWND_T hWnd = plat::CreateHiddenWindow(m_strClass, m_hModule, this);
    if (hWnd == nullptr) {
        TS_LOG(TS_LOG_ERR, "%s::MonitorDeviceChangeThread. CreateWindow Failed.ERROR:0x%08x", m_params.m_szLogName,
               plat::LastErrorCode());
        return;
    }
    uint32_t n = sizeof(m_apNotify) / sizeof(m_apNotify[0]);
    RegisterDeviceNotifications(hWnd, m_apNotify, &n);
    m_nNotify = n;
    // Published once it listens: a caller that sees the window sees its registrations.
    m_hWnd = hWnd;
    if (m_bStopping)
        plat::PostWindowMessage(hWnd, plat::WM_CLOSE_MSG, 0, 0);
    plat::WindowMessage msg;
    while (plat::GetWindowMessage(hWnd, &msg) > 0)
        plat::DispatchWindowMessage(msg);
    // A window that went without WM_CLOSE leaves its registrations to us.
    CloseNotifications();
    if (m_bTimerArmed && m_bMutexHeld) {
        m_pEnv->ReleaseMonitorMutex();
        m_bMutexHeld = false;
    }
    m_bTimerArmed = false;
    m_hWnd = nullptr;
}

// The core is the window's user data from before WM_CREATE on; a window without it (none
// of ours) gets the default handling.
intptr_t CDevMonitorCore::WndProc(plat::HWND_T hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam)
{
    CDevMonitorCore* self = static_cast<CDevMonitorCore*>(plat::GetWindowUserData(hWnd));
    if (self == nullptr)
        return plat::DefaultWindowProc(hWnd, nMsg, wParam, lParam);
    switch (nMsg) {
    case plat::WM_CREATE_MSG: self->OnThreadStart(); return 0;
    case plat::WM_DESTROY_MSG: plat::PostQuit(); return 0;
    case plat::WM_CLOSE_MSG:
        self->CloseNotifications();
        plat::DestroyHiddenWindow(hWnd);
        return 0;
    case plat::WM_DEVICECHANGE_MSG: self->OnDeviceChange(static_cast<uint32_t>(wParam)); return 0;
    case plat::WM_TIMER_MSG:
        if (wParam == DEV_MONITOR_TIMER_ID) {
            self->OnTimer();
            return 0;
        }
        break;
    default: break;
    }
    return plat::DefaultWindowProc(hWnd, nMsg, wParam, lParam);
}

// The first enumeration; a list that an earlier caller filled (SKF_EnumDev before the thread
// started) is refreshed once instead, so that what changed since gives its events.
void CDevMonitorCore::OnThreadStart()
{
    bool bFilled;
    {
        CLockGuard lock(m_listLock);
        bFilled = m_bListFilled;
        if (!bFilled) {
            Enumerate(&m_vecDevices, nullptr);
            m_bListFilled = true;
        }
    }
    if (bFilled)
        Refresh();
}

void CDevMonitorCore::OnDeviceChange(uint32_t nCode)
{
    const uint32_t nNow = m_pEnv->TickMs();
    if (IsArrival(nCode)) {
        if (nCode == READER_WATCH_ARRIVAL)
            Refresh();
        if (m_nTicks < static_cast<int32_t>(kArrivalTicks))
            m_nTicks = kArrivalTicks;
        m_nPending |= 1;
    } else if (IsRemoval(nCode)) {
        if (Refresh())
            return;
        if (m_nTicks < static_cast<int32_t>(kRemovalTicks))
            m_nTicks = kRemovalTicks;
        m_nPending |= 3;
    } else {
        return;
    }
    if (m_bTimerArmed)
        return;
    if (!m_bMutexHeld && !m_bLowIntegrity) {
        if (static_cast<uint32_t>(nNow - m_nLastArmTick) <= kBurstMs) {
            m_pEnv->SleepMs(kBurstSleepMs);
        } else if (Acquired(m_pEnv->WaitMonitorMutex(0))) {
            m_bMutexHeld = true;
        } else {
            m_nTicks += kBusyMutexTicks;
        }
    }
    m_bTimerArmed = true;
    m_nLastArmTick = nNow;
    m_pEnv->StartTimer(m_hWnd, DEV_MONITOR_TIMER_ID, DEV_MONITOR_TIMER_MS);
}

void CDevMonitorCore::OnTimer()
{
    if (!m_bMutexHeld && !m_bLowIntegrity) {
        if (Acquired(m_pEnv->WaitMonitorMutex(kTickMutexWaitMs))) {
            m_bMutexHeld = true;
            m_nTicks = 1;
        }
    }
    if (m_bMutexHeld || m_nTicks == 1 || m_bLowIntegrity) {
        if ((m_nPending & 3) != 0 && Refresh())
            m_nPending &= ~3u;
    }
    --m_nTicks;
    if (m_nTicks > 0 && m_nPending != 0)
        return;
    m_pEnv->StopTimer(m_hWnd, DEV_MONITOR_TIMER_ID);
    m_nPending = 0;
    m_nTicks = 0;
    m_bTimerArmed = false;
    if (m_bMutexHeld) {
        m_pEnv->ReleaseMonitorMutex();
        m_bMutexHeld = false;
    }
}

// A token whose serial cannot be read is left out; a busy one (its lock not obtained in
// time) keeps its previous record while its path is still listed, so a long operation of
// another holder does not look like a removal. At the first enumeration (no previous list)
// a busy token is present with its serial unread: it gives no insertion event later.
bool CDevMonitorCore::Enumerate(std::vector<DevRecordPtr>* pOut, const std::vector<DevRecordPtr>* pPrevious)
{
    std::vector<std::string> names;
    if (!m_pEnv->EnumDeviceNames(&names)) {
        TS_LOG(TS_LOG_ERR, "IDevice::EnumDevice failed.(DevType:0x%08x)", 0x1Au);
        return false;
    }
    if (names.size() > DEV_MONITOR_MAX_DEVICES)
        names.resize(DEV_MONITOR_MAX_DEVICES);
    pOut->clear();
    for (const std::string& name : names) {
        std::string strSerial;
        ESerialRead r = m_pEnv->ReadSerial(name, &strSerial);
        if (r == ESerialRead::Busy) {
            if (pPrevious != nullptr) {
                for (const DevRecordPtr& p : *pPrevious) {
                    if (SamePath(p->m_strPath, name)) {
                        pOut->push_back(p);
                        break;
                    }
                }
                continue;
            }
            DevRecordPtr rec = std::make_shared<SDevRecord>();
            rec->m_strPath = name;
            rec->m_nSerialLen = 0;
            rec->m_bSerialUnread = true;
            m_pFlavour->OnListed(*rec, static_cast<uint32_t>(pOut->size()));
            pOut->push_back(rec);
            continue;
        }
        if (r != ESerialRead::Ok || strSerial.empty() || strSerial.size() >= DEV_SERIAL_ROOM)
            continue;
        DevRecordPtr rec = std::make_shared<SDevRecord>();
        rec->m_strPath = name;
        rec->m_nSerialLen = static_cast<uint32_t>(strSerial.size());
        std::memcpy(rec->m_szSerial, strSerial.c_str(), strSerial.size() + 1);
        m_pFlavour->OnListed(*rec, static_cast<uint32_t>(pOut->size()));
        pOut->push_back(rec);
    }
    return true;
}

bool CDevMonitorCore::EnumerateNow(std::vector<DevRecordPtr>* pList)
{
    EnterCaller();
    bool bOk;
    // Before the first enumeration there is no previous list: this one is the first.
    if (!IsDeviceListFilled()) {
        bOk = Enumerate(pList, nullptr);
    } else {
        std::vector<DevRecordPtr> previous = DeviceList();
        bOk = Enumerate(pList, &previous);
    }
    LeaveCaller();
    return bOk;
}

void CDevMonitorCore::EnsureDeviceList(const std::vector<DevRecordPtr>* pList)
{
    CLockGuard lock(m_listLock);
    if (m_bListFilled)
        return;
    if (pList != nullptr)
        m_vecDevices = *pList;
    else
        Enumerate(&m_vecDevices, nullptr);
    m_bListFilled = true;
}

std::vector<DevRecordPtr> CDevMonitorCore::DeviceList()
{
    CLockGuard lock(m_listLock);
    return m_vecDevices;
}

bool CDevMonitorCore::IsDeviceListFilled()
{
    CLockGuard lock(m_listLock);
    return m_bListFilled;
}

size_t CDevMonitorCore::QueuedEvents()
{
    CLockGuard lock(m_queueLock);
    return m_vecEvents.size();
}

void CDevMonitorCore::Queue(const DevRecordPtr& rec, uint32_t nKind)
{
    SDevEvent e;
    e.m_pRecord = rec;
    e.m_nKind = nKind;
    e.m_nTimeSec = m_pEnv->NowSeconds();
    CLockGuard lock(m_queueLock);
    m_vecEvents.push_back(e);
}

bool CDevMonitorCore::Refresh()
{
    std::vector<DevRecordPtr> previous = DeviceList();
    std::vector<DevRecordPtr> current;
    if (!Enumerate(&current, &previous))
        return false;
    std::vector<DevRecordPtr> arrivals, removals;
    {
        CLockGuard lock(m_listLock);
        for (const DevRecordPtr& rec : current) {
            const SDevRecord* pKnown = FindKnown(m_vecDevices, *rec);
            if (pKnown != nullptr) {
                rec->m_nSlotId = pKnown->m_nSlotId;
                continue;
            }
            m_pFlavour->OnArrivalLocked(*rec);
            Queue(rec, DEV_EVENT_ARRIVAL);
            arrivals.push_back(rec);
        }
        for (const DevRecordPtr& rec : m_vecDevices) {
            if (FindKnown(current, *rec) != nullptr)
                continue;
            bool bPathListed = false;
            for (const DevRecordPtr& p : current)
                bPathListed = bPathListed || SamePath(p->m_strPath, rec->m_strPath);
            m_pFlavour->OnRemovalLocked(*rec, bPathListed);
            Queue(rec, DEV_EVENT_REMOVAL);
            removals.push_back(rec);
        }
        m_vecDevices = current;
        m_bListFilled = true;
    }
    if (arrivals.empty() && removals.empty())
        return false;
    m_pFlavour->AfterChanges(arrivals, removals);
    Deliver(true);
    return true;
}

bool CDevMonitorCore::Deliver(bool bSignal)
{
    CLockGuard queueLock(m_queueLock);
    const uint64_t nNow = m_pEnv->NowSeconds();
    std::vector<SDevEvent> kept;
    for (const SDevEvent& e : m_vecEvents) {
        const uint64_t nSince = e.m_nTimeSec > m_nLastDeliverySec ? e.m_nTimeSec : m_nLastDeliverySec;
        if (nNow < nSince || nNow - nSince < DEV_EVENT_MAX_AGE_SEC)
            kept.push_back(e);
    }
    m_vecEvents.swap(kept);
    if (m_vecEvents.empty())
        return false;
    bool bDelivered = false;
    CLockGuard waiterLock(m_waiterLock);
    if (m_bWaiting && !m_bDelivered && m_pWaiterName != nullptr) {
        const SDevEvent& e = m_vecEvents.front();
        std::string strName = m_pFlavour->EventName(*e.m_pRecord);
        const uint32_t nNeeded = static_cast<uint32_t>(strName.size() + 1);
        if (*m_pWaiterNameLen >= nNeeded) {
            std::memcpy(m_pWaiterName, strName.c_str(), nNeeded);
            *m_pWaiterNameLen = nNeeded;
            *m_pWaiterKind = e.m_nKind;
            if (m_pWaiterSlotId != nullptr)
                *m_pWaiterSlotId = e.m_pRecord->m_nSlotId;
            m_rvDelivery = TSR_OK;
        } else {
            m_rvDelivery = m_params.m_rvBufferTooSmall;
        }
        m_bDelivered = true;
        if (bSignal)
            m_pEnv->SetWakeup();
        m_vecEvents.erase(m_vecEvents.begin());
        m_nLastDeliverySec = nNow;
        bDelivered = true;
    }
    return bDelivered;
}

void CDevMonitorCore::ClearWaiterLocked()
{
    m_bDelivered = false;
    m_rvDelivery = 0;
    m_pWaiterSlotId = nullptr;
    m_pWaiterName = nullptr;
    m_pWaiterNameLen = nullptr;
    m_pWaiterKind = nullptr;
}

TSRV CDevMonitorCore::WaitForDevEvent(char* szName, uint32_t* pnNameLen, uint32_t* pSlotId, uint32_t* pnKind,
                                      uint32_t nBlocking)
{
    if (!IsInitialized())
        return m_params.m_rvNotInit;
    if (szName == nullptr || pnNameLen == nullptr || *pnNameLen == 0 || pnKind == nullptr ||
        (m_params.m_bSlotIdRequired && pSlotId == nullptr))
        return m_params.m_rvInvalidParam;
    {
        CLockGuard lock(m_waiterLock);
        // A stop under way refuses the caller, so that no waiter is left inside it.
        if (!m_bInit || m_bStopping)
            return m_params.m_rvNotInit;
        // One waiter at a time: a second one would overwrite the first one's buffers.
        if (m_bWaiting)
            return m_params.m_rvSecondWaiter;
        ++m_nInside;
        m_bCancelled = false;
        ClearWaiterLocked();
        m_bWaiting = true;
        m_pWaiterName = szName;
        m_pWaiterNameLen = pnNameLen;
        m_pWaiterSlotId = pSlotId;
        m_pWaiterKind = pnKind;
        // A set left over from a cancel or a delivery of the last wait must not end this one.
        m_pEnv->ResetWakeup();
    }
    TSRV rv;
    if (Deliver(false)) {
        {
            CLockGuard lock(m_waiterLock);
            rv = m_rvDelivery;
            ClearWaiterLocked();
        }
        // The hold after an immediate delivery, only once the queue is empty: a caller that
        // keeps waiting takes the rest of a refresh at once. A cancel ends it early.
        if (QueuedEvents() == 0)
            m_pEnv->WaitWakeup(kPostDeliverySleepMs);
    } else if (nBlocking == 0) {
        CLockGuard lock(m_waiterLock);
        ClearWaiterLocked();
        rv = m_params.m_rvNoEvent;
    } else {
        EnsureDeviceList(nullptr);
        bool bWoken = m_pEnv->WaitWakeup(plat::WAIT_FOREVER);
        CLockGuard lock(m_waiterLock);
        // An event handed over is the caller's even when a cancel came after it.
        if (m_bDelivered)
            rv = m_rvDelivery;
        else if (!bWoken)
            rv = m_params.m_rvWaitFailed;
        else if (m_bCancelled)
            rv = m_params.m_rvCancelled;
        else
            rv = m_params.m_rvWaitFailed;
        ClearWaiterLocked();
    }
    {
        CLockGuard lock(m_waiterLock);
        m_bWaiting = false;
        --m_nInside;
    }
    return rv;
}

TSRV CDevMonitorCore::CancelWaitForDevEvent()
{
    EnterCaller();
    const TSRV rv = CancelWaiter();
    LeaveCaller();
    return rv;
}

TSRV CDevMonitorCore::CancelWaiter()
{
    {
        CLockGuard lock(m_waiterLock);
        if (!m_bWaiting)
            return TSR_OK;
        m_bCancelled = true;
        m_pEnv->SetWakeup();
    }
    for (uint32_t i = 0; i < kCancelPolls; ++i) {
        m_pEnv->SleepMs(kCancelPollMs);
        CLockGuard lock(m_waiterLock);
        if (!m_bWaiting)
            return TSR_OK;
    }
    return m_params.m_rvCancelTimedOut;
}

const SDevMonitorParams& DevMonitorParamsTokenMgr()
{
    static const SDevMonitorParams s_params = {
        "CMonitorDev",
        "TSRN7E3C86A3-F418-4954-900E-SAFEHELPER",
        "TSRN7E3C86A3-AB0C-456a-B637-AA52B586DB29-DEV_MON_MUTEX",
        true,
        TSR_ALREADY_INITIALIZED,
        TSR_FAIL,
        TSR_FAIL,
        TSR_FAIL,
        TSR_FAIL,
        TSR_INVALID_PARAM,
        TSR_FAIL,
        TSR_WAIT_CANCELLED,
        TSR_FAIL,
        TSR_BUFFER_TOO_SMALL,
        TSR_FAIL,
        TSR_FAIL,
    };
    return s_params;
}

const SDevMonitorParams& DevMonitorParamsSkf()
{
    static const SDevMonitorParams s_params = {
        "CKeyDevStateManager",
        "TSRN7E3C86A3-F418-4954-900E-TSGM_DLG",
        "TSRN7E3C86A3-AB0C-456a-B637-AA52B586DB29-GM_DEV_MON_MUTEX",
        false,
        TSR_ALREADY_INITIALIZED,
        SAR_OBJERR,
        TSR_FAIL,
        SAR_UNKNOWNERR,
        SAR_NOTINITIALIZEERR,
        SAR_INVALIDPARAMERR,
        SAR_FAIL,
        SAR_FAIL,
        SAR_FAIL,
        SAR_BUFFER_TOO_SMALL,
        SAR_UNKNOWNERR,
        SAR_FAIL,
    };
    return s_params;
}
