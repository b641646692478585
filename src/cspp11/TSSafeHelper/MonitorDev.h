// The token manager's device monitor: the shared monitor core with the token manager's
// names and result codes, keeping the token slot table and the object-change table in
// step, clearing a removed token's cache records and telling its listeners.
#pragma once

#include <memory>
#include <vector>

#include "common/base/BaseTypes.h"
#include "common/sync/NSMutex.h"
#include "cspp11/TSSafeHelper/DevMonitorCore.h"
#include "cspp11/TSSafeHelper/ITokenMgr.h"

class CMonitorDev final : private IDevMonitorFlavour {
public:
    // The process's monitor (g_pMonitorDev), made under a guard on first use.
    static CMonitorDev* GetInstance();
    // Stops and deletes it (process detach); a later GetInstance makes a new one.
    static void DeleteInstance();

    // pEnv null: the running system's environment.
    explicit CMonitorDev(IDevMonitorEnv* pEnv = nullptr);
    ~CMonitorDev() override;

    TSRV Init(void* hModule);
    TSRV Uninit();
    bool IsInitialized() const { return m_core.IsInitialized(); }

    // *pnSize: 1 plus the names' lengths with their terminators; fills the device list when
    // it was never filled. pReserved is not used.
    TSRV GetDevListSize(void* pReserved, u32* pnSize);
    void AddListener(IDevChangeListener* pListener);
    // Removes every occurrence.
    void RemoveListener(IDevChangeListener* pListener);

    TSRV WaitForDevEvent(char* szName, u32* pnNameLen, u32* pSlotId, u32* pnKind, u32 nBlocking);
    TSRV CancelWaitForDevEvent();
    // The body of ITokenMgr::WaitForSlotEvent: TSR_FAIL on a monitor that is not running;
    // flags other than 1 (CKF_DONT_BLOCK) block.
    static TSRV WaitForSlotEvent(u32 nFlags, u32* pSlotId);

    CDevMonitorCore& Core() { return m_core; }

private:
    // IDevMonitorFlavour
    void OnListed(SDevRecord& rec, uint32_t nIndex) override;
    void OnArrivalLocked(SDevRecord& rec) override;
    void OnRemovalLocked(SDevRecord& rec, bool bPathListed) override;
    void AfterChanges(const std::vector<DevRecordPtr>& arrivals, const std::vector<DevRecordPtr>& removals) override;
    std::string EventName(const SDevRecord& rec) override;
    void OnUninit() override;

    void Tell(const SDevRecord& rec, u32 bRemoved);
    void RemoveDevFromShareMemory(const SDevRecord& rec);

    CMonitorDev(const CMonitorDev&) = delete;
    CMonitorDev& operator=(const CMonitorDev&) = delete;

    std::unique_ptr<IDevMonitorEnv> m_pOwnEnv;
    CDevMonitorCore m_core;
    CNSMutexInProcess m_listenerLock;
    std::vector<IDevChangeListener*> m_vecListeners;
};

extern CMonitorDev* g_pMonitorDev;
