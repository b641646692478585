// The per-device mutex across processes: exchanges of two processes on one device never
// interleave, a lock held elsewhere refuses a zero wait at once, and a lock whose owner
// ended is taken over and used.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "test_device_script.h"
#include "support/TestSupport.h"

#include "platform/PlatShm.h"
#include "platform/PlatTime.h"

using namespace devtest;
using testsupport::Child;

namespace {

const size_t kShmSize = 4096;

// The shared record of the interleaving check: which process is inside a chained exchange.
struct SharedOwner {
    std::atomic<uint32_t> owner;
    std::atomic<uint32_t> violations;
};

struct MappedOwner {
    plat::HANDLE_T hMapping = nullptr;
    SharedOwner* pShared = nullptr;
    bool Open(const std::string& strName, bool bCreate)
    {
        bool bCreated = false;
        plat::Err err = bCreate ? plat::CreateMapping(strName, kShmSize, &hMapping, &bCreated)
                                : plat::OpenMapping(strName, kShmSize, &hMapping);
        if (err != plat::Err::Ok)
            return false;
        pShared = static_cast<SharedOwner*>(plat::MapView(hMapping, kShmSize));
        return pShared != nullptr;
    }
    ~MappedOwner()
    {
        if (pShared != nullptr)
            plat::UnmapView(pShared, kShmSize);
        if (hMapping != nullptr)
            plat::CloseHandle(hMapping);
    }
};

// A command whose answer comes in three exchanges: 61 04, 61 04 with data, 90 00 with
// data. Each exchange checks that this process is the one inside the chain.
Answer ChainedAnswer(SharedOwner* pShared, uint32_t nPid, const Bytes& cmd)
{
    if (cmd[1] != 0xC0) {
        uint32_t nFree = 0;
        if (!pShared->owner.compare_exchange_strong(nFree, nPid))
            pShared->violations.fetch_add(1);
    } else if (pShared->owner.load() != nPid) {
        pShared->violations.fetch_add(1);
    }
    plat::SleepMs(1);
    if (cmd[1] != 0xC0)
        return Answer::Sw(0x6104);
    if (cmd[2] == 0x00 && cmd[3] == 0x00 && cmd.size() == 5 && cmd[4] == 0x04) {
        static thread_local int s_nStep = 0;
        if (s_nStep++ % 2 == 0)
            return Answer::Sw(0x6104, Fill(4, 1));
        pShared->owner.store(0);
        return Answer::Ok(Fill(4, 5));
    }
    return Answer::Sw(0x6F00);
}

SKF_CHILD_SCENARIO(device_exchanges)
{
    // args: device name, mapping name, number of commands
    TSKeyMgrInit();
    MappedOwner shm;
    if (args.size() < 3 || !shm.Open(args[1], false))
        return 2;
    CScriptDevice dev;
    if (dev.Open(args[0].c_str()) != TSR_OK)
        return 3;
    const uint32_t nPid = plat::ProcessId();
    dev.m_handler = [&](const Bytes& cmd) { return ChainedAnswer(shm.pShared, nPid, cmd); };
    testsupport::ChildSend("ready");
    if (!testsupport::ChildExpect("go"))
        return 4;
    const int nCommands = std::stoi(args[2]);
    int nFailed = 0;
    for (int i = 0; i < nCommands; ++i) {
        Bytes out;
        if (Send(&dev, "80 10 00 00 00", 64, &out) != TSR_OK || out != Bytes{1, 2, 3, 4, 5, 6, 7, 8})
            ++nFailed;
    }
    testsupport::ChildSend("failed " + std::to_string(nFailed));
    TSKeyMgrFinal();
    return 0;
}

// Takes the device lock and reports it; then either releases it on "release" or ends the
// process still holding it on "exit".
// Kept reachable when the process ends holding the lock.
CScriptDevice* volatile g_pHeldDevice = nullptr;

SKF_CHILD_SCENARIO(device_hold_lock)
{
    TSKeyMgrInit();
    CScriptDevice* pDev = new CScriptDevice();
    g_pHeldDevice = pDev;
    if (args.empty() || pDev->Open(args[0].c_str()) != TSR_OK)
        return 3;
    u32 nTimeout = 5000;
    if (pDev->LockDev(&nTimeout) != TSR_OK)
        return 4;
    testsupport::ChildSend("locked");
    std::string strLine;
    if (!testsupport::ChildReadLine(&strLine))
        return 5;
    if (strLine == "exit")
        return 0;  // ends with the lock held and the object never released
    pDev->UnlockDev();
    testsupport::ChildSend("unlocked");
    pDev->Release();
    g_pHeldDevice = nullptr;
    TSKeyMgrFinal();
    return 0;
}

class DeviceMpTest : public DeviceLayerTest {};

TEST_F(DeviceMpTest, TwoProcessesNeverInterleaveTheirExchanges)
{
    const std::string strMapping = "mp-device-owner-" + std::to_string(plat::ProcessId());
    MappedOwner shm;
    ASSERT_TRUE(shm.Open(strMapping, true));
    shm.pShared->owner.store(0);
    shm.pShared->violations.store(0);

    // The two processes name the device in different letter case: one mutex all the same.
    Child a, b;
    ASSERT_TRUE(a.Start("device_exchanges", {"mp-shared-device", strMapping, "40"}));
    ASSERT_TRUE(b.Start("device_exchanges", {"MP-SHARED-DEVICE", strMapping, "40"}));
    ASSERT_TRUE(a.Expect("ready"));
    ASSERT_TRUE(b.Expect("ready"));
    ASSERT_TRUE(a.Send("go"));
    ASSERT_TRUE(b.Send("go"));
    EXPECT_TRUE(a.Expect("failed 0", 60000));
    EXPECT_TRUE(b.Expect("failed 0", 60000));
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    EXPECT_EQ(shm.pShared->violations.load(), 0u);
    plat::UnlinkNamedObjects(strMapping);
}

TEST_F(DeviceMpTest, AZeroWaitOnALockHeldElsewhereFailsAtOnce)
{
    // Opened first: an open waits up to ten seconds for the lock.
    CScriptDevice dev;
    ASSERT_EQ(dev.Open("Mp-Held-Device"), TSR_OK);
    Child holder;
    ASSERT_TRUE(holder.Start("device_hold_lock", {"mp-held-device"}));
    ASSERT_TRUE(holder.Expect("locked"));

    u32 nZero = 0;
    EXPECT_EQ(dev.LockDev(&nZero), TSR_FAIL);
    EXPECT_EQ(dev.UnlockDev(), TSR_FAIL) << "a timed-out wait releases nothing";
    dev.SetExchangeLockMs(50);
    dev.m_handler = [](const Bytes&) { return Answer::Ok(); };
    EXPECT_EQ(Send(&dev, "00 84 00 00 08", 16, nullptr), TSR_FAIL);
    EXPECT_TRUE(dev.m_vecSent.empty()) << "nothing is sent without the lock";

    ASSERT_TRUE(holder.Send("release"));
    ASSERT_TRUE(holder.Expect("unlocked"));
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(dev.LockDev(&nZero), TSR_OK);
    EXPECT_EQ(dev.UnlockDev(), TSR_OK);
}

TEST_F(DeviceMpTest, ALockWhoseOwnerEndedIsTakenOverAndUsed)
{
    Child holder;
    ASSERT_TRUE(holder.Start("device_hold_lock", {"mp-abandoned-device"}));
    ASSERT_TRUE(holder.Expect("locked"));
    ASSERT_TRUE(holder.Send("exit"));
    EXPECT_EQ(holder.Wait(), 0);

    CScriptDevice dev;
    ASSERT_EQ(dev.Open("mp-abandoned-device"), TSR_OK);
    dev.m_handler = [](const Bytes&) { return Answer::Ok(Bytes{0x42}); };
    u32 nTimeout = 5000;
    ASSERT_EQ(dev.LockDev(&nTimeout), TSR_OK) << "an abandoned lock is owned by the waiter";
    Bytes out;
    EXPECT_EQ(Send(&dev, "00 84 00 00 01", 16, &out), TSR_OK);
    EXPECT_EQ(out, Bytes{0x42});
    EXPECT_EQ(dev.UnlockDev(), TSR_OK);
    EXPECT_EQ(dev.UnlockDev(), TSR_FAIL);

    // Released, it serves the next process as usual.
    Child next;
    ASSERT_TRUE(next.Start("device_hold_lock", {"mp-abandoned-device"}));
    ASSERT_TRUE(next.Expect("locked"));
    ASSERT_TRUE(next.Send("release"));
    ASSERT_TRUE(next.Expect("unlocked"));
    EXPECT_EQ(next.Wait(), 0);
}

}  // namespace
