// Critical sections, thread-local slots, threads and events over Win32.
#include <windows.h>

#include <process.h>

#include <new>

#include "common/base/NoThrowGuard.h"
#include "platform/PlatSync.h"
#include "platform/win32/WinHandles.h"

namespace plat {

namespace {

struct ThreadStart {
    ThreadProc pfnProc;
    void* pArg;
};

unsigned __stdcall ThreadTrampoline(void* p)
{
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    // No exception leaves the thread: one that escapes the procedure ends it with
    // TSR_NO_MEMORY as its exit code.
    return static_cast<unsigned>(GuardedCall([&] { return start.pfnProc(start.pArg); }));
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
    // _beginthreadex sets up the C runtime's per-thread data for the new thread.
    unsigned uThreadId = 0;
    uintptr_t h = ::_beginthreadex(nullptr, 0, &ThreadTrampoline, pStart, 0, &uThreadId);
    if (h == 0) {
        delete pStart;
        return nullptr;
    }
    if (threadId != nullptr) {
        *threadId = uThreadId;
    }
    return reinterpret_cast<HANDLE_T>(h);
}

WaitResult WaitThread(HANDLE_T thread, uint32_t timeoutMs) { return win::WaitObject(thread, timeoutMs); }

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
