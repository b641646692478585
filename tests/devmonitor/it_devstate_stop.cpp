// The device-state manager's deletion at detach when its stop could not finish in time: a
// waiter slow to leave, or a monitor thread stuck in a hung enumeration, keeps the manager
// allocated (the detach goes on); the manager is freed once they are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devmonitor/DevMonitorFakes.h"
#include "gm/KeyDevStateManager.h"
#include "skf.h"

namespace {

using testsupport::CFakeMonitorEnv;
using testsupport::CQuietWorld;

class DevStateManagerStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(g_pKeyDevStateManager, nullptr);
        m_pMgr = new CKeyDevStateManager(&m_env);
        g_pKeyDevStateManager = m_pMgr;
        ASSERT_EQ(m_pMgr->Init(nullptr), 0u);
        for (int i = 0; i < 2000 && m_pMgr->Core().Window() == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(m_pMgr->Core().Window(), nullptr);
    }
    void TearDown() override
    {
        m_env.HoldWoken(false);
        m_env.BlockEnumerations(false);
        if (m_waiter.joinable())
            m_waiter.join();
        if (g_pKeyDevStateManager == m_pMgr)
            g_pKeyDevStateManager = nullptr;
        // What the detach left allocated is freed here once nothing uses it.
        m_pMgr->Uninit();
        EXPECT_FALSE(m_pMgr->Core().IsInUse());
        delete m_pMgr;
    }
    void StartWaiter()
    {
        m_waiter = std::thread([this] {
            char szName[64];
            u32 nLen = sizeof(szName), nKind = 0;
            m_rv = m_pMgr->WaitForDevEvent(szName, &nLen, &nKind);
        });
        ASSERT_TRUE(m_env.WaitForBlockedWaiter());
    }

    CQuietWorld m_world;
    CFakeMonitorEnv m_env;
    CKeyDevStateManager* m_pMgr = nullptr;
    std::thread m_waiter;
    std::atomic<u32> m_rv{0xFFFFFFFFu};
};

// The waiter's wait returns late after the stop's cancel woke it.
TEST_F(DevStateManagerStop, AWaiterSlowToLeaveKeepsTheManager)
{
    StartWaiter();
    m_env.HoldWoken(true);
    CKeyDevStateManager::DeleteInstance();
    EXPECT_EQ(g_pKeyDevStateManager, nullptr);
    EXPECT_TRUE(m_pMgr->Core().IsInUse()) << "the manager was freed under its waiter";
    m_env.HoldWoken(false);
    m_waiter.join();
    EXPECT_EQ(m_rv, static_cast<u32>(SAR_FAIL)) << "the cancelled wait";
    EXPECT_FALSE(m_pMgr->Core().IsInUse());
}

// The monitor thread never comes back from the enumeration while the detach runs.
TEST_F(DevStateManagerStop, AThreadInAHungEnumerationDoesNotHangTheDetach)
{
    m_env.BlockEnumerations(true);
    ASSERT_TRUE(plat::PostWindowMessage(m_pMgr->Core().Window(), plat::WM_DEVICECHANGE_MSG, READER_WATCH_ARRIVAL, 0));
    ASSERT_TRUE(m_env.WaitFor([&] { return m_env.m_nBlockedEnums == 1; }));
    CKeyDevStateManager::DeleteInstance();
    EXPECT_EQ(g_pKeyDevStateManager, nullptr);
    EXPECT_TRUE(m_pMgr->Core().IsThreadRunning());
    EXPECT_TRUE(m_pMgr->Core().IsInUse());
    m_env.BlockEnumerations(false);
}

}  // namespace
