// Critical sections, thread-local slots, threads and events over Win32.
#include <windows.h>

#include <process.h>

#include <atomic>
#include <new>

#include "common/base/NoThrowGuard.h"
#include "platform/PlatSync.h"
#include "platform/win32/WinHandles.h"

namespace plat {

namespace {

// Shared by the starter and the new thread; the last of the two to let go frees it.
struct ThreadStart {
    ThreadProc pfnProc = nullptr;
    void* pArg = nullptr;
    HANDLE hRunning = nullptr;  // set by the thread once it runs
    HANDLE hLeft = nullptr;     // the thread's own handle of the event the caller waits for
    std::atomic<int> nRefs{2};
};

void ReleaseStart(ThreadStart* p)
{
    if (--p->nRefs == 0) {
        ::CloseHandle(p->hRunning);
        delete p;
    }
}

// The starter waits this long for the new thread to run. Past the system's thread attach
// (which needs the loader lock) the thread can be stopped by a library's detach; a start
// under the loader lock gives up waiting after this and the thread runs when it is free.
const DWORD kStartWaitMs = 5000;

// Asynchronous procedure calls the thread queues to itself before its last wait: they run
// inside that wait, in this order, so once the caller's event is set no instruction of this
// module runs on the thread any more. The C runtime's thread end frees its per-thread data
// and ends the thread; it lives in the runtime's own library, which stays loaded.
void QueueLastCalls(HANDLE hLeft, unsigned nExitCode)
{
    // The function types differ from an APC's only in the result, which nobody reads.
    ::QueueUserAPC(reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(&::CloseHandle)), ::GetCurrentThread(),
                   reinterpret_cast<ULONG_PTR>(hLeft));
    ::QueueUserAPC(reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(&::_endthreadex)), ::GetCurrentThread(),
                   nExitCode);
}

// The left events of the threads started and not yet seen gone, each the registry's own
// handle; constant-initialised, never destroyed, nothing on the heap.
const size_t kTrackedThreads = 64;
SRWLOCK g_trackLock = SRWLOCK_INIT;
HANDLE g_ahTracked[kTrackedThreads];
size_t g_nTracked = 0;

// Under g_trackLock: closes the handles of threads that have left.
void PruneLeftLocked()
{
    size_t nKept = 0;
    for (size_t i = 0; i < g_nTracked; ++i) {
        if (::WaitForSingleObject(g_ahTracked[i], 0) == WAIT_OBJECT_0)
            ::CloseHandle(g_ahTracked[i]);
        else
            g_ahTracked[nKept++] = g_ahTracked[i];
    }
    g_nTracked = nKept;
}

// Takes hLeft over; a thread beyond the registry's room is not waited for.
void TrackThread(HANDLE hLeft)
{
    ::AcquireSRWLockExclusive(&g_trackLock);
    PruneLeftLocked();
    if (g_nTracked < kTrackedThreads) {
        g_ahTracked[g_nTracked++] = hLeft;
        hLeft = nullptr;
    }
    ::ReleaseSRWLockExclusive(&g_trackLock);
    if (hLeft != nullptr)
        ::CloseHandle(hLeft);
}

HANDLE DuplicateEvent(HANDLE h)
{
    HANDLE hCopy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &hCopy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return hCopy;
}

unsigned __stdcall ThreadTrampoline(void* p)
{
    ThreadStart* pStart = static_cast<ThreadStart*>(p);
    const ThreadProc pfnProc = pStart->pfnProc;
    void* pArg = pStart->pArg;
    const HANDLE hLeft = pStart->hLeft;
    ::SetEvent(pStart->hRunning);
    ReleaseStart(pStart);
    // No exception leaves the thread: one that escapes the procedure ends it with
    // TSR_NO_MEMORY as its exit code.
    const unsigned nExitCode = static_cast<unsigned>(GuardedCall([&] { return pfnProc(pArg); }));
    // The thread's end is announced before the system's thread detach, which waits for the
    // loader lock: a library's detach holding it can wait for this thread, and unmap the
    // code once the event is set. The signal and the alertable wait are one call, so the
    // queued calls end the thread inside it; the wait on the thread itself never ends.
    QueueLastCalls(hLeft, nExitCode);
    ::SignalObjectAndWait(hLeft, ::GetCurrentThread(), INFINITE, TRUE);
    // Not reached while the calls could be queued.
    return nExitCode;
}

}  // namespace

// A CRITICAL_SECTION is recursive by nature: the owning thread may enter it again.
CriticalSection::CriticalSection() : m_pImpl(new CRITICAL_SECTION)
{
    ::InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(m_pImpl));
}

CriticalSection::~CriticalSection()
{
    ::DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(m_pImpl));
    delete static_cast<CRITICAL_SECTION*>(m_pImpl);
}

void CriticalSection::Enter() { ::EnterCriticalSection(static_cast<CRITICAL_SECTION*>(m_pImpl)); }

void CriticalSection::Leave() { ::LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(m_pImpl)); }

bool CriticalSection::TryEnter() { return ::TryEnterCriticalSection(static_cast<CRITICAL_SECTION*>(m_pImpl)) != FALSE; }

// TlsAlloc zeroes the new slot in every thread; TLS_OUT_OF_INDEXES equals TLS_INVALID.
uint32_t TlsAllocSlot() { return static_cast<uint32_t>(::TlsAlloc()); }

void TlsFreeSlot(uint32_t slot)
{
    if (slot != TLS_INVALID) {
        ::TlsFree(slot);
    }
}

void* TlsGetSlot(uint32_t slot)
{
    if (slot == TLS_INVALID) {
        return nullptr;
    }
    return ::TlsGetValue(slot);
}

bool TlsSetSlot(uint32_t slot, void* value)
{
    if (slot == TLS_INVALID) {
        return false;
    }
    return ::TlsSetValue(slot, value) != FALSE;
}

// The handle given back is the event the thread sets when it leaves: the system's thread
// handle is closed at once.
HANDLE_T StartThread(ThreadProc proc, void* arg, uint32_t* threadId)
{
    if (threadId != nullptr) {
        *threadId = 0;
    }
    if (proc == nullptr) {
        return nullptr;
    }
    ThreadStart* pStart = new (std::nothrow) ThreadStart;
    if (pStart == nullptr) {
        return nullptr;
    }
    pStart->pfnProc = proc;
    pStart->pArg = arg;
    pStart->hRunning = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hLeft = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hTracked = hLeft != nullptr ? DuplicateEvent(hLeft) : nullptr;
    pStart->hLeft = hLeft != nullptr ? DuplicateEvent(hLeft) : nullptr;
    if (pStart->hRunning == nullptr || hTracked == nullptr || pStart->hLeft == nullptr) {
        ::CloseHandle(pStart->hLeft);
        ::CloseHandle(hTracked);
        ::CloseHandle(hLeft);
        ::CloseHandle(pStart->hRunning);
        delete pStart;
        return nullptr;
    }
    // _beginthreadex sets up the C runtime's per-thread data for the new thread.
    unsigned uThreadId = 0;
    uintptr_t h = ::_beginthreadex(nullptr, 0, &ThreadTrampoline, pStart, 0, &uThreadId);
    if (h == 0) {
        ::CloseHandle(pStart->hLeft);
        ::CloseHandle(hTracked);
        ::CloseHandle(hLeft);
        ::CloseHandle(pStart->hRunning);
        delete pStart;
        return nullptr;
    }
    ::CloseHandle(reinterpret_cast<HANDLE>(h));
    TrackThread(hTracked);
    ::WaitForSingleObject(pStart->hRunning, kStartWaitMs);
    ReleaseStart(pStart);
    if (threadId != nullptr) {
        *threadId = uThreadId;
    }
    return hLeft;
}

// Acquired once the thread has left this module's code (its system thread detach may
// still wait for the loader lock).
WaitResult WaitThread(HANDLE_T thread, uint32_t timeoutMs) { return win::WaitObject(thread, timeoutMs); }

bool WaitStartedThreadsLeft(uint32_t timeoutMs)
{
    // Copies, so that a start elsewhere meanwhile never closes a handle being waited on.
    HANDLE ahWait[kTrackedThreads];
    size_t nWait = 0;
    ::AcquireSRWLockExclusive(&g_trackLock);
    PruneLeftLocked();
    for (size_t i = 0; i < g_nTracked; ++i) {
        HANDLE hCopy = DuplicateEvent(g_ahTracked[i]);
        if (hCopy != nullptr)
            ahWait[nWait++] = hCopy;
    }
    ::ReleaseSRWLockExclusive(&g_trackLock);
    bool bAllLeft = true;
    if (nWait > 0)
        bAllLeft = ::WaitForMultipleObjects(static_cast<DWORD>(nWait), ahWait, TRUE, timeoutMs) < WAIT_OBJECT_0 + nWait;
    for (size_t i = 0; i < nWait; ++i)
        ::CloseHandle(ahWait[i]);
    ::AcquireSRWLockExclusive(&g_trackLock);
    PruneLeftLocked();
    ::ReleaseSRWLockExclusive(&g_trackLock);
    return bAllLeft;
}

HANDLE_T CreateEventObject(bool manualReset, bool initiallySet)
{
    return ::CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr);
}

bool SetEventObject(HANDLE_T event)
{
    if (event == nullptr) {
        return false;
    }
    return ::SetEvent(event) != FALSE;
}

bool ResetEventObject(HANDLE_T event)
{
    if (event == nullptr) {
        return false;
    }
    return ::ResetEvent(event) != FALSE;
}

WaitResult WaitEvent(HANDLE_T event, uint32_t timeoutMs) { return win::WaitObject(event, timeoutMs); }

}  // namespace plat
