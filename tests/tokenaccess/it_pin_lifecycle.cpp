// The life of an application's PINs on the virtual token, one step after the other: wrong
// user PINs down to the block, the blocked PIN refused by all three PIN commands, wrong
// administrator PINs while unblocking (both answers a token may give), the unblock, the
// change and its flag, and the login flag in the PIN cache set by a verification and
// cleared by every attempt, by the reset of the security state and by a directory SELECT.
// Try counters and security state are read through the token's inspection interface.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_device_ccid_util.h"

#include "cspp11/TSCache/ICache.h"

using namespace devtest;
using vtoken::CVtPcscDouble;

namespace {

const u16 kApp = 0x4F02;
// The calls below pass 16 as the length of this text, its number of digits, so the two must change
// together.
const char* const kSerial = "5453565400000001";  // the virtual token's serial number

// Each test starts with an application whose two PINs have three tries each and with no cache
// record for the token. The tests compare the device's answers, the flag in the PIN cache and the
// token's own state.
class PinLifecycleTest : public CcidTest {
public:
    void SetUp() override
    {
        CcidTest::SetUp();
        m_pToken = &AddFormattedToken(CVtPcscDouble::MakerReaderName(0));
        m_pDev = Create(CVtPcscDouble::MakerReaderName(0));
        ASSERT_NE(m_pDev, nullptr);
        u16 wMF = FID_MASTER_FILE;
        ASSERT_EQ(m_pDev->SelectFile(&wMF), TSR_OK);
        u16 wApp = kApp;
        u32 nSize = 0x2000;
        ASSERT_EQ(m_pDev->CreateApp(&wApp, &nSize, nullptr, nullptr, "admin-pin", 3, "user-pin", 3), TSR_OK);
        // CachedLogin and the tests use g_pPinCache without a null check, so a missing cache has
        // to stop here; after a fatal failure in SetUp GoogleTest skips the test body.
        ASSERT_NE(g_pPinCache, nullptr);
        ClearLogin();
    }
    void TearDown() override
    {
        ClearLogin();
        CcidTest::TearDown();
    }

    // TearDown also runs after a SetUp that failed early, hence the null check. The answer of
    // RemoveInfo is ignored because having no record is just as good.
    void ClearLogin()
    {
        if (g_pPinCache != nullptr) {
            u32 n = 16;
            g_pPinCache->RemoveInfo(kSerial, &n);
        }
    }
    // -1 without a record for the token, else its login flag.
    int CachedLogin()
    {
        u32 n = 16, nItem = PIN_CACHE_ITEM_LOGIN;
        // Filled with a value no step expects: a GetInfo that answered TSR_OK without writing
        // would come out as 238 and fail the comparison.
        u8 b = 0xEE;
        return g_pPinCache->GetInfo(kSerial, &n, &b, &nItem) == TSR_OK ? b : -1;
    }
    int Tries(u8 byId)
    {
        vtoken::SVtKeyRecord r;
        if (!m_pToken->InspectKey({FID_MASTER_FILE, kApp}, vtoken::VT_KEY_PIN, byId, &r))
            return -1;
        return r.RemainingTries();
    }
    bool Changed(u8 byId)
    {
        vtoken::SVtKeyRecord r;
        return m_pToken->InspectKey({FID_MASTER_FILE, kApp}, vtoken::VT_KEY_PIN, byId, &r) && r.m_bChanged;
    }
    // 1 names the user PIN and 0 the administrator PIN. The table also passes 2 once, and that
    // attempt counts against the user PIN (2 tries become 1).
    TSRV Verify(const char* pin, u32 nType) { return m_pDev->VerifyPIN(pin, &nType); }
    TSRV Change(const char* oldPin, const char* newPin, u32 nType) { return m_pDev->ChangePIN(oldPin, newPin, &nType); }

    vtoken::CVirtualToken* m_pToken = nullptr;
    IDevice* m_pDev = nullptr;
};

const int kAny = -2;

struct Step {
    const char* szName;
    std::function<TSRV(PinLifecycleTest*)> action;
    TSRV rv;
    int nLogin;      // the PIN cache's flag afterwards: -1 no record, kAny not checked
    int nUserTries;  // remaining tries on the token, kAny not checked
    int nAdminTries;
};

// The rows depend on their order, each starting from the state the one before left. The user PIN
// goes 3, 2, 1, 0 and stays blocked while two wrong administrator PINs take that counter from 3 to
// 1; the right one then sets both back to 3.
TEST_F(PinLifecycleTest, OneApplicationFromFirstLoginToBlockedAdministrator)
{
    typedef PinLifecycleTest T;
    // An answer such as 0xC00063C2 is the token's status word 63C2 under 0xC0000000, and its last
    // digit is the number of tries left: 2 after the first wrong PIN, 0 after the third. The next
    // attempt gets TSR_PIN_LOCKED, even with the right PIN.
    const Step steps[] = {
        {"user PIN verified", [](T* t) { return t->Verify("user-pin", 1); }, TSR_OK, 1, 3, 3},
        {"GetLoginState sees it", [](T* t) { return t->m_pDev->GetLoginState() == 1 ? TSR_OK : TSR_FAIL; }, TSR_OK, 1,
         kAny, kAny},
        {"wrong user PIN", [](T* t) { return t->Verify("wrong-pin", 1); }, 0xC00063C2u, -1, 2, 3},
        {"wrong again", [](T* t) { return t->Verify("wrong-pin", 2); }, 0xC00063C1u, -1, 1, 3},
        {"the last try", [](T* t) { return t->Verify("wrong-pin", 1); }, 0xC00063C0u, -1, 0, 3},
        {"blocked: the right PIN", [](T* t) { return t->Verify("user-pin", 1); }, TSR_PIN_LOCKED, -1, 0, 3},
        {"blocked: change", [](T* t) { return t->Change("user-pin", "user-new", 1); }, TSR_PIN_LOCKED, -1, 0, 3},
        {"unblock, wrong administrator PIN (6988)", [](T* t) { return t->m_pDev->UnlockPIN("admin-bad", "user-new"); },
         0xC0006988u, -1, 0, 2},
        {"unblock, wrong administrator PIN (63Cx)",
         [](T* t) {
             // Reading the options first keeps the others as they are. The same wrong PIN now
             // answers with the count, 63C1, where the row before got 6988 and only the counter
             // showed the lost try.
             vtoken::SVtOptions o = t->m_pToken->GetOptions();
             o.m_bUnblockAnswers63Cx = true;
             t->m_pToken->SetOptions(o);
             return t->m_pDev->UnlockPIN("admin-bad", "user-new");
         },
         0xC00063C1u, -1, 0, 1},
        {"unblock", [](T* t) { return t->m_pDev->UnlockPIN("admin-pin", "user-new"); }, TSR_OK, -1, 3, 3},
        {"old user PIN gone", [](T* t) { return t->Verify("user-pin", 1); }, 0xC00063C2u, -1, 2, 3},
        {"new user PIN", [](T* t) { return t->Verify("user-new", 1); }, TSR_OK, 1, 3, 3},
        {"change the user PIN", [](T* t) { return t->Change("user-new", "user-third", 1); }, TSR_OK, 1, 3, 3},
        {"changed flag",
         [](T* t) {
             PinInfo info = {0, 0, 0};
             u32 nType = 1;
             TSRV rv = t->m_pDev->GetPINInfo(&info, &nType);
             return rv == TSR_OK && info.ulChanged == 1 && info.byMaxTries == 3 && info.byRemainingTries == 3
                        ? TSR_OK
                        : TSR_FAIL;
         },
         TSR_OK, 1, 3, 3},
        {"changed PIN verified", [](T* t) { return t->Verify("user-third", 1); }, TSR_OK, 1, 3, 3},
        {"reset of the security state", [](T* t) { return t->m_pDev->ClearSecueState(); }, TSR_OK, -1, 3, 3},
        {"logged in again", [](T* t) { return t->Verify("user-third", 1); }, TSR_OK, 1, 3, 3},
        {"SELECT of a directory answering its FCI",
         [](T* t) {
             // The application itself is selected again, and the login is gone from the cache
             // although the token's counters stay at 3.
             u16 wApp = kApp;
             return t->m_pDev->SelectFile(&wApp);
         },
         TSR_OK, -1, 3, 3},
        {"logged in once more", [](T* t) { return t->Verify("user-third", 1); }, TSR_OK, 1, 3, 3},
        {"SELECT of a file answering no FCI",
         [](T* t) {
             // The counterpart to the directory SELECT: here the flag must survive, so dropping it
             // on every SelectFile would fail this row.
             u16 wFid = FID_CONTAINERINFO;
             return t->m_pDev->SelectFile(&wFid);
         },
         TSR_OK, 1, 3, 3},
        {"administrator PIN leaves the login alone", [](T* t) { return t->Verify("admin-pin", 0); }, TSR_OK, 1, 3, 3},
        {"administrator PIN changed", [](T* t) { return t->Change("admin-pin", "admin-new", 0); }, TSR_OK, 1, 3, 3},
        {"wrong administrator PIN", [](T* t) { return t->Verify("admin-pin", 0); }, 0xC00063C2u, 1, 3, 2},
        {"wrong", [](T* t) { return t->Verify("admin-pin", 0); }, 0xC00063C1u, 1, 3, 1},
        {"wrong, last", [](T* t) { return t->Verify("admin-pin", 0); }, 0xC00063C0u, 1, 3, 0},
        {"administrator blocked: verify", [](T* t) { return t->Verify("admin-new", 0); }, TSR_PIN_LOCKED, 1, 3, 0},
        {"administrator blocked: change", [](T* t) { return t->Change("admin-new", "admin-4th", 0); }, TSR_PIN_LOCKED,
         1, 3, 0},
        {"administrator blocked: unblock", [](T* t) { return t->m_pDev->UnlockPIN("admin-new", "user-4th"); },
         TSR_PIN_LOCKED, 1, 3, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.szName);
        // The action runs first, as the checks below read the state it left. The loop goes on
        // after a failure, so later rows may fail only as a consequence.
        EXPECT_EQ(s.action(this), s.rv);
        if (s.nLogin != kAny) {
            EXPECT_EQ(CachedLogin(), s.nLogin);
        }
        if (s.nUserTries != kAny) {
            EXPECT_EQ(Tries(vtoken::VT_PIN_ID_USER), s.nUserTries);
        }
        if (s.nAdminTries != kAny) {
            EXPECT_EQ(Tries(vtoken::VT_PIN_ID_ADMIN), s.nAdminTries);
        }
    }
    EXPECT_TRUE(Changed(vtoken::VT_PIN_ID_USER));
    EXPECT_TRUE(Changed(vtoken::VT_PIN_ID_ADMIN));
}

TEST_F(PinLifecycleTest, VerificationOpensTheTokensSecurityStateAndTheResetClosesIt)
{
    EXPECT_FALSE(m_pToken->GetSecurityState().m_bUserPin);
    ASSERT_EQ(Verify("user-pin", 1), TSR_OK);
    EXPECT_TRUE(m_pToken->GetSecurityState().m_bUserPin);
    EXPECT_FALSE(m_pToken->GetSecurityState().m_bAdminPin);
    ASSERT_EQ(Verify("admin-pin", 0), TSR_OK);
    EXPECT_TRUE(m_pToken->GetSecurityState().m_bAdminPin);
    ASSERT_EQ(m_pDev->ClearSecueState(), TSR_OK);
    EXPECT_FALSE(m_pToken->GetSecurityState().m_bUserPin);
    EXPECT_FALSE(m_pToken->GetSecurityState().m_bAdminPin);

    // A refused reset still forgets the login.
    ASSERT_EQ(Verify("user-pin", 1), TSR_OK);
    EXPECT_EQ(CachedLogin(), 1);
    m_pToken->AddFault(vtoken::SVtFaultRule::ForIns(0x80, 0xC2, 0x6985));
    EXPECT_EQ(m_pDev->ClearSecueState(), 0xC0006985u);
    // No record at all, not a flag of 0: the login is dropped even though the command failed.
    EXPECT_EQ(CachedLogin(), -1);
    EXPECT_EQ(m_pDev->GetLoginState(), 0u);

    // The commands' secret data stay out of the token's APDU log (it keeps headers).
    for (const vtoken::SVtApduLogEntry& e : m_pToken->GetApduLog())
        if (e.m_vecCommand.size() >= 2 && (e.m_vecCommand[1] == 0x20 || e.m_vecCommand[1] == 0xD4)) {
            // Five bytes are the four header bytes and the length byte, so nothing of a PIN can be
            // in the entry.
            EXPECT_LE(e.m_vecCommand.size(), 5u);
        }
}

// Writes the cache directly, past any verification, to see how GetLoginState reads it: 1 counts,
// while 0, 2 and 0xFF are taken as not logged in.
TEST_F(PinLifecycleTest, LoginStateIsOnlyTheValueAVerificationWrites)
{
    u32 n = 16, nItem = PIN_CACHE_ITEM_LOGIN;
    for (u8 b : {0x00, 0x02, 0xFF}) {
        ASSERT_EQ(g_pPinCache->SetInfo(kSerial, &n, &b, &nItem), TSR_OK);
        EXPECT_EQ(m_pDev->GetLoginState(), 0u) << int(b);
    }
    // Same key and item as in the loop, so this success shows that the zeros above came from the
    // values and not from a record GetLoginState failed to find.
    u8 b = 1;
    ASSERT_EQ(g_pPinCache->SetInfo(kSerial, &n, &b, &nItem), TSR_OK);
    EXPECT_EQ(m_pDev->GetLoginState(), 1u);
    // A token whose serial number cannot be read is not logged in.
    m_pToken->AddFault(vtoken::SVtFaultRule::ForHeader(0x80, 0x32, 0x00, 0x00, 0x6F00));
    // The cache still holds 1, so the 0 comes from the failed read of the serial number, the key
    // under which the record is looked up.
    EXPECT_EQ(m_pDev->GetLoginState(), 0u);
}

}  // namespace
