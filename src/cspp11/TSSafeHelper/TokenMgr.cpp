#include "cspp11/TSSafeHelper/TokenMgr.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "common/log/Logger.h"
#include "common/security/TSSecurity.h"
#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"

ITokenMgr* g_pTokenMgr = nullptr;

namespace {

// The singleton's pointer and the lock of its construction: constant-initialised and (on
// Linux) trivially destructible, so they still work in the detach that follows an exiting
// process's static destructors.
std::atomic<CTokenMgr*> g_pInstance{nullptr};
std::mutex g_mtxInstance;

}  // namespace

CTokenMgr* CTokenMgr::GetInstance()
{
    CTokenMgr* p = g_pInstance.load(std::memory_order_acquire);
    if (p != nullptr)
        return p;
    std::lock_guard<std::mutex> lock(g_mtxInstance);
    p = g_pInstance.load(std::memory_order_relaxed);
    if (p == nullptr) {
        p = new (std::nothrow) CTokenMgr();
        g_pInstance.store(p, std::memory_order_release);
    }
    return p;
}

CTokenMgr* CTokenMgr::ExistingInstance() { return g_pInstance.load(std::memory_order_acquire); }

void CTokenMgr::DestroyInstance()
{
    CTokenMgr* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mtxInstance);
        p = g_pInstance.exchange(nullptr);
    }
    if (g_pTokenMgr == p)
        g_pTokenMgr = nullptr;
    delete p;
}

CTokenMgr::CTokenMgr()
    : m_nRefCount(0),
      m_hApiMutex(nullptr),
      m_bNoMutexForTests(false),
      m_bInit(0),
      m_nHandleCounter(0),
      m_bHandleWrapped(false)
{
    // TSCreateMutexAdv tries "Global\" first, then the bare name, and labels a new mutex
    // for low-integrity processes. Without a mutex Lock and Unlock answer
    // TSR_INVALID_HANDLE.
    m_hApiMutex = TSCreateMutexAdv(nullptr, false, TOKEN_MGR_API_MUTEX_NAME);
}

CTokenMgr::~CTokenMgr()
{
    // The tokens, sessions and objects the maps point to are not released here (Destroy
    // and Finalize do that).
    plat::HANDLE_T h = m_hApiMutex.exchange(nullptr);
    if (h != nullptr)
        plat::CloseHandle(h);
}

TSRV CTokenMgr::Lock(u32 nTimeoutMs)
{
    plat::HANDLE_T hMutex = ApiMutex();
    if (hMutex == nullptr)
        return TSR_INVALID_HANDLE;
    switch (plat::WaitMutex(hMutex, nTimeoutMs)) {
    case plat::WaitResult::Acquired: return TSR_OK;
    case plat::WaitResult::Abandoned:
        // The previous owner ended while holding it: this thread owns it now and releases
        // it with its Unlock as usual.
        TS_LOG(TS_LOG_WRN, "CTokenMgr::Lock: the API mutex was abandoned by its previous owner; taken over");
        return TSR_OK;
    default: return TSR_FAIL;
    }
}

plat::HANDLE_T CTokenMgr::ApiMutex()
{
    m_cs.Enter();
    // The mutex could not be made when the manager was built: one more try, so that no
    // caller runs a token sequence unserialised.
    if (m_hApiMutex.load() == nullptr && !m_bNoMutexForTests)
        m_hApiMutex.store(TSCreateMutexAdv(nullptr, false, TOKEN_MGR_API_MUTEX_NAME));
    plat::HANDLE_T h = m_hApiMutex.load();
    m_cs.Leave();
    return h;
}

void CTokenMgr::DropApiMutexForTests(bool bKeepNone)
{
    m_cs.Enter();
    plat::HANDLE_T h = m_hApiMutex.exchange(nullptr);
    if (h != nullptr)
        plat::CloseHandle(h);
    m_bNoMutexForTests = bKeepNone;
    m_cs.Leave();
}

TSRV CTokenMgr::Unlock()
{
    // The handle a Lock of this thread used: once made it only changes when it was missing.
    plat::HANDLE_T h = m_hApiMutex.load();
    if (h == nullptr)
        return TSR_INVALID_HANDLE;
    return plat::ReleaseMutexHandle(h) ? TSR_OK : TSR_FAIL;
}

void CTokenMgr::SetObjectChangeEvent(const char* szName, u32 nStamp)
{
    if (szName == nullptr)
        return;
    CPKCSObjectChangeEventShareMemory::GetInstance()->StampChange(szName, nStamp);
}

u32 CTokenMgr::ClearObjectChangeEvent(const char* szName)
{
    CPKCSObjectChangeEventShareMemory* pTable = CPKCSObjectChangeEventShareMemory::GetInstance();
    if (!pTable->IsMapped())
        return 0;
    if (szName != nullptr)
        pTable->RemoveValue(szName);
    return 1;
}
