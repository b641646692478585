#include "common/sync/NSMutex.h"

// ---- CNSMutexInProcess ----

CNSMutexInProcess::CNSMutexInProcess() = default;

CNSMutexInProcess::~CNSMutexInProcess()
{
    // A thread still inside finishes first; the section itself is deleted with the member.
    m_cs.Enter();
    m_cs.Leave();
}

void CNSMutexInProcess::Lock(uint32_t nTimeout)
{
    (void)nTimeout;
    m_cs.Enter();
}

void CNSMutexInProcess::Unlock() { m_cs.Leave(); }

// ---- CNSRecMutexInProcess ----

CNSRecMutexInProcess::CNSRecMutexInProcess() : m_nTlsIndex(plat::TlsAllocSlot()) {}

CNSRecMutexInProcess::~CNSRecMutexInProcess()
{
    m_cs.Enter();
    m_cs.Leave();
    if (m_nTlsIndex != plat::TLS_INVALID)
        plat::TlsFreeSlot(m_nTlsIndex);
}

intptr_t CNSRecMutexInProcess::GetCount() const { return reinterpret_cast<intptr_t>(plat::TlsGetSlot(m_nTlsIndex)); }

void CNSRecMutexInProcess::SetCount(intptr_t nCount) { plat::TlsSetSlot(m_nTlsIndex, reinterpret_cast<void*>(nCount)); }

void CNSRecMutexInProcess::Lock(uint32_t nTimeout)
{
    (void)nTimeout;
    if (m_nTlsIndex == plat::TLS_INVALID) {
        // No slot for the count: the critical section's own recursion still pairs every
        // Lock with its Unlock.
        m_cs.Enter();
        return;
    }
    intptr_t nCount = GetCount();
    if (nCount <= 0) {
        m_cs.Enter();
        nCount = 0;
    }
    SetCount(nCount + 1);
}

void CNSRecMutexInProcess::Unlock()
{
    if (m_nTlsIndex == plat::TLS_INVALID) {
        m_cs.Leave();
        return;
    }
    intptr_t nCount = GetCount();
    if (nCount <= 0)
        return;  // this thread does not hold the lock: nothing to leave
    if (nCount == 1)
        m_cs.Leave();
    SetCount(nCount - 1);
}

// ---- CNSAutoLock ----

CNSAutoLock::CNSAutoLock(CNSMutex* pMutex) : m_pMutex(pMutex)
{
    if (m_pMutex != nullptr)
        m_pMutex->Lock(0xFFFFFFFFu);
}

CNSAutoLock::~CNSAutoLock() { Release(); }

void CNSAutoLock::Release()
{
    if (m_pMutex != nullptr) {
        m_pMutex->Unlock();
        m_pMutex = nullptr;
    }
}
