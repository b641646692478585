// The token manager's API mutex in one process and the object-change stamps with an
// injected tick source.
#include <gtest/gtest.h>

#include <string>

#include "common/sharedmem/PKCSObjectChangeEventShareMemory.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"

namespace {

// Checks the CTokenMgr singleton together with the shared table in which it keeps one change stamp
// per name. The fixture maps the table, creates the manager and makes this variable the table's
// clock, so a test sets the time by assignment. Stamps are written through the manager and read
// back through the table. A last test outside the fixture drives the library's entry function and
// the caches released on detach.
uint32_t g_nTicks = 1000;
// Reads the variable at each call, so time can move between two stamps of one test.
uint32_t FakeTicks() { return g_nTicks; }

class TokenMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Table()->Init());
        m_pMgr = CTokenMgr::GetInstance();
        ASSERT_NE(m_pMgr, nullptr);
        CPKCSObjectChangeEventShareMemory::SetTickSourceForTests(&FakeTicks);
        g_nTicks = 1000;
    }
    void TearDown() override
    {
        CPKCSObjectChangeEventShareMemory::SetTickSourceForTests(nullptr);
        // SN0 to SN8 are all the names the fixture's tests stamp. They are cleared while the
        // manager still exists, so that no entry takes up room in the next test.
        for (int i = 0; i < 9; ++i)
            m_pMgr->ClearObjectChangeEvent(("SN" + std::to_string(i)).c_str());
        CTokenMgr::DestroyInstance();
        CPKCSObjectChangeEventShareMemory::DestroyInstance();
    }
    static CPKCSObjectChangeEventShareMemory* Table() { return CPKCSObjectChangeEventShareMemory::GetInstance(); }
    static uint32_t Value(const char* szName)
    {
        // A failed read then shows up as this odd value and not as 0, which is a valid stamp after
        // a wrap.
        uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(Table()->GetValue(szName, &v)) << szName;
        return v;
    }

    CTokenMgr* m_pMgr = nullptr;
};

TEST_F(TokenMgrTest, GetInstanceIsOneObjectUntilDestroyed)
{
    EXPECT_EQ(CTokenMgr::GetInstance(), m_pMgr);
    EXPECT_TRUE(m_pMgr->HasApiMutex());
}

TEST_F(TokenMgrTest, LockNestsAndUnlockReleasesOnlyWhatIsHeld)
{
    EXPECT_EQ(m_pMgr->Unlock(), TSR_FAIL);
    EXPECT_EQ(m_pMgr->Lock(0), TSR_OK);
    // The same thread locks again without blocking; each Lock needs its own Unlock, so the third
    // Unlock below fails.
    EXPECT_EQ(m_pMgr->Lock(60000), TSR_OK);
    EXPECT_EQ(m_pMgr->Unlock(), TSR_OK);
    EXPECT_EQ(m_pMgr->Unlock(), TSR_OK);
    EXPECT_EQ(m_pMgr->Unlock(), TSR_FAIL);
}

TEST_F(TokenMgrTest, StampsGivenNowAndWithinOneTick)
{
    m_pMgr->SetObjectChangeEvent("SN0", 5);
    EXPECT_EQ(Value("SN0"), 5u) << "a given stamp is stored as it is";
    m_pMgr->SetObjectChangeEvent("SN0", 0);
    EXPECT_EQ(Value("SN0"), 1000u) << "0 means the tick count";
    m_pMgr->SetObjectChangeEvent("SN0", 0);
    EXPECT_EQ(Value("SN0"), 1001u) << "a second change within the tick still differs";
    // Only the stored value is compared: it is now 1001, so the tick count 1000 already differs
    // and is taken unchanged.
    m_pMgr->SetObjectChangeEvent("SN0", 0);
    EXPECT_EQ(Value("SN0"), 1000u) << "differs from the stored value again";
    // The first stamp stores the largest value; the second finds it equal to the tick count and
    // adds 1, which gives 0.
    g_nTicks = 0xFFFFFFFFu;
    m_pMgr->SetObjectChangeEvent("SN1", 0);
    m_pMgr->SetObjectChangeEvent("SN1", 0);
    EXPECT_EQ(Value("SN1"), 0u) << "wraps like the tick count";
    g_nTicks = 2000;
    m_pMgr->SetObjectChangeEvent("SN1", 0);
    EXPECT_EQ(Value("SN1"), 2000u);
}

TEST_F(TokenMgrTest, NinthNameIsIgnoredAndClearFreesItsEntry)
{
    // Eight names fill the table; SN7 gets 10 + 7 = 17, which the ninth name must not disturb.
    for (int i = 0; i < 8; ++i)
        m_pMgr->SetObjectChangeEvent(("SN" + std::to_string(i)).c_str(), static_cast<u32>(10 + i));
    m_pMgr->SetObjectChangeEvent("SN8", 99);
    EXPECT_FALSE(Table()->Exists("SN8"));
    EXPECT_EQ(Value("SN7"), 17u);
    // The answer 1 means that an entry was removed; its place is what lets SN8 in below.
    EXPECT_EQ(m_pMgr->ClearObjectChangeEvent("SN3"), 1u);
    EXPECT_FALSE(Table()->Exists("SN3"));
    m_pMgr->SetObjectChangeEvent("SN8", 99);
    EXPECT_EQ(Value("SN8"), 99u);
    m_pMgr->SetObjectChangeEvent(nullptr, 1);  // nothing, no crash
}

TEST_F(TokenMgrTest, UnmappedTableAnswersZero)
{
    CPKCSObjectChangeEventShareMemory::DestroyInstance();  // a new one, not mapped
    m_pMgr->SetObjectChangeEvent("SN0", 5);
    EXPECT_EQ(m_pMgr->ClearObjectChangeEvent("SN0"), 0u);
}

}  // namespace

#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"

namespace {

TEST(SafeHelperTest, AttachOpensTheTablesAndDetachReleasesTheCaches)
{
    TSKeyMgrInit();
    // Only the address matters: it serves as the module handle.
    int nModule = 0;
    EXPECT_EQ(SafeHelperDllMain(&nModule, SAFEHELPER_PROCESS_ATTACH, nullptr), 1u);
    EXPECT_EQ(g_hSafeHelperModule, &nModule);
    EXPECT_TRUE(CSlotInfoShareMemory::GetInstance()->IsMapped());
    EXPECT_TRUE(CPKCSObjectChangeEventShareMemory::GetInstance()->IsMapped());
    ICache* pKeys = OpenTokenSessionKeyCache();
    ASSERT_NE(pKeys, nullptr);
    EXPECT_EQ(OpenTokenSessionKeyCache(), pKeys) << "opened once";
    EXPECT_NE(OpenDevInfoCache(), nullptr);
    EXPECT_NE(OpenFormatInfoCache(), nullptr);
    EXPECT_EQ(SafeHelperDllMain(&nModule, 7, nullptr), 1u) << "other reasons do nothing";
    // The cache opened before the unrelated reason code must still be the same object.
    EXPECT_EQ(g_pTokenSessionKeyCache, pKeys);
    EXPECT_EQ(SafeHelperDllMain(&nModule, SAFEHELPER_PROCESS_DETACH, nullptr), 1u);
    EXPECT_EQ(g_pDevInfoCache, nullptr);
    EXPECT_EQ(g_pTokenSessionKeyCache, nullptr);
    EXPECT_EQ(g_pFormatInfoCache, nullptr);
    TSKeyMgrFinal();
    // No fixture runs here, so the test destroys both table singletons itself.
    CSlotInfoShareMemory::DestroyInstance();
    CPKCSObjectChangeEventShareMemory::DestroyInstance();
}

}  // namespace
