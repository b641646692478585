// The application object on the virtual token: directory switching on both transports
// (what the token keeps of verified PINs across a SELECT decides whether the host logs in
// again), the access-rights test, the PIN operations with the token's retry counts and the
// status table, and the user PIN kept enciphered in the object.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "common/settings/Settings.h"
#include "crypto/KeyDerive.h"
#include "it_skobjects_util.h"

using namespace sktest;

namespace {

// The application ID that Tries is given. The tests that use it rely on their application being
// the first one created on a fresh token.
const u16 kApp0 = 0x4F02;

// MakeTwo fills both pointers; they stay null in tests that need just one application and create
// it themselves.
class AppPinTest : public SkObjTest {
protected:
    // Two applications, the first open; the device left on the second's directory.
    void MakeTwo(CSKeyDevice* pDev)
    {
        // The order matters: alpha comes first so that it is the application kApp0 names, and
        // creating beta last leaves the device on beta's directory. Tests therefore switch to
        // alpha explicitly before they log in.
        m_pA = CreateApp(pDev, "alpha");
        m_pB = CreateApp(pDev, "beta");
        ASSERT_NE(m_pA, nullptr);
        ASSERT_NE(m_pB, nullptr);
    }
    CSKeyApplication* m_pA = nullptr;
    CSKeyApplication* m_pB = nullptr;
};

// Follows one application through three switches: already current, returning with a user login,
// and returning with an administrator login. The log is cleared just before each measured switch,
// so the counts cover that switch alone.
TEST_F(AppPinTest, SwitchOnAPcscTokenAsksTheTokenAndLogsTheUserInAgain)
{
    vtoken::CVirtualToken& t = AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    MakeTwo(pDev);
    ASSERT_EQ(m_pA->SwitchToCurrent(0), 0u);
    ASSERT_EQ(Login(m_pA), 0u);
    EXPECT_EQ(m_pA->IsPinCached(), 1u);

    // Already current: one question, nothing selected, nothing verified.
    t.ClearApduLog();
    EXPECT_EQ(m_pA->SwitchToCurrent(0), 0u);
    EXPECT_EQ(t.CountCommands(0xA6), 1u);
    EXPECT_EQ(t.CountCommands(), 1u);

    // The token forgets the verified PIN on a directory SELECT: the host verifies again.
    ASSERT_EQ(m_pB->SwitchToCurrent(0), 0u);
    // This is the precondition for the counts below: the verified state must be gone from the
    // token, or a VERIFY on the way back would prove nothing.
    EXPECT_FALSE(t.GetSecurityState().m_bUserPin);
    t.ClearApduLog();
    EXPECT_EQ(m_pA->SwitchToCurrent(0), 0u);
    EXPECT_EQ(t.CountCommands(0xA6), 1u);
    EXPECT_EQ(t.CountCommands(0xA4), 2u);  // the MF, then the application
    // The test passes no PIN to the switch, so this single VERIFY (0x20) must come from the PIN
    // the object cached at login.
    EXPECT_EQ(t.CountCommands(0x20), 1u);
    EXPECT_TRUE(t.GetSecurityState().m_bUserPin);

    // An administrator login is never verified again.
    ASSERT_EQ(Login(m_pA, SK_PIN_ADMIN), 0u);
    ASSERT_EQ(m_pB->SwitchToCurrent(0), 0u);
    t.ClearApduLog();
    EXPECT_EQ(m_pA->SwitchToCurrent(0), 0u);
    // An administrator login leaves the cached user PIN in place, as WrongPinsCountDownOnTheToken
    // checks, so a PIN is at hand here. No VERIFY shows that the login type decides, not the mere
    // presence of a cached PIN.
    EXPECT_EQ(t.CountCommands(0x20), 0u);
}

// The same walk as on the PC/SC token with the opposite expectations: no 0xA6 question, because
// the host remembers the directory, and no VERIFY, because the token restores the PIN state
// itself.
TEST_F(AppPinTest, SwitchOnAMassStorageTokenUsesTheCacheAndTheTokenKeepsThePin)
{
    std::string strShort;
    // Fills strShort with the name that Connect needs to pick this token.
    vtoken::CVirtualToken& t = AddUdkToken(&strShort);
    CSKeyDevice* pDev = Connect(strShort);
    ASSERT_NE(pDev, nullptr);
    MakeTwo(pDev);
    ASSERT_EQ(m_pA->SwitchToCurrent(0), 0u);
    ASSERT_EQ(Login(m_pA), 0u);

    t.ClearApduLog();
    EXPECT_EQ(m_pA->SwitchToCurrent(0), 0u);
    EXPECT_EQ(t.CountCommands(), 0u) << "the current directory comes from the cache";

    ASSERT_EQ(m_pB->SwitchToCurrent(0), 0u);
    // The flag is down while beta is selected and up again once alpha is back, with no VERIFY in
    // between, so the token remembers the PIN for the application and not just for the session.
    EXPECT_FALSE(t.GetSecurityState().m_bUserPin);
    t.ClearApduLog();
    EXPECT_EQ(m_pA->SwitchToCurrent(0), 0u);
    EXPECT_EQ(t.CountCommands(0xA6), 0u);
    EXPECT_EQ(t.CountCommands(0xA4), 2u);
    EXPECT_EQ(t.CountCommands(0x20), 0u);
    EXPECT_TRUE(t.GetSecurityState().m_bUserPin) << "kept by the token across the SELECT";
    // A reset forgets it.
    t.Reset();
    EXPECT_FALSE(t.GetSecurityState().m_bUserPin);
}

// Two objects for one application each hold their own cached PIN. A change through pOther leaves
// m_pA with the old one, which is sent on the next switch that has to log in again.
TEST_F(AppPinTest, APinChangedThroughAnotherHandleCostsOneTry)
{
    vtoken::CVirtualToken& t = AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    MakeTwo(pDev);
    ASSERT_EQ(m_pA->SwitchToCurrent(0), 0u);
    ASSERT_EQ(Login(m_pA), 0u);
    CSKeyApplication* pOther = OpenApp(pDev, "alpha");
    ASSERT_NE(pOther, nullptr);
    u32 type = SK_PIN_USER, retry = 0;
    ASSERT_EQ(pOther->ChangePIN(&type, kUserPin, "changed-pin", &retry), 0u);
    // Read after the change, so the baseline already includes whatever ChangePIN did to the
    // counter.
    const int nBefore = Tries(t, kApp0, 0);
    // Leaving alpha makes the token forget the login, which forces m_pA to use its stale PIN on
    // the way back.
    ASSERT_EQ(m_pB->SwitchToCurrent(0), 0u);
    EXPECT_NE(m_pA->SwitchToCurrent(0), 0u);
    EXPECT_EQ(Tries(t, kApp0, 0), nBefore - 1);
    // The failed attempt must drop both the login and the cached PIN. If either survived, every
    // later switch could send the wrong PIN again until the token locked it.
    EXPECT_EQ(m_pA->GetLoginType(), SK_LOGIN_NONE);
    EXPECT_EQ(m_pA->IsPinCached(), 0u);
    // The next switches cost nothing more.
    for (int i = 0; i < 3; ++i) {
        // With 6 tries and one lost, 5 remain. A stale PIN still in use would bring that down to 2
        // over these three rounds; instead the switches succeed without a login.
        ASSERT_EQ(m_pB->SwitchToCurrent(0), 0u);
        EXPECT_EQ(m_pA->SwitchToCurrent(0), 0u);
    }
    EXPECT_EQ(Tries(t, kApp0, 0), nBefore - 1);
}

// Forces a status word onto each operation's command and checks the mapped result and retry count.
// The low digit of 0x63Cx is the tries left, so 0x63C2 gives 2, while 0x63C0 and 0x6983 both mean
// locked. For other errors VERIFY reports a device error with 0 tries, but CHANGE passes the word
// through and leaves the count alone.
TEST_F(AppPinTest, StatusTableOfThePinOperations)
{
    enum Op { VERIFY, CHANGE, UNBLOCK };
    struct Case {
        Op op;
        uint16_t sw;  // 0x9000: no fault
        u32 rv;
        u32 retry;  // 0xEE: untouched
    } cases[] = {
        {VERIFY, 0x9000, 0, 6},
        {VERIFY, 0x63C2, TSR_PIN_INCORRECT, 2},
        {VERIFY, 0x63C0, TSR_PIN_LOCKED, 0},
        {VERIFY, 0x6983, TSR_PIN_LOCKED, 0},
        {VERIFY, 0x6988, TSR_DEVICE_ERROR, 0},
        {VERIFY, 0x6A80, TSR_DEVICE_ERROR, 0},
        {CHANGE, 0x9000, 0, 6},
        {CHANGE, 0x63C2, TSR_PIN_INCORRECT, 2},
        {CHANGE, 0x63C0, TSR_PIN_LOCKED, 0},
        {CHANGE, 0x6983, TSR_PIN_LOCKED, 0},
        {CHANGE, 0x6988, CARD_SW(0x6988), 0xEE},
        {CHANGE, 0x6A80, CARD_SW(0x6A80), 0xEE},
        {UNBLOCK, 0x9000, 0, 6},
        {UNBLOCK, 0x63C2, TSR_PIN_INCORRECT, 2},
        {UNBLOCK, 0x63C0, TSR_PIN_LOCKED, 0},
        {UNBLOCK, 0x6983, TSR_PIN_LOCKED, 0},
        {UNBLOCK, 0x6988, TSR_PIN_INCORRECT, 10},  // the administrator PIN's tries
        {UNBLOCK, 0x6A80, CARD_SW(0x6A80), 0xEE},
    };
    vtoken::CVirtualToken& t = AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    CSKeyApplication* pApp = CreateApp(pDev, "pins");
    ASSERT_NE(pApp, nullptr);
    // Taken once the application exists, and reloaded before each case so that used tries and
    // verified PINs do not carry over to the next row.
    const std::vector<uint8_t> vecState = t.SaveState();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " sw " << std::hex << c.sw);
        ASSERT_EQ(t.LoadState(vecState), TSR_OK);
        // Fault rules are cleared separately from the state, or the previous row's rule could
        // still answer this row's command.
        t.ClearFaults();
        const uint8_t byIns = c.op == VERIFY ? 0x20 : c.op == CHANGE ? 0x5E : 0x24;
        if (c.sw != 0x9000)
            t.AddFault(vtoken::SVtFaultRule::ForIns(c.op == VERIFY ? 0x04 : 0x84, byIns, c.sw));
        // 0xEE is no count the token would give here, so finding it afterwards proves the
        // operation did not write to retry.
        u32 type = SK_PIN_USER, retry = 0xEE;
        u32 rv = 0;
        if (c.op == VERIFY)
            rv = pApp->VerifyPIN(&type, kUserPin, &retry);
        else if (c.op == CHANGE)
            rv = pApp->ChangePIN(&type, kUserPin, kUserPin, &retry);
        else
            rv = pApp->UnblockPIN(kAdminPin, kUserPin, &retry);
        EXPECT_EQ(rv, c.rv);
        EXPECT_EQ(retry, c.retry);
        if (c.op == VERIFY) {
            EXPECT_EQ(pApp->GetLoginType(), c.rv == 0 ? 1 : SK_LOGIN_NONE);
        }
        // LoadState restores the token only; the login type lives in the host's object and has to
        // be cleared through it.
        if (c.op == VERIFY && c.rv == 0) {
            // Back to no login for the next case.
            ASSERT_EQ(pApp->ClearSecureState(), 0u);
        }
    }
    u32 type = 2, retry = 0;
    t.ClearApduLog();
    // An unknown PIN type is refused on the host, so no command is sent and no try can be lost.
    EXPECT_EQ(pApp->VerifyPIN(&type, kUserPin, &retry), TSR_PIN_TYPE_INVALID);
    EXPECT_EQ(t.CountCommands(), 0u);
}

// Checks one count from three sides: the value VerifyPIN returns, the token's own counter and
// GetPINInfo. A wrong PIN takes it from 6 to 5, and a correct one restores 6.
TEST_F(AppPinTest, WrongPinsCountDownOnTheToken)
{
    vtoken::CVirtualToken& t = AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    CSKeyApplication* pApp = CreateApp(pDev, "count");
    ASSERT_NE(pApp, nullptr);
    u32 type = SK_PIN_USER, retry = 0;
    EXPECT_EQ(pApp->VerifyPIN(&type, "wrong-pin", &retry), TSR_PIN_INCORRECT);
    EXPECT_EQ(retry, 5u);
    EXPECT_EQ(Tries(t, kApp0, 0), 5);
    u32 maxR = 0, remain = 0, bDefault = 0;
    EXPECT_EQ(pApp->GetPINInfo(&type, &maxR, &remain, &bDefault), 0u);
    EXPECT_EQ(maxR, 6u);
    EXPECT_EQ(remain, 5u);
    EXPECT_EQ(pApp->VerifyPIN(&type, kUserPin, &retry), 0u);
    EXPECT_EQ(retry, 6u);
    // An administrator login keeps the cached user PIN.
    type = SK_PIN_ADMIN;
    EXPECT_EQ(pApp->VerifyPIN(&type, kAdminPin, &retry), 0u);
    EXPECT_EQ(pApp->GetLoginType(), 0);
    EXPECT_EQ(pApp->IsPinCached(), 1u);
}

// Bit 0x10 admits the user and bit 0x01 the administrator; 0xFF admits anyone, even without a
// login, and 0x00 nobody. For 0x31 with an administrator login, 0x31 & 0x01 is nonzero, so access
// is granted although the value as a whole is unusual.
TEST_F(AppPinTest, CheckOperationRightsIsABitTest)
{
    AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    CSKeyApplication* pApp = CreateApp(pDev, "rights");
    ASSERT_NE(pApp, nullptr);
    struct Case {
        int login;
        u32 rights, rv;
    } cases[] = {
        {-1, 0x00, TSR_FILE_RIGHTS},
        {-1, 0xFF, 0},
        {-1, 0x10, TSR_SAR_USER_NOT_LOGGED_IN},
        {1, 0x00, TSR_FILE_RIGHTS},
        {1, 0x10, 0},
        {1, 0x11, 0},
        {1, 0x01, TSR_SAR_USER_NOT_LOGGED_IN},
        {0, 0x01, 0},
        {0, 0x11, 0},
        {0, 0x10, TSR_SAR_USER_NOT_LOGGED_IN},
        {0, 0x31, 0},  // a record another module stored: read bit by bit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.login << " " << std::hex << c.rights);
        if (c.login >= 0) {
            // A new login replaces the one before it: after the user rows, the administrator is
            // refused a record that has just the user bit.
            ASSERT_EQ(Login(pApp, static_cast<u32>(c.login)), 0u);
        } else {
            ASSERT_EQ(pApp->ClearSecureState(), 0u);
        }
        EXPECT_EQ(pApp->CheckOperationRights(c.rights), c.rv);
    }
    pApp->Close();
    // A closed application is reported before the rights are looked at, so even 0xFF no longer
    // passes.
    EXPECT_EQ(pApp->CheckOperationRights(0xFF), TSR_SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(pApp->SwitchToCurrent(0), TSR_SAR_APPLICATION_NOT_EXISTS);
}

// The cached PIN as OpenSSL enciphers it: two-key triple DES in ECB under the transfer key,
// the PIN zero-padded to a multiple of 8.
std::vector<uint8_t> OsslEncPin(const std::string& pin)
{
    // Derives the key from the same settings string as the object is expected to use; a change to
    // the derivation there must be made here as well.
    uint8_t key[16];
    EXPECT_EQ(DeriveKeyFromString(CSettings::KeyString(), 16, 0, 0, KDF_SELECTOR_112, key, 16, 1), 0u);
    // Rounds up to whole DES blocks: 6 characters give (6 + 7) / 8 * 8 = 8 bytes, 9 give 16, and
    // exactly 8 stay 8 with no extra block.
    std::vector<uint8_t> in((pin.size() + 7) / 8 * 8, 0);
    std::memcpy(in.data(), pin.data(), pin.size());
    std::vector<uint8_t> out(in.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr), 1);
    // The input is already padded with zeros. With OpenSSL's own padding on, another block would
    // be appended and the result would not match the object's bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Scans the raw bytes of an object. It sees what is stored inside the object itself, not memory
// its members point to.
bool Contains(const void* p, size_t n, const std::vector<uint8_t>& needle)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::search(b, b + n, needle.begin(), needle.end()) != b + n;
}

TEST_F(AppPinTest, TheCachedPinIsEncipheredAndThePlainPinIsNotKept)
{
    AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    CSKeyApplication* pApp = CreateApp(pDev, "cache");
    ASSERT_NE(pApp, nullptr);
    ASSERT_EQ(Login(pApp), 0u);
    const std::string pin(kUserPin);
    EXPECT_TRUE(Contains(pApp, sizeof(CSKeyApplication), OsslEncPin(pin)));
    EXPECT_FALSE(Contains(pApp, sizeof(CSKeyApplication), std::vector<uint8_t>(pin.begin(), pin.end())));
    char buf[17];
    u32 n = 0;
    // A null buffer asks for the length alone. n is both input and output, so it is set again
    // before each of the calls below.
    EXPECT_EQ(pApp->_GetPIN(nullptr, &n), 0u);
    EXPECT_EQ(n, pin.size());
    n = 5;
    EXPECT_EQ(pApp->_GetPIN(buf, &n), TSR_BUFFER_TOO_SMALL);
    n = sizeof(buf);
    ASSERT_EQ(pApp->_GetPIN(buf, &n), 0u);
    // Built from the returned length, so the check does not depend on a terminating zero.
    EXPECT_EQ(std::string(buf, n), pin);
    // 6 characters give 8 enciphered bytes, 9 give 16.
    for (const char* p : {"123456", "123456789"}) {
        ASSERT_EQ(pApp->_SetPIN(p, static_cast<u32>(std::strlen(p))), 0u);
        EXPECT_TRUE(Contains(pApp, sizeof(CSKeyApplication), OsslEncPin(p))) << p;
    }
    // The lower limit: 5 characters are refused where 6 were accepted above.
    EXPECT_EQ(pApp->_SetPIN("12345", 5), TSR_INVALID_PARAM);
    // Closing drops the enciphered PIN too.
    const std::vector<uint8_t> enc = OsslEncPin("123456789");
    pApp->Close();
    EXPECT_FALSE(Contains(pApp, sizeof(CSKeyApplication), enc));
}

}  // namespace

namespace {

// Covers a PIN that the token accepts but _SetPIN refuses. VerifyPIN then returns the caching
// error, and the object must not claim a cached PIN that a later switch would try to use.
TEST_F(AppPinTest, APinThatCannotBeCachedIsNotMarkedCached)
{
    AddToken();
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    // The token takes a 5-character PIN (the length rule is the exported functions'); the
    // object cannot keep it.
    u32 a = 10, u = 6, rights = 0xFF;
    CSKeyApplication* pApp = nullptr;
    ASSERT_EQ(pDev->SetAppIDInShareMemory(FID_MASTER_FILE), 0u);
    // Called directly because this application needs its own 5-character user PIN; the object is
    // then handed to Register by the test.
    ASSERT_EQ(pDev->CreateApplication("short", kAdminPin, &a, "12345", &u, &rights, &pApp), 0u);
    Register(pApp);
    ASSERT_EQ(pDev->SetAppIDInShareMemory(pApp->GetAppID()), 0u);
    u32 type = SK_PIN_USER, retry = 0;
    EXPECT_EQ(pApp->VerifyPIN(&type, "12345", &retry), TSR_INVALID_PARAM);
    EXPECT_EQ(pApp->IsPinCached(), 0u);
    char buf[16];
    u32 n = sizeof(buf);
    EXPECT_NE(pApp->_GetPIN(buf, &n), 0u);
}

}  // namespace
