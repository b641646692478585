// Device events through the exported functions: the process's device-state manager over
// the running system's environment, the smart-card double announcing tokens.
#include "it_skf_util.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "gm/KeyDevStateManager.h"
#include "platform/PlatDevNotify.h"
#include "support/TestSupport.h"

using namespace skftest;

namespace {

struct SEvent {
    ULONG rv = 0xFFFFFFFFu;
    std::string name;
    ULONG kind = 0;
};

SEvent Wait()
{
    SEvent e;
    char name[256] = {0};
    ULONG len = sizeof(name);
    e.rv = SKF_WaitForDevEvent(name, &len, &e.kind);
    if (e.rv == SAR_OK)
        e.name.assign(name, len > 0 ? len - 1 : 0);
    return e;
}

class SkfEventTest : public SkfTest {
protected:
    void SetUp() override
    {
        SkfTest::SetUp();
        plat::DevWatchRoots roots;
        roots.m_strDevDir = m_dir.Path();
        roots.m_strMountInfo = m_dir.File("mountinfo");
        plat::SetDevWatchRootsForTests(&roots);
        CSlotInfoShareMemory::GetInstance()->InitSlots({});
        // A manager an earlier test filled through SKF_EnumDev lists that test's token, whose
        // serial the new token has: a fresh one starts from this test's empty bus.
        if (g_pKeyDevStateManager != nullptr)
            CKeyDevStateManager::DeleteInstance();
        CKeyDevStateManager* pMgr = CKeyDevStateManager::GetInstance();
        ASSERT_EQ(pMgr->Init(nullptr), 0u);
        for (int i = 0; i < 2000 && pMgr->Core().Window() == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(m_pcsc.WaitForWaiters(1, 20000));
    }
    void TearDown() override
    {
        if (g_pKeyDevStateManager != nullptr)
            CKeyDevStateManager::DeleteInstance();
        plat::SetDevWatchRootsForTests(nullptr);
        SkfTest::TearDown();
    }
    // A waiter on its own thread; a watchdog cancels it when no event comes.
    SEvent WaitWithWatchdog(const std::function<void()>& fnAfterStart)
    {
        std::future<SEvent> f = std::async(std::launch::async, Wait);
        while (!CKeyDevStateManager::GetInstance()->Core().IsWaiting())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fnAfterStart();
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no event";
            SKF_CancelWaitForDevEvent();
        }
        return f.get();
    }

    testsupport::TempDir m_dir;
};

}  // namespace

TEST_F(SkfEventTest, ArrivalAndRemoval)
{
    const std::string reader = vtoken::CVtPcscDouble::MakerReaderName(0);
    SEvent e = WaitWithWatchdog([&] { AddToken(); });
    EXPECT_EQ(e.rv, SAR_OK);
    EXPECT_EQ(e.kind, static_cast<ULONG>(DEV_EVENT_INSERTED));
    EXPECT_EQ(e.name, reader);
    DEVHANDLE h = Dev(reader);
    ASSERT_NE(h, nullptr);
    e = WaitWithWatchdog([&] { ASSERT_TRUE(m_pcsc.RemoveReader(reader)); });
    EXPECT_EQ(e.rv, SAR_OK);
    EXPECT_EQ(e.kind, static_cast<ULONG>(DEV_EVENT_REMOVED));
    EXPECT_EQ(e.name, reader);
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
}

TEST_F(SkfEventTest, CancelFromAnotherThreadAndASecondWaiter)
{
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK) << "nobody waits";
    SEvent second;
    const SEvent e = WaitWithWatchdog([&] {
        second = Wait();
        EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    });
    EXPECT_NE(second.rv, SAR_OK) << "a second waiter is refused";
    EXPECT_EQ(e.rv, SAR_FAIL) << "a cancelled wait";
    char name[8];
    ULONG len = 0, kind = 0;
    EXPECT_EQ(SKF_WaitForDevEvent(name, &len, &kind), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &len, &kind), SAR_INVALIDPARAMERR);
}

// A token that SKF_LockDev holds when the manager's first enumeration runs is present: it
// is listed, and reading its serial once the lock is gone gives no insertion event.
TEST_F(SkfEventTest, ATokenLockedAtTheFirstEnumerationIsPresent)
{
    AddToken();
    const std::string reader = vtoken::CVtPcscDouble::MakerReaderName(0);
    DEVHANDLE h = Dev(reader);
    ASSERT_NE(h, nullptr);
    // The manager that saw the arrival goes first (its debounce may still be enumerating),
    // then a fresh one, whose first enumeration finds the token busy: opening it waits for
    // the device lock (the device layer's ten seconds) before the serial read gives up.
    CKeyDevStateManager::DeleteInstance();
    ASSERT_EQ(SKF_LockDev(h, 1000), SAR_OK);
    CKeyDevStateManager* pMgr = CKeyDevStateManager::GetInstance();
    ASSERT_EQ(pMgr->Init(nullptr), 0u);
    for (int i = 0; i < 12000 && !pMgr->Core().IsDeviceListFilled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(pMgr->Core().IsDeviceListFilled());
    // Listed also for another thread, which finds the token busy too.
    std::vector<std::string> names = std::async(std::launch::async, [] {
                                         char list[512] = {0};
                                         ULONG ulSize = sizeof(list);
                                         EXPECT_EQ(SKF_EnumDev(TRUE, list, &ulSize), SAR_OK);
                                         return SplitList(list, ulSize);
                                     }).get();
    EXPECT_EQ(names, std::vector<std::string>{reader}) << "the locked token was left out";
    ASSERT_EQ(SKF_UnlockDev(h), SAR_OK);
    EXPECT_FALSE(pMgr->Core().Refresh()) << "the token present at the start gave an insertion event";
    EXPECT_EQ(pMgr->Core().QueuedEvents(), 0u);
    ASSERT_EQ(pMgr->Core().DeviceList().size(), 1u);
    EXPECT_EQ(std::string(pMgr->Core().DeviceList()[0]->m_szSerial), kSerial);
}
