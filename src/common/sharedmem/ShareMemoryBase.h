// Template of a fixed-size table that every process using the library shares: a named
// page-file mapping, a named mutex guarding it across processes, and a per-thread nesting
// count so that a thread may take the mutex again while it holds it.
//
// A table type T derives from CShareMemoryBase<T>, is declared final (it is destroyed as
// its own type; the base has no virtual destructor), makes CShareMemoryBase<T> a friend so
// that GetInstance can build it, and supplies the size and the two names.
//
// Every table operation checks that the view exists, takes Lock, works on the view and
// calls Unlock before it returns; when Lock fails it does not touch the view. Anyone may
// write the view, so everything read from it is bounded by its field before use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/log/Logger.h"
#include "common/security/TSSecurity.h"
#include "common/base/TSResult.h"
#include "platform/PlatShm.h"
#include "platform/PlatSync.h"

template <class T>
class CShareMemoryBase {
public:
    // The process's table of type T, built on first call with nothing mapped. Init must be
    // called once afterwards.
    static T* GetInstance();
    // Destroys the process's table (the library's detach; also tests).
    // A later GetInstance builds a new, unmapped one.
    static void DestroyInstance();

    virtual uint32_t GetShareMemorySize() = 0;
    virtual const char* GetShareMemoryName() = 0;
    virtual const char* GetMutexName() = 0;

    // Opens the mapping (bare name) or creates it, maps the whole view, then creates or
    // opens the mutex ("Global\" name, the bare name on access denied). False leaves what
    // was obtained in place. The platform zero-fills a new mapping before any other process
    // can see it, so nothing here writes the view: an existing table is never wiped.
    bool Init();

    // 0, or TSR_FAIL when the mutex cannot be taken. Nested calls of one thread wait only at
    // the outermost level. A mutex abandoned by an ended process counts as acquired.
    uint32_t Lock();
    // Ends one level of nesting; the mutex is released when the count returns to 0. An
    // Unlock without a Lock releases nothing.
    void Unlock();
    // The same as Lock, for callers outside the table classes.
    uint32_t SharedMemoryRecursiveLock() { return Lock(); }

    bool IsMapped() const { return m_pView != nullptr; }

protected:
    CShareMemoryBase();
    ~CShareMemoryBase();

    uint8_t* m_pView;
    plat::HANDLE_T m_hMapping;
    plat::HANDLE_T m_hMutex;
    uint32_t m_nTlsIndex;
    size_t m_nViewSize;  // what was mapped, for the unmapping in the destructor

private:
    CShareMemoryBase(const CShareMemoryBase&) = delete;
    CShareMemoryBase& operator=(const CShareMemoryBase&) = delete;

    // Holds the singleton. Constant-initialised, and on Linux trivially destructible: the
    // table is destroyed by the library's detach (DestroyInstance), which on Linux runs
    // after the static destructors of an exiting process, so the holder must still work
    // then. (On Windows a DLL's statics are destroyed after its DllMain detach.)
    struct CHolder {
        std::mutex m_mtx;
        std::atomic<T*> m_pInstance{nullptr};
    };
    static CHolder& Holder()
    {
        static CHolder s_holder;
        return s_holder;
    }

    intptr_t GetCount() const { return reinterpret_cast<intptr_t>(plat::TlsGetSlot(m_nTlsIndex)); }
    bool SetCount(intptr_t nCount) { return plat::TlsSetSlot(m_nTlsIndex, reinterpret_cast<void*>(nCount)); }
};

template <class T>
T* CShareMemoryBase<T>::GetInstance()
{
    CHolder& holder = Holder();
    T* pInstance = holder.m_pInstance.load(std::memory_order_acquire);
    if (pInstance != nullptr)
        return pInstance;
    std::lock_guard<std::mutex> lock(holder.m_mtx);
    pInstance = holder.m_pInstance.load(std::memory_order_relaxed);
    if (pInstance == nullptr) {
        pInstance = new T();
        holder.m_pInstance.store(pInstance, std::memory_order_release);
    }
    return pInstance;
}

template <class T>
void CShareMemoryBase<T>::DestroyInstance()
{
    CHolder& holder = Holder();
    T* pInstance = nullptr;
    {
        std::lock_guard<std::mutex> lock(holder.m_mtx);
        pInstance = holder.m_pInstance.exchange(nullptr);
    }
    delete pInstance;
}

template <class T>
CShareMemoryBase<T>::CShareMemoryBase()
    : m_pView(nullptr), m_hMapping(nullptr), m_hMutex(nullptr), m_nTlsIndex(plat::TlsAllocSlot()), m_nViewSize(0)
{
}

template <class T>
CShareMemoryBase<T>::~CShareMemoryBase()
{
    if (m_pView != nullptr)
        plat::UnmapView(m_pView, m_nViewSize);
    if (m_hMapping != nullptr)
        plat::CloseHandle(m_hMapping);
    if (m_hMutex != nullptr)
        plat::CloseHandle(m_hMutex);
    if (m_nTlsIndex != plat::TLS_INVALID)
        plat::TlsFreeSlot(m_nTlsIndex);
    m_pView = nullptr;
    m_hMapping = nullptr;
    m_hMutex = nullptr;
}

template <class T>
bool CShareMemoryBase<T>::Init()
{
    if (m_pView == nullptr) {
        const char* szName = GetShareMemoryName();
        const size_t nSize = GetShareMemorySize();
        plat::HANDLE_T hMapping = nullptr;
        plat::Err err = plat::OpenMapping(szName, nSize, &hMapping);
        if (err != plat::Err::Ok || hMapping == nullptr) {
            if (err != plat::Err::NotFound)
                return false;
            bool bCreated = false;
            hMapping = nullptr;
            err = plat::CreateMapping(szName, nSize, &hMapping, &bCreated);
            if (err != plat::Err::Ok || hMapping == nullptr)
                return false;
            if (bCreated)
                SetKernelObjectLowIntegrity(hMapping, TS_KERNEL_OBJECT_TYPE);
        }
        void* pView = plat::MapView(hMapping, nSize);
        if (pView == nullptr) {
            plat::CloseHandle(hMapping);
            return false;
        }
        m_hMapping = hMapping;
        m_pView = static_cast<uint8_t*>(pView);
        m_nViewSize = nSize;
    }
    if (m_hMutex == nullptr)
        m_hMutex = TSCreateMutexAdv(nullptr, false, GetMutexName());
    return m_hMutex != nullptr;
}

template <class T>
uint32_t CShareMemoryBase<T>::Lock()
{
    if (m_nTlsIndex == plat::TLS_INVALID || m_hMutex == nullptr)
        return TSR_FAIL;
    const intptr_t nCount = GetCount();
    if (nCount > 0)
        return SetCount(nCount + 1) ? TSR_OK : TSR_FAIL;

    const plat::WaitResult wr = plat::WaitMutex(m_hMutex, plat::WAIT_FOREVER);
    if (wr != plat::WaitResult::Acquired && wr != plat::WaitResult::Abandoned)
        return TSR_FAIL;
    if (!SetCount(1)) {
        // Without the count the matching Unlock could not release it: never keep it.
        plat::ReleaseMutexHandle(m_hMutex);
        return TSR_FAIL;
    }
    if (wr == plat::WaitResult::Abandoned)
        TS_LOG(TS_LOG_WRN, "Mutex %s was abandoned by its previous owner; taken over", GetMutexName());
    return TSR_OK;
}

template <class T>
void CShareMemoryBase<T>::Unlock()
{
    if (m_nTlsIndex == plat::TLS_INVALID)
        return;
    const intptr_t nCount = GetCount() - 1;
    if (nCount == 0) {
        if (m_hMutex != nullptr)
            plat::ReleaseMutexHandle(m_hMutex);
        SetCount(0);
    } else {
        SetCount(nCount < 0 ? 0 : nCount);
    }
}
