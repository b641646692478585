// Device-change registration and the smart-card reader watcher.
#include "common/devnotify/DevNotify.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "platform/PlatClock.h"
#include "platform/PlatTime.h"

namespace {

// Longest single wait of the watcher thread.
const uint32_t kWaitSliceMs = 500;
const uint32_t kShortBackoffMs = 1000;
const uint32_t kLongBackoffMs = 5000;
const uint32_t kShortBackoffCount = 5;
const uint32_t kQuietPassMs = 250;
// How long a stop waits for the watcher thread.
const uint32_t kStopWaitMs = 200;
const uint32_t kCancelRepeatMs = 20;

// The singleton's pointer and the lock of its construction: constant-initialised and
// trivially destructible, so nothing of them runs at exit.
std::atomic<CReaderWatcher*> g_pWatcher{nullptr};
std::mutex g_mtxWatcher;

bool IsMakerReader(const std::string& strName) { return strName.find(MAKER_READER_NAME) != std::string::npos; }

WatchRecord* NewRecord(uint32_t nKind, plat::HWND_T hWnd)
{
    WatchRecord* p = new WatchRecord;
    p->m_hNotify = nullptr;
    p->m_pWatchKey = nullptr;
    p->m_nKind = nKind;
    p->m_hWnd = hWnd;
    return p;
}

}  // namespace

// The state of one watcher thread. A stopped run is detached from the watcher under the
// lock, so a window added meanwhile starts a new run instead of counting on a dying one.
struct CReaderWatcher::SRun {
    CReaderWatcher* m_pOwner = nullptr;
    std::atomic<bool> m_bStop{false};
    plat::CriticalSection m_ctxLock;
    plat::PCSC_CONTEXT m_hContext = 0;
    plat::HANDLE_T m_hStopEvent = nullptr;  // set by the stopper: ends a back-off sleep
    plat::HANDLE_T m_hDone = nullptr;       // set by the thread when it holds nothing any more
    plat::HANDLE_T m_hThread = nullptr;     // left open by a stop that overran its bound

    ~SRun()
    {
        plat::CloseHandle(m_hThread);
        plat::CloseHandle(m_hStopEvent);
        plat::CloseHandle(m_hDone);
    }
};

CReaderWatcher::CReaderWatcher() = default;

CReaderWatcher::~CReaderWatcher() = default;

CReaderWatcher* CReaderWatcher::GetInstance()
{
    CReaderWatcher* p = g_pWatcher.load(std::memory_order_acquire);
    if (p != nullptr)
        return p;
    std::lock_guard<std::mutex> lock(g_mtxWatcher);
    p = g_pWatcher.load(std::memory_order_relaxed);
    if (p == nullptr) {
        p = new CReaderWatcher();
        g_pWatcher.store(p, std::memory_order_release);
    }
    return p;
}

bool CReaderWatcher::DestroyInstance()
{
    std::lock_guard<std::mutex> lock(g_mtxWatcher);
    CReaderWatcher* p = g_pWatcher.load(std::memory_order_relaxed);
    if (p == nullptr)
        return true;
    const bool bStopped = p->ReaderWatcherShutdown();
    if (!bStopped || p->m_nThreadsAlive.load() != 0) {
        TS_LOG(TS_LOG_ERR, "ReaderWatcher: a watcher thread is still running; the watcher is left allocated.");
        return false;
    }
    g_pWatcher.store(nullptr, std::memory_order_release);
    delete p;
    return true;
}

void* CReaderWatcher::AddReaderWatchWindow(plat::HWND_T hWnd)
{
    m_lock.Enter();
    if (!m_pRun) {
        std::shared_ptr<SRun> run = std::make_shared<SRun>();
        run->m_pOwner = this;
        run->m_hStopEvent = plat::CreateEventObject(true, false);
        run->m_hDone = plat::CreateEventObject(true, false);
        auto* pArg = new std::shared_ptr<SRun>(run);
        uint32_t nId = 0;
        ++m_nThreadsAlive;
        if (run->m_hStopEvent != nullptr && run->m_hDone != nullptr)
            run->m_hThread = plat::StartThread(&CReaderWatcher::ReaderWatcherThread, pArg, &nId);
        if (run->m_hThread == nullptr) {
            --m_nThreadsAlive;
            delete pArg;
            m_lock.Leave();
            TS_LOG(TS_LOG_ERR, "ReaderWatcher: the watcher thread could not be started.");
            return nullptr;
        }
        m_pRun = run;
    }
    plat::HWND_T* pEntry = new plat::HWND_T(hWnd);
    m_mapWindows[reinterpret_cast<uintptr_t>(pEntry)] = pEntry;
    m_lock.Leave();
    return pEntry;
}

bool CReaderWatcher::RemoveReaderWatchWindow(void* pKey)
{
    std::shared_ptr<SRun> stopping;
    bool bRemoved = false;
    m_lock.Enter();
    auto it = m_mapWindows.find(reinterpret_cast<uintptr_t>(pKey));
    if (it != m_mapWindows.end()) {
        delete it->second;
        m_mapWindows.erase(it);
        bRemoved = true;
    }
    if (m_mapWindows.empty())
        stopping = DetachLocked();
    m_lock.Leave();
    if (stopping)
        Join(stopping);
    return bRemoved;
}

bool CReaderWatcher::ReaderWatcherShutdown()
{
    m_lock.Enter();
    std::shared_ptr<SRun> stopping = DetachLocked();
    for (auto& e : m_mapWindows)
        delete e.second;
    m_mapWindows.clear();
    m_lock.Leave();
    return !stopping || Join(stopping);
}

bool CReaderWatcher::StopWatcherThread()
{
    m_lock.Enter();
    std::shared_ptr<SRun> stopping = DetachLocked();
    m_lock.Leave();
    return !stopping || Join(stopping);
}

bool CReaderWatcher::IsRunning()
{
    m_lock.Enter();
    bool b = m_pRun != nullptr;
    m_lock.Leave();
    return b;
}

size_t CReaderWatcher::WindowCount()
{
    m_lock.Enter();
    size_t n = m_mapWindows.size();
    m_lock.Leave();
    return n;
}

std::shared_ptr<CReaderWatcher::SRun> CReaderWatcher::DetachLocked()
{
    std::shared_ptr<SRun> run = std::move(m_pRun);
    m_pRun.reset();
    if (!run)
        return run;
    run->m_bStop = true;
    plat::SetEventObject(run->m_hStopEvent);
    CancelWait(*run);
    return run;
}

void CReaderWatcher::CancelWait(SRun& run)
{
    run.m_ctxLock.Enter();
    if (run.m_hContext != 0)
        plat::GetPcsc()->Cancel(run.m_hContext);
    run.m_ctxLock.Leave();
}

// The thread sets its done event after it has released its context and left every lock;
// that event is what the stopper waits for (on Windows a thread handle stays unsignalled
// under the loader lock at detach). The handle is then joined (POSIX) or closed. A thread
// stuck past the bound (a service call that does not come back) is left running: its run
// keeps what it uses, and its watcher is not freed while it runs.
bool CReaderWatcher::Join(const std::shared_ptr<SRun>& run)
{
    // A cancel reaches only a wait already in progress: one that came while the thread was
    // between two waits is repeated until the thread is out.
    const uint64_t nStart = plat::MonotonicMs();
    while (plat::WaitEvent(run->m_hDone, kCancelRepeatMs) != plat::WaitResult::Acquired) {
        if (plat::MonotonicMs() - nStart >= kStopWaitMs) {
            TS_LOG(TS_LOG_ERR, "ReaderWatcher: the watcher thread did not end within %u ms; it is left running.",
                   kStopWaitMs);
            return false;
        }
        CancelWait(*run);
    }
    // Only the thread's last instructions are left (the detach waits for those).
    const uint64_t nSpent = plat::MonotonicMs() - nStart;
    (void)plat::WaitThread(run->m_hThread, nSpent < kStopWaitMs ? static_cast<uint32_t>(kStopWaitMs - nSpent) : 0);
    plat::CloseHandle(run->m_hThread);
    run->m_hThread = nullptr;
    return true;
}

uint32_t CReaderWatcher::ReaderWatcherThread(void* pArg)
{
    std::shared_ptr<SRun> run = *static_cast<std::shared_ptr<SRun>*>(pArg);
    delete static_cast<std::shared_ptr<SRun>*>(pArg);
    CReaderWatcher* pOwner = run->m_pOwner;
    pOwner->RunPasses(run);
    // The last use of the watcher, before the stopper learns of the end: it may be freed
    // from here on (the run stays with this thread).
    --pOwner->m_nThreadsAlive;
    plat::SetEventObject(run->m_hDone);
    return 0;
}

void CReaderWatcher::RunPasses(const std::shared_ptr<SRun>& run)
{
    uint32_t nFailures = 0;
    SBaseline base;
    while (!run->m_bStop) {
        if (nFailures > 0) {
            uint32_t nMs = nFailures > kShortBackoffCount ? kLongBackoffMs : kShortBackoffMs;
            plat::GetClock()->WaitEventFor(run->m_hStopEvent, nMs);
            if (run->m_bStop)
                break;
        }
        uint32_t nCode = 0;
        if (!OnePass(run, &base, &nCode)) {
            ++nFailures;
            continue;
        }
        nFailures = 0;
        if (nCode != 0) {
            Post(run, nCode);
        } else {
            // A wake-up that changed nothing we watch: a breath before the next pass, so
            // that a service answering at once can never make a hot loop.
            plat::GetClock()->WaitEventFor(run->m_hStopEvent, kQuietPassMs);
        }
    }
}

namespace {

// The pseudo-reader, then (where cards announce tokens) every maker reader.
std::vector<plat::PcscReaderState> WatchedStates(plat::IPcsc* p, plat::PCSC_CONTEXT hContext)
{
    std::vector<plat::PcscReaderState> states(1);
    states[0].reader = plat::PCSC_PNP_READER;
    if (!plat::CardEventsAnnounceTokens())
        return states;
    std::vector<char> multi;
    if (p->ListReaders(hContext, &multi) != plat::PCSC_S_SUCCESS)
        return states;
    for (const std::string& name : plat::SplitMultiString(multi)) {
        if (IsMakerReader(name)) {
            plat::PcscReaderState s;
            s.reader = name;
            states.push_back(s);
        }
    }
    return states;
}

void TakeSnapshot(const std::vector<plat::PcscReaderState>& states, bool* pbKnown, uint32_t* pnReaders,
                  std::map<std::string, bool>* pPresent)
{
    *pbKnown = true;
    *pnReaders = states[0].eventState >> 16;
    pPresent->clear();
    for (size_t i = 1; i < states.size(); ++i)
        (*pPresent)[states[i].reader] = (states[i].eventState & plat::PCSC_STATE_PRESENT) != 0;
}

// The watcher code for a change from one snapshot to the next, or 0.
uint32_t CompareSnapshots(uint32_t nReadersBefore, const std::map<std::string, bool>& before, uint32_t nReadersAfter,
                          const std::map<std::string, bool>& after)
{
    if (nReadersAfter > nReadersBefore)
        return READER_WATCH_ARRIVAL;
    if (nReadersAfter < nReadersBefore)
        return READER_WATCH_REMOVAL;
    uint32_t nCode = 0;
    std::map<std::string, bool> all = before;
    all.insert(after.begin(), after.end());
    for (const auto& e : all) {
        auto b = before.find(e.first);
        auto a = after.find(e.first);
        bool bWas = b != before.end() && b->second, bIs = a != after.end() && a->second;
        // A removal wins: the monitor's immediate check then sees both changes.
        if (bWas && !bIs)
            return READER_WATCH_REMOVAL;
        if (!bWas && bIs)
            nCode = READER_WATCH_ARRIVAL;
    }
    return nCode;
}

}  // namespace

// The baseline persists from pass to pass (also over failures), so a change that happens
// while no context is open is still reported by the next pass. Every failing service call
// fails the pass (and so backs off); only a successful answer is compared.
bool CReaderWatcher::OnePass(const std::shared_ptr<SRun>& run, SBaseline* pBase, uint32_t* pnCode)
{
    *pnCode = 0;
    plat::IPcsc* p = plat::GetPcsc();
    plat::PCSC_CONTEXT hContext = 0;
    if (p->EstablishContext(plat::PCSC_SCOPE_USER, &hContext) != plat::PCSC_S_SUCCESS)
        return false;
    run->m_ctxLock.Enter();
    run->m_hContext = hContext;
    run->m_ctxLock.Leave();
    // A stop whose cancel came before the context was stored is seen here.
    if (run->m_bStop) {
        run->m_ctxLock.Enter();
        run->m_hContext = 0;
        run->m_ctxLock.Leave();
        p->ReleaseContext(hContext);
        return false;
    }

    std::vector<plat::PcscReaderState> states = WatchedStates(p, hContext);
    uint32_t rv = p->GetStatusChange(hContext, 0, states.data(), states.size());
    if (rv == plat::PCSC_E_TIMEOUT)
        rv = plat::PCSC_S_SUCCESS;
    bool bWaited = false;
    if (rv == plat::PCSC_S_SUCCESS) {
        bool bKnown = false;
        uint32_t nReaders = 0;
        std::map<std::string, bool> present;
        TakeSnapshot(states, &bKnown, &nReaders, &present);
        if (pBase->m_bKnown)
            *pnCode = CompareSnapshots(pBase->m_nReaders, pBase->m_mapPresent, nReaders, present);
        pBase->m_bKnown = true;
        pBase->m_nReaders = nReaders;
        pBase->m_mapPresent = present;
        if (*pnCode == 0) {
            // The event state as it came, with its changed bit: a state of 0 (no
            // readers) would otherwise read as "unaware" and end every wait at once.
            for (plat::PcscReaderState& s : states)
                s.currentState = s.eventState;
            do {
                rv = p->GetStatusChange(hContext, kWaitSliceMs, states.data(), states.size());
            } while (rv == plat::PCSC_E_TIMEOUT && !run->m_bStop);
            bWaited = true;
        }
    }

    run->m_ctxLock.Enter();
    run->m_hContext = 0;
    run->m_ctxLock.Leave();
    p->ReleaseContext(hContext);
    if (run->m_bStop || rv != plat::PCSC_S_SUCCESS)
        return false;
    if (bWaited) {
        bool bKnown = false;
        uint32_t nReaders = 0;
        std::map<std::string, bool> present;
        TakeSnapshot(states, &bKnown, &nReaders, &present);
        *pnCode = CompareSnapshots(pBase->m_nReaders, pBase->m_mapPresent, nReaders, present);
        pBase->m_nReaders = nReaders;
        pBase->m_mapPresent = present;
    }
    return true;
}

void CReaderWatcher::Post(const std::shared_ptr<SRun>& run, uint32_t nCode)
{
    m_lock.Enter();
    if (!run->m_bStop) {
        for (auto& e : m_mapWindows)
            plat::PostWindowMessage(*e.second, plat::WM_DEVICECHANGE_MSG, nCode, 0);
    }
    m_lock.Leave();
}

CReaderWatcher& GetReaderWatcher() { return *CReaderWatcher::GetInstance(); }

TSRV RegisterDeviceNotifications(plat::HWND_T hWnd, WatchRecord** ppRecords, uint32_t* pnCount)
{
    if (pnCount == nullptr)
        return TSR_INVALID_PARAM;
    if (ppRecords == nullptr) {
        *pnCount = DEV_NOTIFY_RECORDS;
        return TSR_OK;
    }
    if (*pnCount < DEV_NOTIFY_RECORDS) {
        *pnCount = DEV_NOTIFY_RECORDS;
        return TSR_BUFFER_TOO_SMALL;
    }
    *pnCount = 0;
    WatchRecord* pCdRom = NewRecord(WATCH_KIND_DEVICE_INTERFACE, hWnd);
    pCdRom->m_hNotify = plat::RegisterDeviceInterfaceNotification(hWnd, plat::DevInterface::CdRom);
    ppRecords[(*pnCount)++] = pCdRom;
    WatchRecord* pReader = NewRecord(WATCH_KIND_READER, hWnd);
    pReader->m_pWatchKey = GetReaderWatcher().AddReaderWatchWindow(hWnd);
    ppRecords[(*pnCount)++] = pReader;
    WatchRecord* pVolume = NewRecord(WATCH_KIND_DEVICE_INTERFACE, hWnd);
    pVolume->m_hNotify = plat::RegisterDeviceInterfaceNotification(hWnd, plat::DevInterface::Volume);
    ppRecords[(*pnCount)++] = pVolume;
    return TSR_OK;
}

TSRV UnregisterDeviceNotifications(WatchRecord** ppRecords, uint32_t nCount)
{
    if (ppRecords == nullptr)
        return TSR_INVALID_HANDLE;
    for (uint32_t i = 0; i < nCount; ++i) {
        if (ppRecords[i] != nullptr && ppRecords[i]->m_nKind == WATCH_KIND_READER) {
            if (ppRecords[i]->m_pWatchKey != nullptr)
                GetReaderWatcher().RemoveReaderWatchWindow(ppRecords[i]->m_pWatchKey);
            delete ppRecords[i];
            ppRecords[i] = nullptr;
        }
    }
    for (uint32_t i = 0; i < nCount; ++i) {
        if (ppRecords[i] != nullptr) {
            plat::UnregisterDeviceInterfaceNotification(ppRecords[i]->m_hNotify);
            delete ppRecords[i];
        }
        ppRecords[i] = nullptr;
    }
    return TSR_OK;
}
