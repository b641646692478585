// In-process locks: a small lock interface with a plain and a counting implementation over
// a critical section, and a scope guard. They exclude threads of this process only.
#pragma once

#include <cstdint>

#include "platform/PlatSync.h"

// Lock interface. Objects are always destroyed through their own class, never through a
// CNSMutex pointer, so the interface has no virtual destructor.
class CNSMutex {
public:
    // The time-out (milliseconds) is accepted for the interface; both implementations wait
    // until the lock is free.
    virtual void Lock(uint32_t nTimeout) = 0;
    virtual void Unlock() = 0;

protected:
    CNSMutex() = default;
    ~CNSMutex() = default;
};

// Plain lock over a critical section. The owning thread may enter again; every Lock needs
// its Unlock.
class CNSMutexInProcess final : public CNSMutex {
public:
    CNSMutexInProcess();
    // Waits for a thread still inside the lock to leave it before the lock goes away.
    ~CNSMutexInProcess();

    void Lock(uint32_t nTimeout) override;
    void Unlock() override;

private:
    CNSMutexInProcess(const CNSMutexInProcess&) = delete;
    CNSMutexInProcess& operator=(const CNSMutexInProcess&) = delete;

    plat::CriticalSection m_cs;
};

// Lock that counts each thread's nesting in a thread-local slot of its own: the critical
// section is entered at the first Lock of a thread and left when its count returns to 0.
// An Unlock by a thread whose count is already 0 is ignored.
class CNSRecMutexInProcess final : public CNSMutex {
public:
    CNSRecMutexInProcess();
    ~CNSRecMutexInProcess();

    void Lock(uint32_t nTimeout) override;
    void Unlock() override;

private:
    CNSRecMutexInProcess(const CNSRecMutexInProcess&) = delete;
    CNSRecMutexInProcess& operator=(const CNSRecMutexInProcess&) = delete;

    intptr_t GetCount() const;
    void SetCount(intptr_t nCount);

    plat::CriticalSection m_cs;
    uint32_t m_nTlsIndex;
};

// Scope guard: locks with no time-out on construction (when the lock is not null) and
// unlocks when the scope ends, also when an exception passes.
class CNSAutoLock {
public:
    explicit CNSAutoLock(CNSMutex* pMutex);
    ~CNSAutoLock();

    // Unlocks now; the guard then does nothing more.
    void Release();

private:
    CNSAutoLock(const CNSAutoLock&) = delete;
    CNSAutoLock& operator=(const CNSAutoLock&) = delete;

    CNSMutex* m_pMutex;
};
