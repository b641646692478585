// The monitors' environment in a running library: the system clock, the cross-process
// monitor mutex, the window's timer, the device layer's enumeration and serial numbers.
#pragma once

#include "cspp11/TSSafeHelper/DevMonitorCore.h"

// How long the serial read waits for a token's lock before the token counts as busy.
const uint32_t DEV_MONITOR_SERIAL_LOCK_MS = 500;

class CDevMonitorSystemEnv : public IDevMonitorEnv {
public:
    explicit CDevMonitorSystemEnv(const char* szLogName) : m_szLogName(szLogName) {}
    ~CDevMonitorSystemEnv() override;

    uint32_t TickMs() override;
    uint64_t NowSeconds() override;
    void SleepMs(uint32_t ms) override;
    bool IsVista() override;
    bool IsLowIntegrity() override;
    bool CreateWakeup() override;
    void SetWakeup() override;
    void ResetWakeup() override;
    bool WaitWakeup(uint32_t ms) override;
    bool WaitThreadDone(plat::HANDLE_T hDone, uint32_t ms) override;
    bool OpenMonitorMutex(const std::string& strName) override;
    void CloseMonitorMutex() override;
    plat::WaitResult WaitMonitorMutex(uint32_t ms) override;
    void ReleaseMonitorMutex() override;
    bool StartTimer(plat::HWND_T hWnd, uintptr_t id, uint32_t periodMs) override;
    void StopTimer(plat::HWND_T hWnd, uintptr_t id) override;
    bool EnumDeviceNames(std::vector<std::string>* pNames) override;
    ESerialRead ReadSerial(const std::string& strPath, std::string* pSerial) override;

private:
    const char* m_szLogName;
    plat::HANDLE_T m_hWakeup = nullptr;
    plat::HANDLE_T m_hMutex = nullptr;
};
