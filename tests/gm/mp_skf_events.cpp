// Device events in a fresh process that loads the exports (attach and detach as the
// library runs them) over the smart-card double: the device-state manager runs from the
// first exported call of any kind, so a token inserted after an SKF_EnumDev and before the
// first SKF_WaitForDevEvent gives its event.
#include "it_skf_util.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gm/KeyDevStateManager.h"
#include "gm/SkfEntry.h"
#include "platform/PlatDevNotify.h"
#include "support/TestSupport.h"

namespace {

std::unique_ptr<vtoken::CVirtualToken> SerialToken(uint8_t nLast)
{
    std::unique_ptr<vtoken::CVirtualToken> p(new vtoken::CVirtualToken());
    vtoken::SVtDeviceAttributes attr = p->GetAttributes();
    attr.m_vecSerial = {0x54, 0x53, 0x56, 0x54, 0x00, 0x00, 0x00, nLast};
    p->SetAttributes(attr);
    return p;
}

std::string ManagerState()
{
    return g_pKeyDevStateManager != nullptr && g_pKeyDevStateManager->IsInitialized() ? "running" : "stopped";
}

// args[0]: "enum" (the first call is SKF_EnumDev) or "other" (another export). Reports the
// manager's state after the attach and after the first call, the list, then the first
// wait's event for a token inserted after the list.
SKF_CHILD_SCENARIO(first_call_events)
{
    if (args.empty())
        return 2;
    testsupport::TempDir dir;
    plat::DevWatchRoots roots;
    roots.m_strDevDir = dir.Path();
    roots.m_strMountInfo = dir.File("mountinfo");
    plat::SetDevWatchRootsForTests(&roots);
    vtoken::CVtPcscDouble pcsc;
    plat::SetPcscForTests(&pcsc);
    std::unique_ptr<vtoken::CVirtualToken> t1 = SerialToken(0x61), t2 = SerialToken(0x62);
    pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(0), t1.get());
    SkfLibraryAttach(nullptr);
    testsupport::ChildSend("attached " + ManagerState());

    if (args[0] != "enum")
        SKF_DisConnectDev(nullptr);
    char list[512] = {0};
    ULONG ulSize = sizeof(list);
    const ULONG rvEnum = SKF_EnumDev(TRUE, list, &ulSize);
    testsupport::ChildSend("first call " + ManagerState() + " " + std::to_string(rvEnum) + " " + list);

    // The reader watcher has taken its first look at the readers (it announces what changes
    // after that one).
    if (!pcsc.WaitForWaiters(1, 20000))
        testsupport::ChildSend("no watcher");
    pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(1), t2.get());
    // A watchdog ends a wait that gets no event.
    std::mutex mtx;
    std::condition_variable cv;
    bool bDone = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mtx);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return bDone; }))
            SKF_CancelWaitForDevEvent();
    });
    char name[256] = {0};
    ULONG ulLen = sizeof(name), ulEvent = 0;
    const ULONG rv = SKF_WaitForDevEvent(name, &ulLen, &ulEvent);
    {
        std::lock_guard<std::mutex> lock(mtx);
        bDone = true;
    }
    cv.notify_all();
    watchdog.join();
    testsupport::ChildSend("event " + std::to_string(rv) + " " + std::to_string(ulEvent) + " " + name);
    SkfLibraryDetach();
    plat::SetPcscForTests(nullptr);
    plat::SetDevWatchRootsForTests(nullptr);
    return 0;
}

}  // namespace

TEST(SkfEventsMp, TheFirstExportedCallStartsTheManager)
{
    const std::string r0 = vtoken::CVtPcscDouble::MakerReaderName(0);
    const std::string r1 = vtoken::CVtPcscDouble::MakerReaderName(1);
    for (const char* szFirst : {"enum", "other"}) {
        SCOPED_TRACE(szFirst);
        testsupport::Child child;
        ASSERT_TRUE(child.Start("first_call_events", {szFirst}));
        std::string line;
        ASSERT_TRUE(child.ReadLine(&line, 60000));
#if defined(_WIN32)
        EXPECT_EQ(line, "attached stopped") << "the attach cannot start a thread";
#else
        EXPECT_EQ(line, "attached running");
#endif
        ASSERT_TRUE(child.ReadLine(&line, 60000));
        EXPECT_EQ(line, "first call running 0 " + r0);
        ASSERT_TRUE(child.ReadLine(&line, 60000));
        EXPECT_EQ(line, "event 0 1 " + r1) << "the token inserted before the first wait gave no event";
        EXPECT_EQ(child.Wait(60000), 0);
    }
}
