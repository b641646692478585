// A PIN cache object of the user's name that is not private to the user (another user
// made it, or anyone may open it) is refused on POSIX: the device layer then works
// without the PIN cache. PINs are verified on the virtual token as ever, only no login
// flag is kept, and the object found is left as it is. Once it is gone, the next device
// opens a PIN cache again.
#ifndef _WIN32

#include "test_device_ccid_util.h"

#include <unistd.h>

#include "cspp11/TSCache/ICache.h"
#include "platform/PlatShm.h"
#include "support/ShmObjectFile.h"

using namespace devtest;
using vtoken::CVtPcscDouble;

namespace {

const u16 kApp = 0x4F03;

struct RefusedCase {
    const char* szName;
    unsigned nMode;
    bool bOtherOwner;  // owned by uid 65534, as a process of "nobody" leaves it
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.szName; }

class PinCacheRefusedTest : public CcidTest, public ::testing::WithParamInterface<RefusedCase> {
public:
    void SetUp() override
    {
        if (GetParam().bOtherOwner && geteuid() != 0)
            GTEST_SKIP() << "needs root to give an object to another user";
        m_strObject = plat::UserMappingName(CACHE_NAME_PIN);
        plat::UnlinkNamedObjects(m_strObject);
        const int nOwner = GetParam().bOtherOwner ? 65534 : -1;
        m_pObject.reset(
            new testsupport::CShmObjectFile(m_strObject, CACHE_MAPPING_SIZE, GetParam().nMode, nOwner, nOwner, 0xA5));
        ASSERT_TRUE(m_pObject->Ok());

        CcidTest::SetUp();
        m_pToken = &AddFormattedToken(CVtPcscDouble::MakerReaderName(0));
        m_pDev = Create(CVtPcscDouble::MakerReaderName(0));
        ASSERT_NE(m_pDev, nullptr);
        u16 wMF = FID_MASTER_FILE;
        ASSERT_EQ(m_pDev->SelectFile(&wMF), TSR_OK);
        u16 wApp = kApp;
        u32 nSize = 0x2000;
        ASSERT_EQ(m_pDev->CreateApp(&wApp, &nSize, nullptr, nullptr, "admin-pin", 3, "user-pin", 3), TSR_OK);
    }
    void TearDown() override
    {
        if (m_pObject)
            m_pObject->Unlink();
        CcidTest::TearDown();
        plat::UnlinkNamedObjects(m_strObject);
    }
    TSRV Verify(const char* pin) const
    {
        u32 nType = 1;
        return m_pDev->VerifyPIN(pin, &nType);
    }
    int UserTries() const
    {
        vtoken::SVtKeyRecord r;
        if (!m_pToken->InspectKey({FID_MASTER_FILE, kApp}, vtoken::VT_KEY_PIN, vtoken::VT_PIN_ID_USER, &r))
            return -1;
        return r.RemainingTries();
    }

    std::string m_strObject;
    std::unique_ptr<testsupport::CShmObjectFile> m_pObject;
    vtoken::CVirtualToken* m_pToken = nullptr;
    IDevice* m_pDev = nullptr;
};

TEST_P(PinCacheRefusedTest, PinsAreVerifiedWithoutACache)
{
    EXPECT_EQ(g_pPinCache, nullptr);

    EXPECT_EQ(Verify("user-pin"), TSR_OK);
    EXPECT_TRUE(m_pToken->GetSecurityState().m_bUserPin);
    EXPECT_EQ(m_pDev->GetLoginState(), 0u) << "no login flag without the cache";
    EXPECT_EQ(Verify("wrong-pin"), 0xC00063C2u);
    EXPECT_EQ(UserTries(), 2);
    EXPECT_EQ(Verify("user-pin"), TSR_OK);
    EXPECT_EQ(UserTries(), 3);
    EXPECT_EQ(m_pDev->ClearSecueState(), TSR_OK);
    EXPECT_FALSE(m_pToken->GetSecurityState().m_bUserPin);
    u16 wApp = kApp;
    EXPECT_EQ(m_pDev->SelectFile(&wApp), TSR_OK);  // answers its control information
    EXPECT_EQ(g_pPinCache, nullptr);

    // The object found is nobody's business here: left as it was.
    EXPECT_EQ(m_pObject->FirstByte(), 0xA5);
    EXPECT_EQ(m_pObject->Mode(), static_cast<int>(GetParam().nMode));

    // Gone, the next device open makes a private cache and the flag is kept again.
    m_pObject->Unlink();
    m_pObject.reset();
    IDevice* pNext = Create(CVtPcscDouble::MakerReaderName(0));
    ASSERT_NE(pNext, nullptr);
    ASSERT_NE(g_pPinCache, nullptr);
    EXPECT_EQ(testsupport::CShmObjectFile(m_strObject).Mode(), 0600);
    EXPECT_EQ(Verify("user-pin"), TSR_OK);
    EXPECT_EQ(m_pDev->GetLoginState(), 1u);
    EXPECT_EQ(pNext->GetLoginState(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Objects, PinCacheRefusedTest,
                         ::testing::Values(RefusedCase{"AnotherUsers", 0600, true},
                                           RefusedCase{"Mode0666", 0666, false}, RefusedCase{"Mode0640", 0640, false}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.szName; });

}  // namespace

#endif  // !_WIN32
