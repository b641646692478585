// Both monitors of a process over the running system's environment, with a waiter for each
// on its own thread and a watchdog that cancels waits that get no event.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cspp11/TSSafeHelper/MonitorDev.h"
#include "gm/KeyDevStateManager.h"
#include "platform/PlatWindow.h"

namespace testsupport {

// Records the listener calls of the token manager's monitor: "+name/serial/slot" for an
// arrival, "-..." for a removal.
class CRecordingListener : public IDevChangeListener {
public:
    // nDevNameLen counts the name's terminator, which is dropped here, so it must be at least 1: a
    // 0 would wrap to a huge length. nSerialLen is used in full. Name "E:" with length 3, serial
    // "S1" and slot 2 give "+E:/S1/2".
    u32 OnDevChange(const char* szDevName, u32 nDevNameLen, const char* szSerial, u32 nSerialLen, u32 nSlotId,
                    u32 bRemoved) override
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vecCalls.push_back(std::string(bRemoved ? "-" : "+") + std::string(szDevName, nDevNameLen - 1) + "/" +
                             std::string(szSerial, nSerialLen) + "/" + std::to_string(nSlotId));
        return 0;
    }
    // Returns a copy taken under the lock, so a test can compare it while a call is still being
    // recorded.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_vecCalls;
    }

private:
    std::mutex m_mtx;
    std::vector<std::string> m_vecCalls;
};

// One waiter's outcome.
struct SEventResult {
    // Stays at this value until the wait returns, so a waiter that never finished does not read as
    // success.
    u32 m_rv = 0xFFFFFFFFu;
    std::string m_strName;
    u32 m_nKind = 0;
    u32 m_nSlot = 0;
};

class CMonitorPair {
public:
    CMonitorPair() : m_pTokenMon(new CMonitorDev()), m_pSkfMon(new CKeyDevStateManager())
    {
        // Registered before Init, so that no event can precede the listener.
        m_pTokenMon->AddListener(&m_listener);
    }
    ~CMonitorPair() { Stop(); }

    // Both started, their windows listening.
    bool Start()
    {
        if (m_pTokenMon->Init(nullptr) != TSR_OK || m_pSkfMon->Init(nullptr) != 0)
            return false;
        // Polls for up to 2000 x 5 ms, about 10 seconds, until both windows exist.
        for (int i = 0; i < 2000 && (m_pTokenMon->Core().Window() == nullptr || m_pSkfMon->Core().Window() == nullptr);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return plat::IsWindowAlive(m_pTokenMon->Core().Window()) && plat::IsWindowAlive(m_pSkfMon->Core().Window());
    }
    void Stop()
    {
        // A limit of 0 cancels pending waits at once. The waiters must be gone before Uninit, as
        // they are still inside the monitors.
        JoinWaits(0);
        EXPECT_EQ(m_pSkfMon->Uninit(), 0u);
        EXPECT_EQ(m_pTokenMon->Uninit(), TSR_OK);
    }

    // The previous waits must have been joined: assigning to a joinable std::thread ends the
    // process. The results are written without a lock, so read them only after JoinWaits.
    void StartWaits()
    {
        m_skf = SEventResult();
        m_token = SEventResult();
        m_skfThread = std::thread([this] {
            char szName[260] = {};
            u32 nLen = sizeof(szName);
            m_skf.m_rv = m_pSkfMon->WaitForDevEvent(szName, &nLen, &m_skf.m_nKind);
            m_skf.m_strName = szName;
        });
        m_tokenThread = std::thread([this] {
            char szName[260] = {};
            u32 nLen = sizeof(szName);
            m_token.m_rv = m_pTokenMon->WaitForDevEvent(szName, &nLen, &m_token.m_nSlot, &m_token.m_nKind, 1);
            m_token.m_strName = szName;
        });
    }
    // Joins both waiters; when the time is up first, both are cancelled and false returned.
    bool JoinWaits(uint32_t nWatchdogMs = 20000)
    {
        if (!m_skfThread.joinable() && !m_tokenThread.joinable())
            return true;
        std::atomic<bool> bDone{false};
        std::atomic<bool> bLate{false};
        std::thread watchdog([&] {
            for (uint32_t t = 0; t < nWatchdogMs && !bDone; t += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Cancels again every 10 ms until both are joined, so a waiter that enters its wait
            // after one cancel meets the next.
            while (!bDone) {
                bLate = true;
                m_pSkfMon->CancelWaitForDevEvent();
                m_pTokenMon->CancelWaitForDevEvent();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        if (m_skfThread.joinable())
            m_skfThread.join();
        if (m_tokenThread.joinable())
            m_tokenThread.join();
        // Set only after both joins. The watchdog uses this function's locals by reference, so it
        // must be joined before returning.
        bDone = true;
        watchdog.join();
        return !bLate;
    }
    // "kind slot name" of both waiters, for a child to report.
    std::string Report() const
    {
        // The SKF part has no slot: kind 1, name "A", then kind 1, slot 2, name "E:" give "1 A|1 2
        // E:". Return codes are left out.
        return std::to_string(m_skf.m_nKind) + " " + m_skf.m_strName + "|" + std::to_string(m_token.m_nKind) + " " +
               std::to_string(m_token.m_nSlot) + " " + m_token.m_strName;
    }

    CMonitorDev& TokenMon() { return *m_pTokenMon; }
    CKeyDevStateManager& SkfMon() { return *m_pSkfMon; }
    const SEventResult& Skf() const { return m_skf; }
    const SEventResult& Token() const { return m_token; }
    CRecordingListener& Listener() { return m_listener; }

private:
    // Declared before the monitors so that it is destroyed after them; the token monitor was given
    // its address.
    CRecordingListener m_listener;
    std::unique_ptr<CMonitorDev> m_pTokenMon;
    std::unique_ptr<CKeyDevStateManager> m_pSkfMon;
    SEventResult m_skf, m_token;
    std::thread m_skfThread, m_tokenThread;
};

}  // namespace testsupport
