// The monitors' environment over the platform layer and the device layer.
#include "cspp11/TSSafeHelper/DevMonitorEnv.h"

#include <cctype>
#include <cstring>

#include "common/log/Logger.h"
#include "common/security/TSSecurity.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatClock.h"
#include "platform/PlatTime.h"

namespace {

// The bytes go through unsigned char because tolower is undefined for negative values other than
// EOF, and a plain char above 0x7F can be negative. A string shorter than the prefix does not
// match.
bool StartsWithNoCase(const std::string& s, const char* prefix)
{
    size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

}  // namespace

CDevMonitorSystemEnv::~CDevMonitorSystemEnv()
{
    plat::CloseHandle(m_hWakeup);
    plat::CloseHandle(m_hMutex);
}

// A 32-bit count of milliseconds wraps after about 49.7 days, so intervals have to be taken as
// unsigned differences.
uint32_t CDevMonitorSystemEnv::TickMs() { return plat::GetClock()->TickCount(); }

// Event ages: the monotonic clock, which neither wraps nor jumps with the wall clock.
uint64_t CDevMonitorSystemEnv::NowSeconds() { return plat::MonotonicMs() / 1000u; }

void CDevMonitorSystemEnv::SleepMs(uint32_t ms) { plat::GetClock()->SleepMs(ms); }

bool CDevMonitorSystemEnv::IsVista() { return IsVistaOrLater(); }

bool CDevMonitorSystemEnv::IsLowIntegrity() { return IsLowIntegrityProcess(); }

// The event stays open from the first Init to the end.
bool CDevMonitorSystemEnv::CreateWakeup()
{
    // A repeated call reuses the event, so a thread already waiting on it keeps a valid handle.
    if (m_hWakeup == nullptr)
        m_hWakeup = plat::CreateEventObject(false, false);
    return m_hWakeup != nullptr;
}

void CDevMonitorSystemEnv::SetWakeup() { plat::SetEventObject(m_hWakeup); }

void CDevMonitorSystemEnv::ResetWakeup() { plat::ResetEventObject(m_hWakeup); }

// A wait without a bound is no schedule: only bounded waits go through the clock.
bool CDevMonitorSystemEnv::WaitWakeup(uint32_t ms)
{
    if (ms == plat::WAIT_FOREVER)
        return plat::WaitEvent(m_hWakeup, ms) == plat::WaitResult::Acquired;
    // A timeout and a failed wait both come back as false.
    return plat::GetClock()->WaitEventFor(m_hWakeup, ms) == plat::WaitResult::Acquired;
}

// A stop's bounded wait: through the clock, so that tests pass its time virtually.
bool CDevMonitorSystemEnv::WaitThreadDone(plat::HANDLE_T hDone, uint32_t ms)
{
    return plat::GetClock()->WaitEventFor(hDone, ms) == plat::WaitResult::Acquired;
}

bool CDevMonitorSystemEnv::OpenMonitorMutex(const std::string& strName)
{
    // The name counts only while no mutex is open here: CloseMonitorMutex has to run before
    // another name can take effect.
    if (m_hMutex == nullptr)
        m_hMutex = TSCreateMutexAdv(nullptr, false, strName.c_str());
    return m_hMutex != nullptr;
}

void CDevMonitorSystemEnv::CloseMonitorMutex()
{
    plat::CloseHandle(m_hMutex);
    // Cleared so that the destructor does not close the handle again and OpenMonitorMutex can
    // create a new one.
    m_hMutex = nullptr;
}

plat::WaitResult CDevMonitorSystemEnv::WaitMonitorMutex(uint32_t ms)
{
    plat::WaitResult w = plat::WaitMutex(m_hMutex, ms);
    // An abandoned mutex belongs to the waiter just as an acquired one does, so the caller has to
    // release it after either result.
    if (w == plat::WaitResult::Abandoned)
        TS_LOG(TS_LOG_WRN, "%s: EnumDeviceMutex abandoned by its owner; taken over", m_szLogName);
    return w;
}

void CDevMonitorSystemEnv::ReleaseMonitorMutex() { plat::ReleaseMutexHandle(m_hMutex); }

bool CDevMonitorSystemEnv::StartTimer(plat::HWND_T hWnd, uintptr_t id, uint32_t periodMs)
{
    return plat::SetWindowTimer(hWnd, id, periodMs);
}

void CDevMonitorSystemEnv::StopTimer(plat::HWND_T hWnd, uintptr_t id) { plat::KillWindowTimer(hWnd, id); }

bool CDevMonitorSystemEnv::EnumDeviceNames(std::vector<std::string>* pNames)
{
    u32 nMask = DEV_ENUM_MASK;
    char names[DEV_MONITOR_MAX_DEVICES][TS_DEV_NAME_LEN] = {};
    u32 nCount = DEV_MONITOR_MAX_DEVICES;
    if (IDevice::EnumDevice(&nMask, nullptr, names, &nCount) != TSR_OK)
        return false;
    // The count goes in as the array's capacity and comes back as the number found; the clamp
    // keeps the loop inside names whatever was reported.
    if (nCount > DEV_MONITOR_MAX_DEVICES)
        nCount = DEV_MONITOR_MAX_DEVICES;
    const bool bLabel = IsVistaOrLater() && !IsLowIntegrityProcess();
    // Cleared only after a successful enumeration, so on failure the caller keeps its previous
    // list.
    pNames->clear();
    for (u32 i = 0; i < nCount; ++i) {
        names[i][TS_DEV_NAME_LEN - 1] = '\0';
        std::string name(names[i]);
        // USB storage paths get a low integrity label unless they carry one, so that low-integrity
        // processes can open the device too. The result is not checked: a device whose label could
        // not be set is still listed.
        if (bLabel && StartsWithNoCase(name, "\\\\?\\usbstor#") &&
            GetObjectIntegrityRID(name.c_str()) != TS_LOW_INTEGRITY_RID)
            SetLowIntegrityLabelOnName(name.c_str());
        pNames->push_back(name);
    }
    return true;
}

// Busy and Failed are kept apart so that the caller can try a busy token again. *pSerial is
// written only with Ok.
ESerialRead CDevMonitorSystemEnv::ReadSerial(const std::string& strPath, std::string* pSerial)
{
    IDevice* pDev = nullptr;
    TSRV tsrv = IDevice::CreateIDevice(strPath.c_str(), 0, &pDev);
    if (tsrv != TSR_OK || pDev == nullptr) {
        TS_LOG(TS_LOG_ERR, "%s-IDevice::CreateIDevice failed. szDevName:%s, tsrv = 0x%08x", m_szLogName,
               strPath.c_str(), tsrv);
        return ESerialRead::Failed;
    }
    // A token held by another caller (a long key generation, a LockDev in another
    // process) is busy, not gone.
    u32 nWait = DEV_MONITOR_SERIAL_LOCK_MS;
    if (pDev->LockDev(&nWait) != TSR_OK) {
        pDev->Release();
        return ESerialRead::Busy;
    }
    char szSerial[DEV_SN_TEXT_LEN] = {};
    tsrv = pDev->GetSNEx(szSerial);
    // Unlocked and released before the result is looked at, so a failed read does not leave the
    // token locked.
    pDev->UnlockDev();
    pDev->Release();
    if (tsrv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "%s: reading the serial number of %s failed. tsrv = 0x%08x", m_szLogName, strPath.c_str(),
               tsrv);
        return ESerialRead::Failed;
    }
    szSerial[DEV_SN_TEXT_LEN - 1] = '\0';
    *pSerial = szSerial;
    return ESerialRead::Ok;
}
