// A device monitor's world for tests: virtual time, a scripted or real monitor mutex, a
// timer that is recorded or real, a list of tokens with their serials (or a busy or
// failing read), and a flavour that records what the core tells it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cspp11/TSSafeHelper/DevMonitorCore.h"
#include "platform/PlatDevNotify.h"
#include "platform/PlatPcsc.h"
#include "platform/PlatSync.h"
#include "platform/PlatWindow.h"
#include "support/TestSupport.h"
#include "vtoken/pcsc/VtPcscDouble.h"

namespace testsupport {

struct SFakeDevice {
    std::string m_strPath;
    std::string m_strSerial;
    ESerialRead m_eRead = ESerialRead::Ok;
};

class CFakeMonitorEnv : public IDevMonitorEnv {
public:
    // Virtual time.
    uint64_t m_nMs = 1000000;
    uint32_t m_nTickOffset = 0;
    std::vector<uint32_t> m_vecSleeps;
    bool m_bRealSleepSlice = false;     // sleeps also yield a little real time (threads in the test)
    std::function<void()> m_fnOnSleep;  // runs at each sleep (set it while no other thread sleeps)
    bool m_bVista = false, m_bLow = false;
    bool m_bWakeupFails = false, m_bMutexFails = false;
    // Monitor mutex: scripted results (Acquired when empty) or a real environment's.
    std::deque<plat::WaitResult> m_mutexScript;
    IDevMonitorEnv* m_pRealMutex = nullptr;
    std::vector<uint32_t> m_vecMutexWaits;
    int m_nReleases = 0;
    // Timer: recorded, or a real window timer with this period.
    bool m_bTimer = false;
    int m_nTimerStarts = 0;
    uint32_t m_nRealTimerMs = 0;
    // Tokens.
    std::vector<SFakeDevice> m_vecDevices;
    bool m_bEnumFails = false;
    int m_nEnumCalls = 0;
    // When set, m_vecDevices are listed only while this file exists (shared by processes).
    std::string m_strPresenceFile;

    // A waiter woken from an unbounded wait is held there until ReleaseWoken (a caller
    // slow to leave); an enumeration blocks until ReleaseEnumerations (a hung service).
    bool m_bHoldWoken = false;
    int m_nHeldWoken = 0;
    bool m_bBlockEnum = false;
    int m_nBlockedEnums = 0;

    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bWake = false;
    int m_nBlockedWaiters = 0;

    void HoldWoken(bool b)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bHoldWoken = b;
        m_cv.notify_all();
    }
    void BlockEnumerations(bool b)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bBlockEnum = b;
        m_cv.notify_all();
    }
    // Blocks until the condition on the counters holds.
    bool WaitFor(const std::function<bool()>& cond, uint32_t timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), cond);
    }

    void Advance(uint64_t ms)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_nMs += ms;
    }
    void SetDevices(const std::vector<SFakeDevice>& devices)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecDevices = devices;
    }
    // Blocks until a caller waits without a bound on the wake-up event.
    bool WaitForBlockedWaiter(uint32_t timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_nBlockedWaiters > 0; });
    }

    uint32_t TickMs() override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return static_cast<uint32_t>(m_nMs) + m_nTickOffset;
    }
    uint64_t NowSeconds() override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_nMs / 1000;
    }
    void SleepMs(uint32_t ms) override
    {
        bool bReal;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_nMs += ms;
            m_vecSleeps.push_back(ms);
            bReal = m_bRealSleepSlice;
        }
        if (bReal)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms / 20 + 1));
        if (m_fnOnSleep)
            m_fnOnSleep();
    }
    bool IsVista() override { return m_bVista; }
    bool IsLowIntegrity() override { return m_bLow; }
    bool CreateWakeup() override { return !m_bWakeupFails; }
    void SetWakeup() override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bWake = true;
        m_cv.notify_all();
    }
    void ResetWakeup() override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bWake = false;
    }
    // Auto-reset; a bounded wait that is not set passes its time in virtual time.
    bool WaitWakeup(uint32_t ms) override
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        if (ms != plat::WAIT_FOREVER) {
            bool b = m_bWake;
            m_bWake = false;
            if (!b)
                m_nMs += ms;
            return b;
        }
        ++m_nBlockedWaiters;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_bWake; });
        --m_nBlockedWaiters;
        m_bWake = false;
        ++m_nHeldWoken;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return !m_bHoldWoken; });
        --m_nHeldWoken;
        return true;
    }
    // A thread blocked in an enumeration stays so for the whole wait: its time passes at once.
    bool WaitThreadDone(plat::HANDLE_T hDone, uint32_t ms) override
    {
        bool bHung;
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            bHung = m_nBlockedEnums > 0;
        }
        bool bDone = plat::WaitEvent(hDone, bHung ? 0 : ms) == plat::WaitResult::Acquired;
        if (!bDone)
            Advance(ms);
        return bDone;
    }
    bool OpenMonitorMutex(const std::string& strName) override
    {
        if (m_pRealMutex != nullptr)
            return m_pRealMutex->OpenMonitorMutex(strName);
        return !m_bMutexFails;
    }
    void CloseMonitorMutex() override
    {
        if (m_pRealMutex != nullptr)
            m_pRealMutex->CloseMonitorMutex();
    }
    plat::WaitResult WaitMonitorMutex(uint32_t ms) override
    {
        plat::WaitResult w = plat::WaitResult::Acquired;
        if (m_pRealMutex != nullptr) {
            w = m_pRealMutex->WaitMonitorMutex(ms);
        } else {
            std::lock_guard<std::mutex> lock(m_mtx);
            if (!m_mutexScript.empty()) {
                w = m_mutexScript.front();
                m_mutexScript.pop_front();
            }
        }
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecMutexWaits.push_back(ms);
        if (w == plat::WaitResult::Timeout)
            m_nMs += ms;
        return w;
    }
    void ReleaseMonitorMutex() override
    {
        if (m_pRealMutex != nullptr)
            m_pRealMutex->ReleaseMonitorMutex();
        std::lock_guard<std::mutex> lock(m_mtx);
        ++m_nReleases;
    }
    bool StartTimer(plat::HWND_T hWnd, uintptr_t id, uint32_t) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_bTimer = true;
            ++m_nTimerStarts;
        }
        return m_nRealTimerMs == 0 || plat::SetWindowTimer(hWnd, id, m_nRealTimerMs);
    }
    void StopTimer(plat::HWND_T hWnd, uintptr_t id) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            m_bTimer = false;
        }
        if (m_nRealTimerMs != 0)
            plat::KillWindowTimer(hWnd, id);
    }
    bool EnumDeviceNames(std::vector<std::string>* pNames) override
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        ++m_nEnumCalls;
        if (m_bBlockEnum) {
            ++m_nBlockedEnums;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return !m_bBlockEnum; });
            --m_nBlockedEnums;
        }
        if (m_bEnumFails)
            return false;
        pNames->clear();
        if (!m_strPresenceFile.empty() && !std::ifstream(m_strPresenceFile).good())
            return true;
        for (const SFakeDevice& d : m_vecDevices) {
            if (pNames->size() < DEV_MONITOR_MAX_DEVICES)
                pNames->push_back(d.m_strPath);
        }
        return true;
    }
    ESerialRead ReadSerial(const std::string& strPath, std::string* pSerial) override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        for (const SFakeDevice& d : m_vecDevices) {
            if (d.m_strPath == strPath) {
                if (d.m_eRead == ESerialRead::Ok)
                    *pSerial = d.m_strSerial;
                return d.m_eRead;
            }
        }
        return ESerialRead::Failed;
    }
};

// Records what the core tells a monitor; gives arrivals slot ids 1, 2, ... and short names
// "SHORT<n>" to paths that start with "short:".
class CFakeFlavour : public IDevMonitorFlavour {
public:
    std::mutex m_mtx;
    std::vector<std::string> m_vecLog;
    uint32_t m_nNextSlot = 1;
    uint32_t m_nNextShort = 0;
    int m_nUninits = 0;

    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecLog;
    }
    void OnListed(SDevRecord& rec, uint32_t) override
    {
        if (rec.m_strPath.compare(0, 6, "short:") == 0)
            rec.m_strShortName = "SHORT" + std::to_string(m_nNextShort++);
    }
    void OnArrivalLocked(SDevRecord& rec) override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        rec.m_nSlotId = m_nNextSlot++;
        m_vecLog.push_back("arrive-locked " + std::string(rec.m_szSerial));
    }
    void OnRemovalLocked(SDevRecord& rec, bool) override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecLog.push_back("remove-locked " + std::string(rec.m_szSerial));
    }
    void AfterChanges(const std::vector<DevRecordPtr>& arrivals, const std::vector<DevRecordPtr>& removals) override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        for (const DevRecordPtr& r : arrivals)
            m_vecLog.push_back("tell-arrival " + std::string(r->m_szSerial));
        for (const DevRecordPtr& r : removals)
            m_vecLog.push_back("tell-removal " + std::string(r->m_szSerial));
    }
    std::string EventName(const SDevRecord& rec) override
    {
        return rec.m_strShortName.empty() ? rec.m_strPath : rec.m_strShortName;
    }
    void OnUninit() override { ++m_nUninits; }
};

// Keeps a monitor's thread away from the machine's devices: the smart-card double and
// empty watch roots.
class CQuietWorld {
public:
    CQuietWorld()
    {
        plat::SetPcscForTests(&m_pcsc);
        plat::DevWatchRoots roots;
        roots.m_strDevDir = m_dir.Path();
        roots.m_strMountInfo = m_dir.File("mountinfo");
        plat::SetDevWatchRootsForTests(&roots);
    }
    ~CQuietWorld()
    {
        plat::SetDevWatchRootsForTests(nullptr);
        plat::SetPcscForTests(nullptr);
    }
    CQuietWorld(const CQuietWorld&) = delete;
    CQuietWorld& operator=(const CQuietWorld&) = delete;
    vtoken::CVtPcscDouble m_pcsc;

private:
    testsupport::TempDir m_dir;
};

}  // namespace testsupport
