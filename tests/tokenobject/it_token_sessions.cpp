// Slots, tokens, sessions and login over the virtual token behind the smart-card service
// double, the token formatted by FormatKey with an application made by the SKF layer.
#include "TokenObjFixture.h"
#include "common/settings/Settings.h"

namespace tokobj {
namespace {

const u32 kRO = CKF_SERIAL_SESSION;
const u32 kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;

TEST_F(TokenObjTest, SlotListOverSeveralReadersFollowsTheTokens)
{
    AddToken(vtoken::CVtPcscDouble::MakerReaderName(0));
    AddToken(vtoken::CVtPcscDouble::MakerReaderName(1), true, 4);  // SKF only: not listed
    AddToken(vtoken::CVtPcscDouble::MakerReaderName(2));
    EXPECT_EQ(Slots(), (std::vector<u32>{1, 2}));
    EXPECT_EQ(Slots(TOKEN_SLOTS_CSP), (std::vector<u32>{1, 2}));

    u32 bPresent = 0, n = 11;
    u32 ids[12];
    EXPECT_EQ(m_pMgr->GetSlotList(1, &bPresent, ids, &n), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 12u);
    bPresent = 1;
    n = 1;
    EXPECT_EQ(m_pMgr->GetSlotList(1, &bPresent, ids, &n), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);

    u32 state = 0;
    for (u32 id : {0u, 1u, 2u, 3u, 13u}) {
        EXPECT_EQ(m_pMgr->GetSlotState(&id, &state), TSR_OK);
        EXPECT_EQ(state, id == 1 || id == 2 ? TOKEN_SLOT_PRESENT : TOKEN_SLOT_ABSENT) << id;
    }

    // Descriptions and device names of the used slots.
    char names[2][TOKEN_NAME_ENTRY_LEN];
    u32 kind = TOKEN_NAME_KIND_DEVNAME;
    n = 2;
    ASSERT_EQ(m_pMgr->GetTokenNameList(&kind, 1, nullptr, &names[0][0], &n), TSR_OK);
    ASSERT_EQ(n, 2u);
    IToken* pByName = nullptr;
    u32 type = TOKEN_ID_DEVNAME;
    ASSERT_EQ(m_pMgr->GetToken(names[1], &type, &pByName), TSR_OK);
    kind = 5;
    EXPECT_EQ(m_pMgr->GetTokenNameList(&kind, 1, nullptr, &names[0][0], &n), TSR_INVALID_PARAM);

    IToken* p2 = Token(2);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2, pByName) << "one token per slot";
    EXPECT_EQ(m_pMgr->ReleaseToken(pByName), TSR_OK);

    // The third token leaves: its slot and token go; the token stays usable to its holder.
    ASSERT_TRUE(m_pcsc.RemoveCard(vtoken::CVtPcscDouble::MakerReaderName(2)));
    EXPECT_EQ(Slots(), (std::vector<u32>{1}));
    EXPECT_EQ(m_pMgr->CheckToken(p2), TSR_INVALID_HANDLE);
    EXPECT_EQ(p2->IsRemoved(), 1u);
    ISession* pS = nullptr;
    EXPECT_EQ(p2->OpenSession(kRO, nullptr, nullptr, &pS), TSR_DEVICE_REMOVED);
    EXPECT_EQ(m_pMgr->ReleaseToken(p2), TSR_INVALID_HANDLE);
    Token(2, TSR_FAIL);

    // Back in: the slot is filled again with a new token.
    ASSERT_TRUE(m_pcsc.InsertCard(vtoken::CVtPcscDouble::MakerReaderName(2), m_vecTokens[2].get()));
    EXPECT_EQ(Slots(), (std::vector<u32>{1, 2}));
    IToken* pNew = Token(2);
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(pNew->IsRemoved(), 0u);
    EXPECT_EQ(m_pMgr->ReleaseToken(pNew), TSR_OK);
}

// A transport whose listing fails tells nothing about its tokens: the others' tokens keep
// their slots, a recorded token of the failed transport keeps its slot, and a token of a
// transport that was asked still leaves with its card.
TEST_F(TokenObjTest, AFailingSdListingRemovesNoOtherTransportsTokens)
{
    const std::string strReader0 = vtoken::CVtPcscDouble::MakerReaderName(0);
    const std::string strReader1 = vtoken::CVtPcscDouble::MakerReaderName(1);
    AddToken(strReader0);
    AddToken(strReader1);
    vtoken::CVtDrivesDouble drives;
    drives.FailList(true);
    plat::SetDrivesForTests(&drives);
    struct SDrivesBack {
        ~SDrivesBack() { plat::SetDrivesForTests(nullptr); }
    } back;
    EXPECT_EQ(Slots(), (std::vector<u32>{1, 2}));
    IToken* p1 = Token(1);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(Slots(), (std::vector<u32>{1, 2}));
    EXPECT_EQ(m_pMgr->CheckToken(p1), TSR_OK);
    EXPECT_EQ(p1->IsRemoved(), 0u);

    // A recorded SD token (slot 3) while its listing fails: kept, and a new reader's token
    // is still added.
    CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
    pSlots->AddSlot("E:");
    EXPECT_EQ(Slots(), (std::vector<u32>{1, 2, 3}));
    const std::string strReader2 = vtoken::CVtPcscDouble::MakerReaderName(2);
    AddToken(strReader2);
    EXPECT_EQ(Slots(), (std::vector<u32>{1, 2, 3, 4}));

    // A reader's token that leaves while the SD listing fails loses its slot.
    ASSERT_TRUE(m_pcsc.RemoveCard(strReader1));
    EXPECT_EQ(Slots(), (std::vector<u32>{1, 3, 4}));
    EXPECT_EQ(m_pMgr->CheckToken(p1), TSR_OK);

    // Once the drives are listed again, the SD token that is not there goes.
    drives.FailList(false);
    EXPECT_EQ(Slots(), (std::vector<u32>{1, 4}));
    EXPECT_EQ(m_pMgr->ReleaseToken(p1), TSR_OK);
}

TEST_F(TokenObjTest, NotFormattedTokenIsNotListed)
{
    vtoken::CVirtualToken& t = AddToken();
    (void)t;
    vtoken::SVtFormatParams p;
    p.m_byFormatted = 0;
    p.m_byFormatted2 = 1;
    m_vecTokens.emplace_back(new vtoken::CVirtualToken());
    // Formatting itself always writes a usable record: the commands are sent by hand.
    ASSERT_EQ(vtoken::VtFormatToken(*m_vecTokens.back(), p), TSR_OK);
    vtoken::SVtDeviceAttributes attr = m_vecTokens.back()->GetAttributes();
    attr.m_vecSerial.back() = 0x77;
    ASSERT_TRUE(m_vecTokens.back()->SetAttributes(attr));
    ASSERT_TRUE(m_pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(1), m_vecTokens.back().get()));
    m_vecSerials.push_back(Serial(*m_vecTokens.back()));
    EXPECT_EQ(Slots(), (std::vector<u32>{1}));
    u32 b11 = 0, bCsp = 0;
    EXPECT_EQ(m_pMgr->CheckDeviceSupportPKCS11AndCSP(vtoken::CVtPcscDouble::MakerReaderName(1).c_str(), &b11, &bCsp),
              TSR_NOT_FORMATTED);
}

TEST_F(TokenObjTest, TokenInfoAndTheSameTokenTwice)
{
    vtoken::CVirtualToken& t = AddToken();
    ASSERT_EQ(Slots(), (std::vector<u32>{1}));
    IToken* p = Token(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->IsTokenInitialized(), 1u);
    EXPECT_EQ(p->GetAppFlag(), 7u);
    EXPECT_EQ(static_cast<CToken*>(p)->GetAppDirId(), kApp);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(p->GetTokenInfo(&ti), TSR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.manufacturerID), 32), "Tessarin" + std::string(24, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.serialNumber), 16), Serial(t)) << "16 characters as text";
    EXPECT_EQ(ti.flags, 0x40Du);
    EXPECT_EQ(ti.ulMaxPinLen, 16u);
    EXPECT_EQ(ti.ulMinPinLen, 6u);
    EXPECT_EQ(ti.ulFreePrivateMemory, static_cast<u32>(Tries(t, kUserPinId)));
    EXPECT_EQ(ti.ulTotalPublicMemory, 0x4444u);

    IToken* p2 = Token(1);
    EXPECT_EQ(p2, p);
    EXPECT_EQ(m_pMgr->CheckToken(p), TSR_OK);
    EXPECT_EQ(m_pMgr->ReleaseToken(p2), TSR_OK);
    EXPECT_EQ(m_pMgr->ReleaseToken(p), TSR_OK);
    // The map keeps its own reference: the token is still there for the next caller.
    EXPECT_EQ(m_pMgr->TokenCount(), 1u);
    EXPECT_EQ(m_pMgr->CloseToken(1), TSR_OK);
    EXPECT_EQ(m_pMgr->CloseToken(1), TSR_INVALID_HANDLE);
    EXPECT_EQ(m_pMgr->TokenCount(), 0u);
}

// The login state table: read-only and read-write sessions against each step.
TEST_F(TokenObjTest, LoginAndSessionStates)
{
    vtoken::CVirtualToken& t = AddToken();
    ASSERT_EQ(Slots(), (std::vector<u32>{1}));
    IToken* p = Token(1);
    ASSERT_NE(p, nullptr);
    ISession* pRO = nullptr;
    ISession* pRW = nullptr;
    EXPECT_EQ(p->OpenSession(CKF_RW_SESSION, nullptr, nullptr, &pRO), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    ASSERT_EQ(p->OpenSession(kRO, nullptr, nullptr, &pRO), CKR_OK);
    ASSERT_EQ(p->OpenSession(kRW, nullptr, nullptr, &pRW), CKR_OK);
    EXPECT_EQ(State(pRO), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(State(pRW), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(pRO->GetSlotID(), 1u);
    EXPECT_EQ(m_pMgr->GetSession(pRO->GetHandle()), pRO);

    // Nobody logged in.
    EXPECT_EQ(pRW->Logout(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(pRW->InitPIN(Pin("newpin-1"), 8), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(pRO->SetPIN(Pin(kUserPin), Len(kUserPin), Pin("newpin-1"), 8), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(pRO->Login(CKU_USER, Pin("12345"), 5), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(pRO->Login(7, Pin(kUserPin), Len(kUserPin)), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(pRO->Login(CKU_SO, Pin(kAdminPin), Len(kAdminPin)), CKR_SESSION_READ_ONLY_EXISTS);

    // A card answer the login does not list is a general error.
    t.AddFault(vtoken::SVtFaultRule::ForIns(0x04, 0x20, 0x6985));
    EXPECT_EQ(pRO->Login(CKU_USER, Pin(kUserPin), Len(kUserPin)), CKR_GENERAL_ERROR);
    t.ClearFaults();
    EXPECT_EQ(State(pRO), CKS_RO_PUBLIC_SESSION);

    // Wrong user PINs down to the token's 63C2, then the right one.
    const int nStart = Tries(t, kUserPinId);
    ASSERT_EQ(nStart, static_cast<int>(kUserRetries));
    for (int left = nStart - 1; left >= 2; --left) {
        EXPECT_EQ(pRO->Login(CKU_USER, Pin("wrong-pin"), 9), CKR_PIN_INCORRECT);
        EXPECT_EQ(Tries(t, kUserPinId), left);
    }
    EXPECT_EQ(State(pRO), CKS_RO_PUBLIC_SESSION);
    ASSERT_EQ(pRO->Login(CKU_USER, Pin(kUserPin), Len(kUserPin)), CKR_OK);
    EXPECT_EQ(Tries(t, kUserPinId), nStart);
    EXPECT_TRUE(t.GetSecurityState().m_bUserPin);
    EXPECT_EQ(State(pRO), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(State(pRW), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(pRW->Login(CKU_USER, Pin(kUserPin), Len(kUserPin)), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(pRW->Login(CKU_SO, Pin(kAdminPin), Len(kAdminPin)), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(static_cast<CToken*>(p)->IsUserPinCached(), 1u);
    u32 nPin = 0;
    EXPECT_EQ(static_cast<CToken*>(p)->_GetPIN(nullptr, &nPin), TSR_OK);
    EXPECT_EQ(nPin, Len(kUserPin));
    char buf[16];
    u32 nShort = nPin - 1;
    EXPECT_EQ(static_cast<CToken*>(p)->_GetPIN(buf, &nShort), TSR_BUFFER_TOO_SMALL);

    // A session opened now starts logged in.
    ISession* pLate = nullptr;
    ASSERT_EQ(p->OpenSession(kRO, nullptr, nullptr, &pLate), CKR_OK);
    EXPECT_EQ(State(pLate), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(p->CloseSession(pLate), TSR_OK);

    // The user changes the PIN through the read-write session and logs out.
    ASSERT_EQ(pRW->SetPIN(Pin(kUserPin), Len(kUserPin), Pin("user-changed"), 12), CKR_OK);
    EXPECT_EQ(pRO->Logout(), CKR_OK);
    EXPECT_EQ(State(pRO), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(State(pRW), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(static_cast<CToken*>(p)->IsUserPinCached(), 0u) << "logout wipes the cached PIN";

    // The SO: refused while a read-only session is open; a failed try costs one.
    EXPECT_EQ(p->CloseSession(pRO), TSR_OK);
    const int nSo = Tries(t, kAdminPinId);
    EXPECT_EQ(pRW->Login(CKU_SO, Pin("wrong-admin"), 11), CKR_PIN_INCORRECT);
    EXPECT_EQ(Tries(t, kAdminPinId), nSo - 1);
    EXPECT_EQ(State(pRW), CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(pRW->Login(CKU_SO, Pin(kAdminPin), Len(kAdminPin)), CKR_OK);
    EXPECT_EQ(State(pRW), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(p->OpenSession(kRO, nullptr, nullptr, &pRO), CKR_SESSION_READ_WRITE_SO_EXISTS);
    // The SO resets the user PIN with the PIN the session saved.
    EXPECT_EQ(pRW->InitPIN(Pin("12345"), 5), CKR_PIN_LEN_RANGE);
    ASSERT_EQ(pRW->InitPIN(Pin("user-reset-1"), 12), CKR_OK);
    ASSERT_EQ(pRW->SetPIN(Pin(kAdminPin), Len(kAdminPin), Pin("admin-5678"), 10), CKR_OK);
    EXPECT_EQ(pRW->Logout(), CKR_OK);
    EXPECT_EQ(static_cast<CSession*>(pRW)->SavedPin().nPinLen, 0u);
    EXPECT_EQ(pRW->Login(CKU_SO, Pin(kAdminPin), Len(kAdminPin)), CKR_PIN_INCORRECT) << "changed above";
    ASSERT_EQ(pRW->Login(CKU_SO, Pin("admin-5678"), 10), CKR_OK);
    EXPECT_EQ(pRW->Logout(), CKR_OK);

    // The reset user PIN works; wrong ones run the counter to 63C0.
    ASSERT_EQ(pRW->Login(CKU_USER, Pin("user-reset-1"), 12), CKR_OK);
    EXPECT_EQ(pRW->Logout(), CKR_OK);
    for (int left = Tries(t, kUserPinId) - 1; left >= 1; --left)
        EXPECT_EQ(pRW->Login(CKU_USER, Pin("wrong-pin"), 9), CKR_PIN_INCORRECT);
    EXPECT_EQ(pRW->Login(CKU_USER, Pin("wrong-pin"), 9), CKR_PIN_LOCKED);
    EXPECT_EQ(Tries(t, kUserPinId), 0);

    EXPECT_EQ(p->CloseAllSessions(), TSR_OK);
    EXPECT_EQ(m_pMgr->ReleaseToken(p), TSR_OK);
}

TEST_F(TokenObjTest, SessionCountsAndClosingOtherTokensSessions)
{
    AddToken(vtoken::CVtPcscDouble::MakerReaderName(0));
    AddToken(vtoken::CVtPcscDouble::MakerReaderName(1));
    ASSERT_EQ(Slots(), (std::vector<u32>{1, 2}));
    IToken* pA = Token(1);
    IToken* pB = Token(2);
    ASSERT_TRUE(pA != nullptr && pB != nullptr);
    ISession* s1 = nullptr;
    ISession* s2 = nullptr;
    ISession* sB = nullptr;
    ASSERT_EQ(pA->OpenSession(kRO, nullptr, nullptr, &s1), CKR_OK);
    ASSERT_EQ(pA->OpenSession(kRW, nullptr, nullptr, &s2), CKR_OK);
    ASSERT_EQ(pB->OpenSession(kRW, nullptr, nullptr, &sB), CKR_OK);
    u32 nAll = 0, nRw = 0;
    Counts(pA, &nAll, &nRw);
    EXPECT_EQ(nAll, 2u);
    EXPECT_EQ(nRw, 1u);
    u8 bHas = 0;
    EXPECT_EQ(pA->HasSession(&bHas), TSR_OK);
    EXPECT_EQ(bHas, 1u);

    // Another token's session is not closed here.
    EXPECT_EQ(pA->CloseSession(sB), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(State(sB), CKS_RW_PUBLIC_SESSION);
    Counts(pB, &nAll, &nRw);
    EXPECT_EQ(nAll, 1u);

    EXPECT_EQ(pA->CloseSession(s2), TSR_OK);
    Counts(pA, &nAll, &nRw);
    EXPECT_EQ(nAll, 1u);
    EXPECT_EQ(nRw, 0u);
    EXPECT_EQ(pA->CloseSession(s1), TSR_OK);
    Counts(pA, &nAll, &nRw);
    EXPECT_EQ(nAll, 0u);
    EXPECT_EQ(pB->CloseSession(sB), TSR_OK);
    EXPECT_EQ(m_pMgr->ReleaseToken(pA), TSR_OK);
    EXPECT_EQ(m_pMgr->ReleaseToken(pB), TSR_OK);
}

TEST_F(TokenObjTest, ClosingOnARemovedTokenFreesEverything)
{
    AddToken();
    ASSERT_EQ(Slots(), (std::vector<u32>{1}));
    IToken* p = Token(1);
    ASSERT_NE(p, nullptr);
    ISession* s1 = nullptr;
    ISession* s2 = nullptr;
    ASSERT_EQ(p->OpenSession(kRO, nullptr, nullptr, &s1), CKR_OK);
    ASSERT_EQ(p->OpenSession(kRW, nullptr, nullptr, &s2), CKR_OK);
    const u32 h2 = s2->GetHandle();
    // The monitor tells of the removal: the token is closed and every session marked.
    const std::string strName = vtoken::CVtPcscDouble::MakerReaderName(0);
    const std::string strSerial = m_vecSerials[0];
    m_pMgr->OnDevChange(strName.c_str(), static_cast<u32>(strName.size() + 1), strSerial.c_str(),
                        static_cast<u32>(strSerial.size()), 1, 1);
    EXPECT_EQ(p->IsRemoved(), 1u);
    EXPECT_EQ(m_pMgr->TokenCount(), 0u);
    CK_SESSION_INFO info;
    EXPECT_EQ(s1->GetSessionInfo(&info), TSR_DEVICE_REMOVED);
    EXPECT_EQ(static_cast<CSession*>(s1)->InitPIN(Pin("123456"), 6), CKR_DEVICE_REMOVED);
    EXPECT_EQ(p->CloseSession(s1), TSR_DEVICE_REMOVED);
    // The last holders: the caller's reference, then the remaining session's.
    EXPECT_EQ(m_pMgr->ReleaseToken(p), TSR_INVALID_HANDLE);
    EXPECT_EQ(m_pMgr->GetSession(h2), s2);
    EXPECT_EQ(p->CloseAllSessions(), TSR_DEVICE_REMOVED);
    EXPECT_EQ(m_pMgr->GetSession(h2), nullptr) << "freed although the token is gone";
}

TEST_F(TokenObjTest, ReLoginAfterACardReset)
{
    vtoken::CVirtualToken& t = AddToken();
    ASSERT_EQ(Slots(), (std::vector<u32>{1}));
    IToken* p = Token(1);
    ASSERT_NE(p, nullptr);
    ISession* s = nullptr;
    ASSERT_EQ(p->OpenSession(kRO, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(s->Login(CKU_USER, Pin(kUserPin), Len(kUserPin)), CKR_OK);

    // Another reset of the card: the master file current, nothing verified.
    t.Reset();
    ASSERT_FALSE(t.GetSecurityState().m_bUserPin);
    t.ClearApduLog();
    IToken* p2 = Token(1);
    ASSERT_EQ(p2, p);
    EXPECT_EQ(t.CurrentDFPath(), (std::vector<uint16_t>{FID_MASTER_FILE, kApp}));
    EXPECT_TRUE(t.GetSecurityState().m_bUserPin) << "the cached PIN verified again";
    EXPECT_EQ(t.CountCommands(0x20), 1u);
    EXPECT_EQ(Tries(t, kUserPinId), static_cast<int>(kUserRetries));
    EXPECT_EQ(m_pMgr->ReleaseToken(p2), TSR_OK);

    // The PIN changed behind the token's back: one try lost, then none.
    IDevice* pOther = nullptr;
    ASSERT_EQ(IDevice::CreateIDevice(vtoken::CVtPcscDouble::MakerReaderName(0).c_str(), 0, &pOther), TSR_OK);
    u32 nType = 1;
    ASSERT_EQ(pOther->ChangePIN(kUserPin, "changed-pin", &nType), TSR_OK);
    pOther->Release();
    for (int i = 0; i < 3; ++i) {
        t.Reset();
        IToken* p3 = Token(1);
        ASSERT_EQ(p3, p);
        EXPECT_EQ(Tries(t, kUserPinId), static_cast<int>(kUserRetries) - 1) << i;
        EXPECT_EQ(m_pMgr->ReleaseToken(p3), TSR_OK);
    }
    EXPECT_EQ(static_cast<CToken*>(p)->IsUserPinCached(), 0u);
    EXPECT_EQ(p->CloseSession(s), TSR_OK);
    EXPECT_EQ(m_pMgr->ReleaseToken(p), TSR_OK);
}

TEST_F(TokenObjTest, HandlesShareOneSequence)
{
    m_pMgr->SetHandleCounterForTests(0);
    int a = 0, b = 0;
    const u32 h1 = m_pMgr->AddSession(reinterpret_cast<ISession*>(&a));
    const u32 h2 = m_pMgr->AddObject(reinterpret_cast<IObject*>(&b));
    EXPECT_EQ(h1, 1u);
    EXPECT_EQ(h2, 2u);
    EXPECT_EQ(m_pMgr->GetObject(h1), nullptr);
    EXPECT_EQ(m_pMgr->GetSession(h2), nullptr);
    EXPECT_EQ(m_pMgr->RemoveSession(77), TSR_FAIL);
    // After the counter wraps, 0 and the handles still in use are skipped.
    m_pMgr->SetHandleCounterForTests(0xFFFFFFFFu);
    const u32 h3 = m_pMgr->AddSession(reinterpret_cast<ISession*>(&a));
    EXPECT_EQ(h3, 3u) << "1 and 2 are taken";
    EXPECT_EQ(m_pMgr->RemoveSession(h1), TSR_OK);
    EXPECT_EQ(m_pMgr->AddObject(reinterpret_cast<IObject*>(&b)), 4u);
    EXPECT_EQ(m_pMgr->RemoveSession(h3), TSR_OK);
    EXPECT_EQ(m_pMgr->RemoveObject(h2), TSR_OK);
    EXPECT_EQ(m_pMgr->RemoveObject(4), TSR_OK);
}

TEST_F(TokenObjTest, InitializeAndFinalizeCountUsers)
{
    EXPECT_EQ(m_pMgr->Finalize(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(m_pMgr->Initialize(), 0u);
    EXPECT_EQ(m_pMgr->Initialize(), 0u);
    EXPECT_EQ(m_pMgr->IsInitialized(), 1u);
    ASSERT_NE(g_pMonitorDev, nullptr);
    EXPECT_TRUE(g_pMonitorDev->IsInitialized());
    EXPECT_EQ(m_pMgr->Finalize(), 0u);
    EXPECT_EQ(m_pMgr->IsInitialized(), 1u);
    EXPECT_TRUE(g_pMonitorDev->IsInitialized());
    EXPECT_EQ(m_pMgr->Finalize(), 0u);
    EXPECT_EQ(m_pMgr->IsInitialized(), 0u);
    EXPECT_FALSE(g_pMonitorDev->IsInitialized());
    EXPECT_EQ(m_pMgr->Finalize(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
}  // namespace tokobj

namespace tokobj {
namespace {

// InitToken rebuilds the application's files: the SO PIN stays, the user PIN becomes the
// installation's default one, both with 8 tries, and the label is the new one.
TEST_F(TokenObjTest, InitTokenRebuildsTheApplication)
{
    vtoken::CVirtualToken& t = AddToken();
    ASSERT_EQ(Slots(), (std::vector<u32>{1}));
    IToken* p = Token(1);
    ASSERT_NE(p, nullptr);
    u32 n = Len(kAdminPin);
    ASSERT_EQ(p->InitToken(kAdminPin, &n, "New Label"), TSR_OK);
    EXPECT_EQ(Tries(t, kAdminPinId), 8);
    EXPECT_EQ(Tries(t, kUserPinId), 8);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(p->GetTokenInfo(&ti), TSR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), "New Label" + std::string(23, ' '));
    ISession* pS = nullptr;
    ASSERT_EQ(p->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &pS), CKR_OK);
    EXPECT_EQ(pS->Login(CKU_USER, Pin(kUserPin), Len(kUserPin)), CKR_PIN_INCORRECT);
    const char* szDefault = CSettings::DefaultPin2();
    ASSERT_NE(szDefault, nullptr);
    EXPECT_EQ(pS->Login(CKU_USER, Pin(szDefault), Len(szDefault)), CKR_OK);
    EXPECT_EQ(pS->Logout(), CKR_OK);
    EXPECT_EQ(pS->Login(CKU_SO, Pin(kAdminPin), Len(kAdminPin)), CKR_OK);
    EXPECT_EQ(p->CloseSession(pS), TSR_OK);
    EXPECT_EQ(m_pMgr->ReleaseToken(p), TSR_OK);
}

TEST_F(TokenObjTest, InitTokenRefusals)
{
    vtoken::CVirtualToken& t = AddToken();
    ASSERT_EQ(Slots(), (std::vector<u32>{1}));
    IToken* p = Token(1);
    ASSERT_NE(p, nullptr);
    u32 n = Len(kAdminPin);
    EXPECT_EQ(p->InitToken(kAdminPin, &n, std::string(33, 'L').c_str()), TSR_INVALID_PARAM);
    const int nSo = Tries(t, kAdminPinId);
    EXPECT_EQ(nSo, static_cast<int>(kAdminRetries)) << "the label is refused before the PIN is tried";
    n = 11;
    EXPECT_EQ(p->InitToken("wrong-admin", &n, "New Label"), TSR_PIN_INCORRECT);
    EXPECT_EQ(Tries(t, kAdminPinId), nSo - 1);
    n = 5;
    EXPECT_EQ(p->InitToken("12345", &n, "New Label"), TSR_PIN_LEN_RANGE);
    EXPECT_EQ(m_pMgr->ReleaseToken(p), TSR_OK);
}

}  // namespace
}  // namespace tokobj
