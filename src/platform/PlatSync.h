// Named mutexes, critical sections, thread-local slots, threads and events.
#pragma once

#include "platform/PlatTypes.h"

namespace plat {

const uint32_t WAIT_FOREVER = 0xFFFFFFFFu;

enum class WaitResult : uint32_t {
    Acquired = 0,   // WAIT_OBJECT_0
    Abandoned = 1,  // WAIT_ABANDONED: the previous owner ended while holding it; the caller owns it now
    Timeout = 2,
    Failed = 3,
};

// Creates or opens a named, recursive, cross-process mutex under exactly this name.
// A name starting with "Global\\" is the global namespace on Win32; on POSIX "Global\\X"
// and "X" are one object. $ZMT300_IPC_PREFIX is put in front of the object's own name
// (after "Global\\"). *created tells whether this call made the object. On POSIX a new
// object is initialised by its creator before any other process can use it, mode 0666.
// Err::AccessDenied when the namespace refuses the name (the caller then tries the bare name).
Err CreateNamedMutex(const std::string& name, bool initialOwner, HANDLE_T* out, bool* created);
// 0 is a try; WAIT_FOREVER has no time-out.
WaitResult WaitMutex(HANDLE_T mutex, uint32_t timeoutMs);
// False when the calling thread does not own it (nothing released then).
bool ReleaseMutexHandle(HANDLE_T mutex);

// Closes any handle of this layer (mutex, mapping, thread, event, process).
void CloseHandle(HANDLE_T handle);

// Removes the backing objects of a named mutex or mapping from the system (POSIX:
// shm_unlink; Win32: nothing, the kernel frees them with the last handle). For tests.
void UnlinkNamedObjects(const std::string& name);

// Recursive in-process lock (a CRITICAL_SECTION on Win32).
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    void Enter();
    void Leave();
    bool TryEnter();

private:
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void* m_pImpl;
};

// Holds a critical section for a scope.
class CsGuard {
public:
    explicit CsGuard(CriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CsGuard() { m_cs.Leave(); }

private:
    CsGuard(const CsGuard&) = delete;
    CsGuard& operator=(const CsGuard&) = delete;
    CriticalSection& m_cs;
};

// Thread-local slots. TLS_INVALID on failure. A new slot holds null in every thread.
const uint32_t TLS_INVALID = 0xFFFFFFFFu;
uint32_t TlsAllocSlot();
void TlsFreeSlot(uint32_t slot);
void* TlsGetSlot(uint32_t slot);
bool TlsSetSlot(uint32_t slot, void* value);

// Threads. The procedure's result is the thread's exit code; an exception that escapes it
// ends the thread with TSR_NO_MEMORY instead of the process.
// Win32: StartThread returns once the new thread runs (past the system's thread attach),
// waiting at most a few seconds for it; a library's detach, which holds the loader lock,
// can then stop it. The handle is signalled when the thread has left this module's code,
// before the system's thread detach (which needs the loader lock), so that detach can
// wait for its threads.
typedef uint32_t (*ThreadProc)(void* arg);
HANDLE_T StartThread(ThreadProc proc, void* arg, uint32_t* threadId);
// Acquired when the thread has ended (Win32: has left this module's code).
WaitResult WaitThread(HANDLE_T thread, uint32_t timeoutMs);
// Waits until every thread StartThread started has left this module's code (POSIX: its
// procedure has returned), whether or not its handle was kept; false on a time-out. A
// library's detach waits so before its code goes away.
bool WaitStartedThreadsLeft(uint32_t timeoutMs);

// Unnamed events.
HANDLE_T CreateEventObject(bool manualReset, bool initiallySet);
bool SetEventObject(HANDLE_T event);
bool ResetEventObject(HANDLE_T event);
WaitResult WaitEvent(HANDLE_T event, uint32_t timeoutMs);

}  // namespace plat
