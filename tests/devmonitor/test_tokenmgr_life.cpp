// The token manager's Initialize and Finalize with its device monitor over a fake world:
// an Initialize that comes while the last Finalize stops the monitor is not undone by it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cspp11/TSSafeHelper/MonitorDev.h"
#include "cspp11/TSSafeHelper/TSPkcs11.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "devmonitor/DevMonitorFakes.h"
#include "platform/PlatPcsc.h"
#include "vtoken/pcsc/VtPcscDouble.h"

namespace {

// The second caller's progress, seen by the hook that runs inside the first one's Finalize.
struct SSecondCaller {
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bWaiting = false;  // its Initialize found the Finalize running
    bool m_bDone = false;     // its Initialize returned
    std::thread m_thread;
};
SSecondCaller* g_pSecond = nullptr;

void OnLifePoint(ETokenMgrLifePoint ePoint)
{
    SSecondCaller& c = *g_pSecond;
    if (ePoint == ETokenMgrLifePoint::InitializeWaits) {
        std::lock_guard<std::mutex> lock(c.m_mtx);
        c.m_bWaiting = true;
        c.m_cv.notify_all();
        return;
    }
    // The last Finalize is about to stop the monitor: a second caller initialises now, and
    // the stop goes on once that Initialize has returned or waits for the Finalize.
    c.m_thread = std::thread([&c] {
        CTokenMgr::GetInstance()->Initialize();
        std::lock_guard<std::mutex> lock(c.m_mtx);
        c.m_bDone = true;
        c.m_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(c.m_mtx);
    c.m_cv.wait(lock, [&c] { return c.m_bWaiting || c.m_bDone; });
}

TEST(TokenMgrLife, AnInitializeDuringTheLastFinalizeKeepsTheMonitorRunning)
{
    vtoken::CVtPcscDouble pcsc;
    plat::SetPcscForTests(&pcsc);
    testsupport::CFakeMonitorEnv env;
    ASSERT_EQ(g_pMonitorDev, nullptr);
    g_pMonitorDev = new CMonitorDev(&env);
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    ASSERT_NE(pMgr, nullptr);

    ASSERT_EQ(pMgr->Initialize(), 0u);
    ASSERT_TRUE(g_pMonitorDev->IsInitialized());
    SSecondCaller second;
    g_pSecond = &second;
    CTokenMgr::SetLifeHookForTests(&OnLifePoint);
    EXPECT_EQ(pMgr->Finalize(), 0u);
    ASSERT_TRUE(second.m_thread.joinable()) << "the last Finalize did not reach its stop";
    second.m_thread.join();
    CTokenMgr::SetLifeHookForTests(nullptr);
    g_pSecond = nullptr;

    EXPECT_EQ(pMgr->IsInitialized(), 1u);
    EXPECT_TRUE(g_pMonitorDev->IsInitialized()) << "the Initialize that came during the stop was undone";
    EXPECT_EQ(pMgr->Finalize(), 0u);
    EXPECT_FALSE(g_pMonitorDev->IsInitialized());
    EXPECT_EQ(pMgr->Finalize(), CKR_CRYPTOKI_NOT_INITIALIZED);

    CMonitorDev::DeleteInstance();
    CTokenMgr::DestroyInstance();
    plat::SetPcscForTests(nullptr);
}

}  // namespace
