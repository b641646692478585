// The token manager: one object per process, built at attach and destroyed at detach.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "cspp11/TSSafeHelper/ITokenMgr.h"
#include "platform/PlatSync.h"

class IDevice;

// Name of the API mutex that every process (and every module of the maker that shares the
// tokens) opens, "Global\" in front, the bare name when the global namespace refuses it.
#define TOKEN_MGR_API_MUTEX_NAME "PM_DP_PCUO3B1Z79X6-YLYY25022V16"

#define TOKEN_MGR_SLOT_COUNT 12u
#define FORMAT_INFO_LEN 168u

// Test hook points of the manager's life (SetLifeHookForTests).
enum class ETokenMgrLifePoint {
    FinalizeStopsMonitor,  // the last Finalize, right before it stops the monitor
    InitializeWaits,       // an Initialize that finds another Initialize or Finalize running
};

class CTokenMgr final : public ITokenMgr, public IDevChangeListener {
public:
    // The process's manager, built on the first call (thread-safe); null only when it
    // cannot be allocated. It lives until DestroyInstance.
    static CTokenMgr* GetInstance();
    // The process's manager when it exists, else null (nothing is built).
    static CTokenMgr* ExistingInstance();
    // Destroys the process's manager (detach). A later GetInstance builds a new one.
    static void DestroyInstance();

    u32 Initialize() override;
    u32 Finalize() override;
    TSRV GetTokenNameList(const u32* pnKind, u32 nFlags, void* pReserved, char* pNames, u32* pnCount) override;
    TSRV GetSlotList(u32 nFlags, const u32* pbTokenPresent, u32* pSlotIds, u32* pnCount) override;
    TSRV GetToken(const void* pId, const u32* pnIdType, IToken** ppToken) override;
    TSRV GetSlotState(const u32* pnSlotId, u32* pnState) override;
    TSRV CloseToken(u32 nSlotId) override;
    // Closes every token of the map on the named device (letter case ignored);
    // TSR_INVALID_HANDLE when there is none.
    TSRV CloseTokenByDevName(const char* szDevName);
    TSRV ReleaseToken(IToken* pToken) override;
    u32 IsOwnDevice(const char* szPath, u32 nDevType) override;
    TSRV Lock(u32 nTimeoutMs) override;
    TSRV Unlock() override;
    u32 AddDevChangeListener(IDevChangeListener* pListener) override;
    u32 RemoveDevChangeListener(IDevChangeListener* pListener) override;
    TSRV RegisterDevNotification(void* hWnd, WatchRecord** ppRecords, u32* pnCount) override;
    TSRV UnregisterDevNotification(WatchRecord** ppRecords, const u32* pnCount) override;
    TSRV WaitForSlotEvent(u32 nFlags, u32* pSlotId) override;
    TSRV CheckToken(IToken* pToken) override;
    u32 IsInitialized() override;
    u32 AddSession(ISession* pSession) override;
    ISession* GetSession(u32 hSession) override;
    TSRV RemoveSession(u32 hSession) override;
    u32 AddObject(IObject* pObject) override;
    IObject* GetObject(u32 hObject) override;
    TSRV RemoveObject(u32 hObject) override;
    // Calls fn with every object of the handle map, under the map's lock: fn only looks at
    // the objects (it must not make or end one).
    void ForEachObject(const std::function<void(IObject*)>& fn);
    void SetObjectChangeEvent(const char* szName, u32 nStamp) override;
    u32 ClearObjectChangeEvent(const char* szName) override;
    void Destroy() override;

    // IDevChangeListener
    u32 OnDevChange(const char* szDevName, u32 nDevNameLen, const char* szSerial, u32 nSerialLen, u32 nSlotId,
                    u32 bRemoved) override;

    bool HasApiMutex() const { return m_hApiMutex.load() != nullptr; }
    // Test hook called at the points above (null: none).
    static void SetLifeHookForTests(void (*pfnHook)(ETokenMgrLifePoint));
    // Test hook: closes the API mutex; with bKeepNone no later Lock may make it again.
    void DropApiMutexForTests(bool bKeepNone);
    // For tests: the number of tokens in the token map.
    size_t TokenCount();
    // For tests: sets the handle counter (and clears the wrapped flag).
    void SetHandleCounterForTests(u32 nValue);

    // Whether the device declares PKCS#11 or CSP in its format information.
    TSRV CheckDeviceSupportPKCS11AndCSP(const char* szDevName, u32* pbPkcs11, u32* pbCsp);

private:
    CTokenMgr();
    ~CTokenMgr() override;
    CTokenMgr(const CTokenMgr&) = delete;
    CTokenMgr& operator=(const CTokenMgr&) = delete;

    // The API mutex, made again when it is missing.
    plat::HANDLE_T ApiMutex();

    TSRV _GetSlotList(u32 nFlags, u32 bTokenPresent, u32* pSlotIds, u32* pnCount);
    TSRV __GetToken(const void* pId, u32 nIdType, IToken** ppToken);
    TSRV __UpdateFormatShareMem(IDevice* pDev, const char* szSerial, u32 nSerialLen, u8* pOut);
    TSRV __UpdateAllShareMem(IDevice* pDev, const char* szSerial, u32 nSerialLen);
    TSRV __OpenApp(IDevice* pDev, const char* szSerial, u32 nSerialLen, u8* pbyMask, u32* pbSelected, u16* pwDir);
    // Releases the map's reference on every token after closing its sessions.
    void ReleaseAllTokens();
    // Drops one token of the map (marked removed first); under m_cs.
    void DropTokenLocked(u32 nSlotId, bool bSetRemoved);
    u32 AllocHandle();

    // Initialize and Finalize run one at a time, the monitor's start and stop included, so
    // that a stop never undoes a start that came while it ran. The monitor's thread never
    // takes it.
    std::mutex m_mtxLife;
    plat::CriticalSection m_cs;  // guards the token map, the reference count and the flag
    std::atomic<i32> m_nRefCount;
    // Made (again) under m_cs; Lock and Unlock read it without that lock.
    std::atomic<plat::HANDLE_T> m_hApiMutex;
    bool m_bNoMutexForTests;
    u32 m_bInit;
    std::map<u32, IToken*> m_mapTokens;
    // The handle maps have a lock of their own, taken innermost (sessions and objects are
    // made and destroyed under the token's lock and the caches' locks).
    plat::CriticalSection m_csHandles;
    std::map<u32, ISession*> m_mapSessions;
    std::map<u32, IObject*> m_mapObjects;
    u32 m_nHandleCounter;
    bool m_bHandleWrapped;
};
