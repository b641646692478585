// The SKF interface's device-state manager: the shared monitor core with the SKF names and
// result codes; it hands out short device names, and when a token goes it drops the
// token's cache records, marks its open device objects disconnected, clears its
// object-change record and frees its short name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/base/BaseTypes.h"
#include "cspp11/TSSafeHelper/DevMonitorCore.h"

class CKeyDevStateManager : private IDevMonitorFlavour {
public:
    // The process's manager, made under a guard on first use.
    static CKeyDevStateManager* GetInstance();
    // Stops and deletes it (process detach).
    static void DeleteInstance();

    // pEnv null: the running system's environment.
    explicit CKeyDevStateManager(IDevMonitorEnv* pEnv = nullptr);
    virtual ~CKeyDevStateManager();

    u32 Init(void* hModule);
    // Init unless it is running, then waits (at most nReadyWaitMs) until the monitor
    // thread listens or has ended; 0 when it runs.
    u32 StartIfStopped(void* hModule, uint32_t nReadyWaitMs);
    u32 Uninit();
    bool IsInitialized() const { return m_core.IsInitialized(); }

    // SKF_WaitForDevEvent's work: blocks until a token arrives or leaves.
    u32 WaitForDevEvent(char* szDevName, u32* pulDevNameLen, u32* pulEvent);
    u32 CancelWaitForDevEvent();
    // SKF_EnumDev's work for bPresent TRUE: the names (short name, else path), each with its
    // terminator, and one more terminator. A null list asks for the size.
    u32 EnumDev(char* szNameList, u32* pulSize);
    // Drops a removed token's cache records and marks its device objects disconnected.
    void RemoveDeviceResources(const SDevRecord& rec);

    CDevMonitorCore& Core() { return m_core; }

private:
    // IDevMonitorFlavour
    void OnListed(SDevRecord& rec, uint32_t nIndex) override;
    void OnArrivalLocked(SDevRecord& rec) override;
    void OnRemovalLocked(SDevRecord& rec, bool bPathListed) override;
    void AfterChanges(const std::vector<DevRecordPtr>& arrivals, const std::vector<DevRecordPtr>& removals) override;
    std::string EventName(const SDevRecord& rec) override;
    void OnUninit() override;

    CKeyDevStateManager(const CKeyDevStateManager&) = delete;
    CKeyDevStateManager& operator=(const CKeyDevStateManager&) = delete;

    std::unique_ptr<IDevMonitorEnv> m_pOwnEnv;
    CDevMonitorCore m_core;
};

extern CKeyDevStateManager* g_pKeyDevStateManager;
