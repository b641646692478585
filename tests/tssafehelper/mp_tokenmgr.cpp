// The token manager's API mutex and the object-change stamps across processes. Children
// are this executable run with a scenario; every step is ordered through their pipes.
#include <gtest/gtest.h>

#include <string>

#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "platform/PlatSync.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Child;

// Drives the token manager and two shared-memory tables from this process and a child at once,
// checking that each side sees what the other did. The agent child reads one command per line and
// answers each known one with a single line. Ask sends a command and then reads that answer, so
// the two sides move in lockstep without sleeps. The fixture attaches to the stamp memory and the
// manager before it starts the child, and ends the child before it drops them. Results cross the
// pipe as text, so Rv writes a code as eight hex digits, and the tests expect "00000000" for
// success.
std::string Rv(TSRV rv)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%08x", rv);
    return buf;
}

// A process with its own token manager, obeying the parent:
//   "lock <ms>"  -> Lock's result;  "unlock" -> Unlock's result;
//   "stamp <name> <n>" -> stamps and answers "stamped";
//   "get <name>" -> "value <n>" or "none";  "exit" ends it (without unlocking).
SKF_CHILD_SCENARIO(tokenmgr_agent)
{
    CPKCSObjectChangeEventShareMemory::GetInstance()->Init();
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    // The parent waits for "ready", so a missing manager or mutex stops the test in SetUp and not
    // in the middle of a lock sequence.
    if (pMgr == nullptr || !pMgr->HasApiMutex()) {
        testsupport::ChildSend("error");
        return 1;
    }
    testsupport::ChildSend("ready");
    std::string cmd;
    // The loop ends on "exit" or when no more lines can be read. A command that matches no branch
    // gets no answer, so a new command needs its own ChildSend or Ask will have nothing to read.
    while (testsupport::ChildReadLine(&cmd)) {
        if (cmd.compare(0, 5, "lock ") == 0) {
            testsupport::ChildSend(Rv(pMgr->Lock(static_cast<u32>(std::stoul(cmd.substr(5))))));
        } else if (cmd == "unlock") {
            testsupport::ChildSend(Rv(pMgr->Unlock()));
        } else if (cmd.compare(0, 6, "stamp ") == 0) {
            // For "stamp SN-CHILD 0" the search from position 6 finds the space at 14, so the name
            // is the 8 characters from 6 and the number starts at 15. A name therefore cannot
            // contain a space.
            const size_t sp = cmd.find(' ', 6);
            pMgr->SetObjectChangeEvent(cmd.substr(6, sp - 6).c_str(), static_cast<u32>(std::stoul(cmd.substr(sp + 1))));
            testsupport::ChildSend("stamped");
        } else if (cmd.compare(0, 4, "get ") == 0) {
            uint32_t v = 0;
            // The condition of the conditional runs before either branch, so v is read only after
            // GetValue has filled it.
            testsupport::ChildSend(CPKCSObjectChangeEventShareMemory::GetInstance()->GetValue(cmd.substr(4), &v)
                                       ? "value " + std::to_string(v)
                                       : std::string("none"));
        } else if (cmd == "exit") {
            break;
        }
    }
    CTokenMgr::DestroyInstance();
    return 0;
}

// Reports success and leaves the list as it was, so a scan finds no devices instead of failing.
TSRV NoDevices(u32, std::vector<std::string>*) { return TSR_OK; }

// Fills the slot table with two names (no such devices: empty labels) and adds a third.
SKF_CHILD_SCENARIO(slot_filler)
{
    // The stub goes in before the table is touched, so the result does not depend on what is
    // plugged into the machine.
    for (u32 type : {DEV_TYPE_UDK_DISK, DEV_TYPE_UDK_CDROM, DEV_TYPE_HID, DEV_TYPE_CCID, DEV_TYPE_SD})
        SetDevTransportForTests(type, &NoDevices, nullptr);
    CSlotInfoShareMemory* pTable = CSlotInfoShareMemory::GetInstance();
    // The two names take ids 1 and 2 in list order, and the AddSlot below gets 3; the parent
    // checks the ids of the last two.
    if (!pTable->Init() || !pTable->InitSlots({"\\\\?\\dev-a", "\\\\?\\dev-b"}))
        return 1;
    pTable->AddSlot("\\\\?\\dev-c");
    testsupport::ChildSend("filled");
    // The child stays attached here while the parent reads and edits the table.
    testsupport::ChildExpect("exit");
    return 0;
}

TEST(SlotInfoMp, AnotherProcessSeesTheSameSlotIds)
{
    CSlotInfoShareMemory* pTable = CSlotInfoShareMemory::GetInstance();
    // The parent attaches before the child has written anything, so the lookups below can succeed
    // only through a live view of the shared table.
    ASSERT_TRUE(pTable->Init());
    Child child;
    ASSERT_TRUE(child.Start("slot_filler"));
    ASSERT_TRUE(child.Expect("filled"));
    uint32_t id = 0;
    // The child stored this name in lower case, so the lookup has to ignore case.
    ASSERT_TRUE(pTable->FindSlotByDevName("\\\\?\\DEV-B", &id));
    EXPECT_EQ(id, 2u);
    ASSERT_TRUE(pTable->FindSlotByDevName("\\\\?\\dev-c", &id));
    EXPECT_EQ(id, 3u);
    std::vector<std::string> descs;
    ASSERT_TRUE(pTable->GetSlotDescriptions(&descs));
    EXPECT_EQ(descs, std::vector<std::string>({"()", "()", "()"}));
    EXPECT_TRUE(pTable->RemoveSlot(2));
    EXPECT_FALSE(pTable->InitSlots({}));
    child.Send("exit");
    EXPECT_EQ(child.Wait(20000), 0);
    CSlotInfoShareMemory::DestroyInstance();
}

class ApiMutexMp : public ::testing::Test {
protected:
    // A fatal failure in here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        CPKCSObjectChangeEventShareMemory::GetInstance()->Init();
        m_pMgr = CTokenMgr::GetInstance();
        ASSERT_NE(m_pMgr, nullptr);
        ASSERT_TRUE(m_pMgr->HasApiMutex());
        ASSERT_TRUE(m_child.Start("tokenmgr_agent"));
        ASSERT_TRUE(m_child.Expect("ready"));
    }
    void TearDown() override
    {
        // The child must be gone before the next test: the agent may still hold the mutex, and it
        // exits without unlocking.
        m_child.Send("exit");
        m_child.Wait(20000);
        CTokenMgr::DestroyInstance();
        CPKCSObjectChangeEventShareMemory::DestroyInstance();
    }
    std::string Ask(const std::string& cmd)
    {
        std::string line;
        // ASSERT macros need a void function, so these are EXPECTs. After a failed read the empty
        // string comes back and the caller's comparison fails as well.
        EXPECT_TRUE(m_child.Send(cmd));
        EXPECT_TRUE(m_child.ReadLine(&line)) << cmd;
        return line;
    }

    CTokenMgr* m_pMgr = nullptr;
    Child m_child;
};

TEST_F(ApiMutexMp, SerialisesProcessesWithNestingAndTryLock)
{
    EXPECT_EQ(Ask("lock 60000"), "00000000");
    // Brings the child's hold to two levels. The first unlock leaves one, so the parent is still
    // refused; the second frees the mutex; the third has nothing left to release.
    EXPECT_EQ(Ask("lock 0"), "00000000") << "the owner may take it again";
    EXPECT_EQ(m_pMgr->Lock(0), TSR_FAIL) << "time-out 0 while another process holds it";
    EXPECT_EQ(m_pMgr->Unlock(), TSR_FAIL) << "Unlock without holding releases nothing";
    EXPECT_EQ(Ask("unlock"), "00000000");
    EXPECT_EQ(m_pMgr->Lock(0), TSR_FAIL) << "one level is still held";
    EXPECT_EQ(Ask("unlock"), "00000000");
    EXPECT_EQ(Ask("unlock"), Rv(TSR_FAIL)) << "released exactly as often as taken";
    // Now the roles are swapped, to show that exclusion works in both directions.
    EXPECT_EQ(m_pMgr->Lock(0), TSR_OK);
    EXPECT_EQ(Ask("lock 0"), Rv(TSR_FAIL));
    EXPECT_EQ(m_pMgr->Unlock(), TSR_OK);
    EXPECT_EQ(Ask("lock 0"), "00000000");
    EXPECT_EQ(Ask("unlock"), "00000000");
}

TEST_F(ApiMutexMp, ScopeLockReleasesOnlyWhatItTook)
{
    EXPECT_EQ(Ask("lock 0"), "00000000");
    {
        CTokenMgrLock lock(m_pMgr, 0);
        EXPECT_FALSE(lock.Held()) << "the child holds it";
    }
    EXPECT_EQ(Ask("unlock"), "00000000");
    {
        CTokenMgrLock lock(m_pMgr, 0);
        EXPECT_TRUE(lock.Held());
        // The refusal shows that the scope object really took the mutex and does not merely report
        // it.
        EXPECT_EQ(Ask("lock 0"), Rv(TSR_FAIL));
    }
    EXPECT_EQ(m_pMgr->Unlock(), TSR_FAIL) << "released once, at the end of the scope";
    EXPECT_EQ(Ask("lock 0"), "00000000");
    EXPECT_EQ(Ask("unlock"), "00000000");
    // This object lives to the end of the test, so its destructor also has to cope with a null
    // manager.
    CTokenMgrLock none(nullptr, 0);
    EXPECT_FALSE(none.Held());
}

TEST_F(ApiMutexMp, KilledHolderIsTakenOverAsAcquired)
{
    EXPECT_EQ(Ask("lock 60000"), "00000000");
    m_child.Kill();
    // Waits for the process to be gone, so that the Lock below meets a mutex whose owner has died.
    m_child.Wait(20000);
    EXPECT_EQ(m_pMgr->Lock(10000), TSR_OK) << "an abandoned wait is acquired";
    EXPECT_EQ(m_pMgr->Unlock(), TSR_OK);
    EXPECT_EQ(m_pMgr->Unlock(), TSR_FAIL);
    // The same Child object is started again, which also gives TearDown a running child to end.
    ASSERT_TRUE(m_child.Start("tokenmgr_agent"));
    ASSERT_TRUE(m_child.Expect("ready"));
    EXPECT_EQ(Ask("lock 0"), "00000000") << "released for everyone";
    EXPECT_EQ(Ask("unlock"), "00000000");
}

TEST_F(ApiMutexMp, RawOpenOfTheGlobalNameContendsWithLock)
{
    plat::HANDLE_T h = nullptr;
    bool bCreated = false;
    ASSERT_EQ(plat::CreateNamedMutex(std::string("Global\\") + TOKEN_MGR_API_MUTEX_NAME, false, &h, &bCreated),
              plat::Err::Ok);
    EXPECT_FALSE(bCreated) << "the manager made it under that name";
    // This succeeds while h is open, so opening the handle did not take ownership.
    EXPECT_EQ(Ask("lock 0"), "00000000");
    EXPECT_EQ(plat::WaitMutex(h, 0), plat::WaitResult::Timeout);
    EXPECT_EQ(Ask("unlock"), "00000000");
    EXPECT_EQ(plat::WaitMutex(h, 0), plat::WaitResult::Acquired);
    EXPECT_EQ(Ask("lock 0"), Rv(TSR_FAIL));
    EXPECT_TRUE(plat::ReleaseMutexHandle(h));
    plat::CloseHandle(h);
}

TEST_F(ApiMutexMp, StampsAreSeenByAnotherProcess)
{
    m_pMgr->SetObjectChangeEvent("SN-PARENT", 5);
    EXPECT_EQ(Ask("get SN-PARENT"), "value 5");
    EXPECT_EQ(Ask("stamp SN-CHILD 0"), "stamped");
    uint32_t v = 0;
    ASSERT_TRUE(CPKCSObjectChangeEventShareMemory::GetInstance()->GetValue("SN-CHILD", &v));
    // The child's stamp 0 became a tick count (or the stored value plus one).
    EXPECT_NE(v, 0u);
    // Either process may clear a stamp, whichever of them set it.
    EXPECT_EQ(m_pMgr->ClearObjectChangeEvent("SN-CHILD"), 1u);
    EXPECT_EQ(Ask("get SN-CHILD"), "none");
}

}  // namespace
