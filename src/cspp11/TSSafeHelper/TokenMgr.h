// The token manager: one object per process, built at attach and destroyed at detach.
#pragma once

#include <cstdint>

#include "cspp11/TSSafeHelper/ITokenMgr.h"
#include "platform/PlatSync.h"

// Name of the API mutex that every process (and every module of the maker that shares the
// tokens) opens, "Global\" in front, the bare name when the global namespace refuses it.
#define TOKEN_MGR_API_MUTEX_NAME "PM_DP_PCUO3B1Z79X6-YLYY25022V16"

class CTokenMgr final : public ITokenMgr {
public:
    // The process's manager, built on the first call (thread-safe); null only when it
    // cannot be allocated. It lives until DestroyInstance.
    static CTokenMgr* GetInstance();
    // Destroys the process's manager (detach). A later GetInstance builds a new one.
    static void DestroyInstance();

    TSRV Lock(u32 nTimeoutMs) override;
    TSRV Unlock() override;
    void SetObjectChangeEvent(const char* szName, u32 nStamp) override;
    u32 ClearObjectChangeEvent(const char* szName) override;

    bool HasApiMutex() const { return m_hApiMutex != nullptr; }
    // Test hook: closes the API mutex; with bKeepNone no later Lock may make it again.
    void DropApiMutexForTests(bool bKeepNone);

private:
    CTokenMgr();
    ~CTokenMgr() override;
    CTokenMgr(const CTokenMgr&) = delete;
    CTokenMgr& operator=(const CTokenMgr&) = delete;

    // The API mutex, made again when it is missing.
    plat::HANDLE_T ApiMutex();

    plat::CriticalSection m_cs;  // guards the manager's own state
    plat::HANDLE_T m_hApiMutex;
    bool m_bNoMutexForTests;
};
