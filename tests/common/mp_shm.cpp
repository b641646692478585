// Shared tables across processes: entries and stamps seen both ways, nested locking
// against another process, and a holder that ends without unlocking.
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "test_shm_util.h"

namespace {

CShortDevNameManager* Names()
{
    CShortDevNameManager* pTable = CShortDevNameManager::GetInstance();
    pTable->Init();
    return pTable;
}

CPKCSObjectChangeEventShareMemory* Changes()
{
    CPKCSObjectChangeEventShareMemory* pTable = CShareMemoryBase<CPKCSObjectChangeEventShareMemory>::GetInstance();
    pTable->Init();
    return pTable;
}

const char* const kUsb1 = "\\\\?\\usbstor#cdrom&ven_tessarin&prod_ukey#1#{53f56308}";
const char* const kUsb2 = "\\\\?\\usbstor#cdrom&ven_tessarin&prod_ukey#2#{53f56308}";

// Reads commands from the parent and answers each with one line.
//   reg PATH     -> the short name given to PATH, or "none"
//   query PATH   -> the short name an entry holds for PATH, or "none"
//   set NAME N   -> "ok"
//   get NAME     -> the value, or "none"
//   lock         -> "locked" once the short-name table's lock is held (nests)
//   unlock       -> "unlocked"
//   exit         -> ends the process at once (without releasing anything it holds)
SKF_CHILD_SCENARIO(shm_peer)
{
    (void)args;
    CShortDevNameManager* pNames = Names();
    CPKCSObjectChangeEventShareMemory* pChanges = Changes();
    std::string strLine;
    while (testsupport::ChildReadLine(&strLine)) {
        const size_t nSpace = strLine.find(' ');
        const std::string strCmd = strLine.substr(0, nSpace);
        const std::string strArg = nSpace == std::string::npos ? std::string() : strLine.substr(nSpace + 1);
        std::string strName;
        if (strCmd == "reg") {
            testsupport::ChildSend(pNames->GetShortDevName(strArg, &strName) ? strName : "none");
        } else if (strCmd == "query") {
            testsupport::ChildSend(pNames->QueryShortDevName(strArg, &strName) ? strName : "none");
        } else if (strCmd == "set") {
            const size_t n = strArg.find(' ');
            pChanges->SetValue(strArg.substr(0, n), static_cast<uint32_t>(std::stoul(strArg.substr(n + 1))));
            testsupport::ChildSend("ok");
        } else if (strCmd == "get") {
            uint32_t nValue = 0;
            testsupport::ChildSend(pChanges->GetValue(strArg, &nValue) ? std::to_string(nValue) : "none");
        } else if (strCmd == "lock") {
            testsupport::ChildSend(pNames->Lock() == 0 ? "locked" : "lock failed");
        } else if (strCmd == "unlock") {
            pNames->Unlock();
            testsupport::ChildSend("unlocked");
        } else if (strCmd == "exit") {
            return 0;
        } else {
            testsupport::ChildSend("unknown " + strCmd);
        }
    }
    return 0;
}

class SharedTablesMp : public ::testing::Test {
protected:
    void SetUp() override
    {
        shmtest::ResetTable<CShortDevNameManager>();
        shmtest::ResetTable<CPKCSObjectChangeEventShareMemory>();
        m_pNames = Names();
        m_pChanges = Changes();
        ASSERT_TRUE(m_pNames->IsMapped());
        ASSERT_TRUE(m_pChanges->IsMapped());
    }
    void TearDown() override
    {
        shmtest::ResetTable<CShortDevNameManager>();
        shmtest::ResetTable<CPKCSObjectChangeEventShareMemory>();
    }
    // Sends one command to the child and returns its answer.
    std::string Ask(testsupport::Child& child, const std::string& strCmd)
    {
        std::string strLine;
        if (!child.Send(strCmd) || !child.ReadLine(&strLine))
            return "<no answer>";
        return strLine;
    }

    CShortDevNameManager* m_pNames = nullptr;
    CPKCSObjectChangeEventShareMemory* m_pChanges = nullptr;
};

TEST_F(SharedTablesMp, ShortNamesAreTheSameInBothProcesses)
{
    testsupport::Child child;
    ASSERT_TRUE(child.Start("shm_peer"));

    EXPECT_EQ(Ask(child, std::string("reg ") + kUsb1), "TESSARIN_UKEY0");
    std::string strName;
    EXPECT_TRUE(m_pNames->QueryShortDevName(kUsb1, &strName));
    EXPECT_EQ(strName, "TESSARIN_UKEY0");
    EXPECT_TRUE(m_pNames->GetShortDevName(kUsb1, &strName));
    EXPECT_EQ(strName, "TESSARIN_UKEY0") << "one path, two names";
    EXPECT_EQ(m_pNames->FindFreeSlot(), 1);

    EXPECT_TRUE(m_pNames->GetShortDevName(kUsb2, &strName));
    EXPECT_EQ(strName, "TESSARIN_UKEY1");
    EXPECT_EQ(Ask(child, std::string("query ") + kUsb2), "TESSARIN_UKEY1");
    EXPECT_TRUE(m_pNames->RemoveShortDevName(kUsb1));
    EXPECT_EQ(Ask(child, std::string("query ") + kUsb1), "none");

    child.Send("exit");
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(SharedTablesMp, StampsAreVisibleBothWays)
{
    testsupport::Child child;
    ASSERT_TRUE(child.Start("shm_peer"));

    m_pChanges->SetValue("A1B2C3D4", 5);
    EXPECT_EQ(Ask(child, "get A1B2C3D4"), "5");
    EXPECT_EQ(Ask(child, "set A1B2C3D4 9"), "ok");
    EXPECT_EQ(Ask(child, "set E5F6 3"), "ok");
    uint32_t nValue = 0;
    EXPECT_TRUE(m_pChanges->GetValue("A1B2C3D4", &nValue));
    EXPECT_EQ(nValue, 9u);
    EXPECT_TRUE(m_pChanges->GetValue("E5F6", &nValue));
    EXPECT_EQ(nValue, 3u);
    m_pChanges->RemoveValue("A1B2C3D4");
    EXPECT_EQ(Ask(child, "get A1B2C3D4"), "none");

    child.Send("exit");
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(SharedTablesMp, NestedLockExcludesTheOtherProcessUntilTheOutermostUnlock)
{
    testsupport::Child child;
    ASSERT_TRUE(child.Start("shm_peer"));
    EXPECT_EQ(Ask(child, "query E:"), "none");  // the child is up and has opened the table

    ASSERT_EQ(m_pNames->Lock(), 0u);
    ASSERT_EQ(m_pNames->Lock(), 0u);
    ASSERT_TRUE(child.Send("lock"));
    m_pNames->Unlock();
    std::string strLine;
    EXPECT_FALSE(child.ReadLine(&strLine, 300)) << "the other process got in: " << strLine;
    m_pNames->Unlock();
    ASSERT_TRUE(child.Expect("locked"));

    // Now the child holds it, nested; this process waits for its outermost unlock.
    EXPECT_EQ(Ask(child, "lock"), "locked");
    EXPECT_EQ(Ask(child, "unlock"), "unlocked");
    ASSERT_TRUE(child.Send("unlock"));
    ASSERT_TRUE(child.Expect("unlocked"));
    EXPECT_EQ(m_pNames->Lock(), 0u);
    m_pNames->Unlock();

    child.Send("exit");
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(SharedTablesMp, AHolderThatEndsDoesNotBlockTheOthers)
{
    testsupport::Child child;
    ASSERT_TRUE(child.Start("shm_peer"));
    EXPECT_EQ(Ask(child, "lock"), "locked");
    child.Send("exit");  // ends while holding the table's mutex
    ASSERT_EQ(child.Wait(), 0);

    ASSERT_EQ(m_pNames->Lock(), 0u) << "an abandoned mutex must count as acquired";
    EXPECT_TRUE(m_pNames->GetShortDevName(kUsb1, nullptr)) << "nested operation after the take-over";
    m_pNames->Unlock();

    // And it is released normally afterwards: another process can take it.
    testsupport::Child next;
    ASSERT_TRUE(next.Start("shm_peer"));
    EXPECT_EQ(Ask(next, std::string("query ") + kUsb1), "TESSARIN_UKEY0");
    EXPECT_EQ(Ask(next, "lock"), "locked");
    EXPECT_EQ(Ask(next, "unlock"), "unlocked");
    next.Send("exit");
    EXPECT_EQ(next.Wait(), 0);
}

}  // namespace
