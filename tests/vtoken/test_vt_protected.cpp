// Protected UPDATE and READ BINARY under the transfer key, the access rules the host
// relies on, the saved state with keys and security state, and room as the host sizes it.
#include "VtSmTestUtil.h"

#include <algorithm>

#include "vtoken/VtSnapshot.h"
#include "vtoken/fixture/VtHostChannel.h"

namespace vttest {
namespace {

const std::vector<uint16_t> kAppPath{0x3F00, kApp};

Bytes Pattern(size_t n, uint8_t bySeed)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(bySeed + 7 * i);
    return v;
}

Bytes Content(const CVirtualToken& t, uint16_t wFid, size_t nOff, size_t n)
{
    SVtFileView v = View(t, {0x3F00, kApp, wFid});
    if (nOff + n > v.m_vecContent.size())
        return Bytes();
    return Bytes(v.m_vecContent.begin() + static_cast<std::ptrdiff_t>(nOff),
                 v.m_vecContent.begin() + static_cast<std::ptrdiff_t>(nOff + n));
}

// The data of a protected READ BINARY answer: the MAC checked over the block (padded, CBC
// under the key with the challenge as IV), the block deciphered and its form checked.
::testing::AssertionResult OpenReadAnswer(const Bytes& answer, const Bytes& key, const Bytes& c, Bytes* pData)
{
    if (answer.size() < 12 || (answer.size() - 4) % 8 != 0)
        return ::testing::AssertionFailure() << "answer of " << answer.size() << " bytes";
    Bytes e(answer.begin(), answer.end() - 4);
    Bytes mac(answer.end() - 4, answer.end());
    if (Mac(key, c, e) != mac)
        return ::testing::AssertionFailure() << "MAC " << ToHex(mac);
    Bytes p = DesEcb(key, e, false);
    size_t n = p[0];
    if (ProtectedBlock(Bytes(p.begin() + 1, p.begin() + 1 + std::min(n, p.size() - 1))) != p)
        return ::testing::AssertionFailure() << "block " << ToHex(p);
    *pData = Bytes(p.begin() + 1, p.begin() + 1 + n);
    return ::testing::AssertionSuccess();
}

TEST(VtProtected, PiecesOf7And8And128Bytes)
{
    const Bytes k = DerivedKey(112);
    const Bytes c = Hex("A1 B2 C3 D4 E5 F6 07 18");
    struct {
        size_t m_nLen;
        Bytes m_plain;  // the block before encipherment, as the host builds it
    } const kCases[] = {
        {7, Hex("07 10 17 1E 25 2C 33 3A")},
        {8, Hex("08 10 17 1E 25 2C 33 3A 41 80 00 00 00 00 00 00")},
        {128, Cat(Cat(Hex("80"), Pattern(128, 0x10)), Hex("80 00 00 00 00 00 00"))},
    };
    for (const auto& cs : kCases) {
        SCOPED_TRACE(cs.m_nLen);
        CVirtualToken t;
        LoadApp(t);
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 02"));
        const Bytes data = Pattern(cs.m_nLen, 0x10);
        ASSERT_EQ(cs.m_plain, ProtectedBlock(data));
        // 04 D6 off Lc E MAC: the MAC over the header, the length of E and E.
        const Bytes e = DesEcb(k, cs.m_plain);
        Bytes head = Cat(Bytes{0x04, 0xD6, 0x01, 0x00, static_cast<uint8_t>(e.size())}, e);
        Bytes cmd = Cat(head, Mac(k, c, head));
        cmd[4] = static_cast<uint8_t>(e.size() + 4);
        EXPECT_EQ(cmd, ProtectedUpdateCommand(0x100, data, k, c));
        ASSERT_TRUE(t.SetChallenge(c));
        ASSERT_EQ(VT_SW_OK, t.Transmit(cmd).m_wSW);
        EXPECT_EQ(data, Content(t, 0xEF02, 0x100, data.size()));
        EXPECT_EQ(0, Content(t, 0xEF02, 0xFF, 1).at(0));

        // Read back: the answer is the same block form with the MAC over the block alone;
        // for 8 bytes that block is 16 bytes long and its MAC input gets a whole padding block.
        ASSERT_TRUE(t.SetChallenge(c));
        SVtResponse r = t.Transmit({0x04, 0xB0, 0x01, 0x00, static_cast<uint8_t>(cs.m_nLen)});
        ASSERT_EQ(VT_SW_OK, r.m_wSW);
        ASSERT_EQ(e.size() + 4, r.m_vecData.size());
        EXPECT_EQ(e, Bytes(r.m_vecData.begin(), r.m_vecData.end() - 4));
        Bytes cbc = Evp(EVP_des_ede_cbc(), k, c, Cat(e, Hex("80 00 00 00 00 00 00 00")), true);
        EXPECT_EQ(Bytes(cbc.end() - 8, cbc.end() - 4), Bytes(r.m_vecData.end() - 4, r.m_vecData.end()));
        Bytes back;
        EXPECT_TRUE(OpenReadAnswer(r.m_vecData, k, c, &back));
        EXPECT_EQ(data, back);
    }
}

// The host's protected write and read: SELECT, file information, then pieces of 128
// bytes (and the rest, empty when the length is a multiple of 128), each with a fresh
// challenge.
TSRV HostWrite(CVirtualToken& t, uint16_t wFid, uint16_t wOff, const Bytes& data, const Bytes& key)
{
    CVtHostChannel ch(t);
    uint16_t wSize = 0;
    TSRV rv = ch.Select(wFid);
    if (rv == TSR_OK)
        rv = ch.GetFileSize(&wSize);
    for (size_t nDone = 0; rv == TSR_OK;) {
        size_t n = std::min<size_t>(128, data.size() - nDone);
        Bytes c;
        rv = ch.GetChallenge(8, &c);
        if (rv == TSR_OK)
            rv = ch.Send(ProtectedUpdateCommand(static_cast<uint16_t>(wOff + nDone),
                                                Bytes(data.begin() + static_cast<std::ptrdiff_t>(nDone),
                                                      data.begin() + static_cast<std::ptrdiff_t>(nDone + n)),
                                                key, c));
        nDone += n;
        if (n < 128)
            break;
    }
    return rv;
}

TSRV HostRead(CVirtualToken& t, uint16_t wFid, uint16_t wOff, size_t nLen, const Bytes& key, Bytes* pOut)
{
    CVtHostChannel ch(t);
    pOut->clear();
    TSRV rv = ch.Select(wFid);
    for (size_t nDone = 0; rv == TSR_OK && nDone < nLen;) {
        size_t n = std::min<size_t>(128, nLen - nDone);
        uint16_t wAt = static_cast<uint16_t>(wOff + nDone);
        Bytes c, answer, data;
        rv = ch.GetChallenge(8, &c);
        if (rv == TSR_OK)
            rv = ch.Send(
                {0x04, 0xB0, static_cast<uint8_t>(wAt >> 8), static_cast<uint8_t>(wAt), static_cast<uint8_t>(n)},
                &answer);
        if (rv == TSR_OK) {
            EXPECT_TRUE(OpenReadAnswer(answer, key, c, &data));
            pOut->insert(pOut->end(), data.begin(), data.end());
            nDone += n;
        }
    }
    return rv;
}

TEST(VtProtected, AcrossPiecesWithAndWithoutT0)
{
    const Bytes k = DerivedKey(112);
    for (bool bT0 : {false, true}) {
        SCOPED_TRACE(bT0 ? "T=0" : "T=1");
        CVirtualToken t;
        LoadApp(t);
        SVtOptions opt = t.GetOptions();
        opt.m_bT0 = bT0;
        t.SetOptions(opt);
        for (size_t nLen : {300u, 256u, 1u}) {
            SCOPED_TRACE(nLen);
            Bytes data = Pattern(nLen, static_cast<uint8_t>(nLen));
            ASSERT_EQ(TSR_OK, HostWrite(t, 0xEF02, 0x20, data, k));
            EXPECT_EQ(data, Content(t, 0xEF02, 0x20, nLen));
            Bytes back;
            ASSERT_EQ(TSR_OK, HostRead(t, 0xEF02, 0x20, nLen, k, &back));
            EXPECT_EQ(data, back);
        }
        // The last bytes of the file: a read asking for more gets what is there.
        ASSERT_EQ(TSR_OK, HostWrite(t, 0xEF02, 0x636 - 5, Pattern(5, 1), k));
        Bytes back;
        ASSERT_EQ(TSR_OK, HostRead(t, 0xEF02, 0x636 - 5, 20, k, &back));
        EXPECT_EQ(Pattern(5, 1), back);
    }
}

TEST(VtProtected, Refusals)
{
    const Bytes k = DerivedKey(112);
    Bytes badPad = ProtectedBlock(Pattern(3, 1));
    badPad[4] = 0x81;
    Bytes longN = ProtectedBlock(Pattern(3, 1));
    longN[0] = 9;
    struct {
        const char* m_szWhat;
        Bytes m_cmd;  // built for the challenge C below
        uint16_t m_wSW;
    } const kCases[] = {
        {"a MAC for another challenge", ProtectedUpdateCommand(0, Pattern(3, 1), k, Hex("01 01 01 01 01 01 01 01")),
         0x6988},
        {"another key", ProtectedUpdateCommand(0, Pattern(3, 1), DerivedKey(64), Hex("C0 C1 C2 C3 C4 C5 C6 C7")),
         0x6988},
        {"padding other than 80 00..",
         WithMac(Hex("04 D6 00 00"), DesEcb(k, badPad), k, Hex("C0 C1 C2 C3 C4 C5 C6 C7")), 0x6A80},
        {"a length beyond the block", WithMac(Hex("04 D6 00 00"), DesEcb(k, longN), k, Hex("C0 C1 C2 C3 C4 C5 C6 C7")),
         0x6A80},
        {"E not whole blocks", Cat(Hex("04 D6 00 00 0D"), Bytes(13)), 0x6700},
        {"at the end of the file", ProtectedUpdateCommand(0x636, Pattern(1, 1), k, Hex("C0 C1 C2 C3 C4 C5 C6 C7")),
         0x6B00},
        {"over the end", ProtectedUpdateCommand(0x630, Pattern(7, 1), k, Hex("C0 C1 C2 C3 C4 C5 C6 C7")), 0x6700},
        {"read without Le", Hex("04 B0 00 00 00"), 0x6700},
        {"read at the end", Hex("04 B0 06 36 10"), 0x6B00},
    };
    for (const auto& cs : kCases) {
        SCOPED_TRACE(cs.m_szWhat);
        CVirtualToken t;
        LoadApp(t);
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 02"));
        ASSERT_TRUE(t.SetChallenge(Hex("C0 C1 C2 C3 C4 C5 C6 C7")));
        Bytes before = t.SaveState();
        SVtResponse r = t.Transmit(cs.m_cmd);
        EXPECT_EQ(cs.m_wSW, r.m_wSW);
        EXPECT_TRUE(r.m_vecData.empty());
        ASSERT_TRUE(t.SetChallenge(Hex("C0 C1 C2 C3 C4 C5 C6 C7")));
        EXPECT_EQ(before, t.SaveState());
    }

    // Without a challenge, or with one of another length, nothing is written or read.
    CVirtualToken t;
    LoadApp(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 02"));
    Bytes c = Challenge(t);
    Bytes cmd = ProtectedUpdateCommand(0, Pattern(3, 1), k, c);
    ASSERT_EQ(VT_SW_OK, t.Transmit(cmd).m_wSW);
    EXPECT_EQ(0x6985, t.Transmit(cmd).m_wSW);
    EXPECT_EQ(0x6985, Sw(t, "04 B0 00 00 08"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 84 00 00 10"));
    EXPECT_EQ(0x6985, Sw(t, "04 B0 00 00 08"));
}

TEST(VtProtected, TransferKeyOfTheDirectoryElseTheMasterFile)
{
    const Bytes k112 = DerivedKey(112);
    const Bytes kOwn = Pattern(16, 0x33);
    CVirtualToken t;
    LoadApp(t);
    // The application's own transfer key (record 36) is used in the application.
    ASSERT_EQ(VT_SW_OK, t.Transmit(Cat(Hex("80 D4 01 00 15 36 F0 22 FF 10"), kOwn)).m_wSW);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 02"));
    EXPECT_EQ(0x6988, t.Transmit(ProtectedUpdateCommand(0, Pattern(4, 1), k112, Challenge(t))).m_wSW);
    EXPECT_EQ(VT_SW_OK, t.Transmit(ProtectedUpdateCommand(0, Pattern(4, 1), kOwn, Challenge(t))).m_wSW);
    // In the master file, record F6.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 0A"));
    EXPECT_EQ(VT_SW_OK, t.Transmit(ProtectedUpdateCommand(0x10, Pattern(4, 2), k112, Challenge(t))).m_wSW);
    const Bytes appInfo = View(t, {0x3F00, 0x000A}).m_vecContent;
    EXPECT_EQ(Pattern(4, 2), Bytes(appInfo.begin() + 0x10, appInfo.begin() + 0x14));
    // A directory without a key file falls back to the master file's.
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 01 00 0E 4F 03 01 00 F0 F0 00 00 FF 51 58 4B 45 59"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 03"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 EF 01 00 40 F0 F0 00 00 FF 00"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 01"));
    EXPECT_EQ(VT_SW_OK, t.Transmit(ProtectedUpdateCommand(0, Pattern(4, 3), k112, Challenge(t))).m_wSW);
    // A token without either answers 6A88.
    CVirtualToken u;
    ASSERT_EQ(VT_SW_OK, Sw(u, "80 E0 00 00 17 3F 00 2F 00 F0 F0 00 00 FF 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"));
    ASSERT_EQ(VT_SW_OK, Sw(u, "80 E0 02 00 0B 00 EF 01 00 40 F0 F0 00 00 FF 00"));
    ASSERT_EQ(VT_SW_OK, Sw(u, "00 A4 00 00 02 EF 01"));
    EXPECT_EQ(0x6A88, u.Transmit(ProtectedUpdateCommand(0, Pattern(4, 3), k112, Challenge(u))).m_wSW);
    Challenge(u);
    EXPECT_EQ(0x6A88, u.Transmit(Bytes{0x04, 0xB0, 0x00, 0x00, 0x04}).m_wSW);
}

// The container files as the host creates them: public-key files and the private-key files.
void CreateContainer0(CVirtualToken& t)
{
    for (const char* p :
         {"80 E0 02 00 0B 00 EF 21 04 00 F0 F0 01 00 FF 00", "80 E0 02 00 0B 00 EF 22 04 00 F0 F0 02 00 FF 00",
          "80 E0 02 00 0E 04 EF 11 04 00 EF F2 03 F0 FF 00 F2 00 F2",
          "80 E0 02 00 0E 04 EF 12 04 00 EF F2 04 F0 FF 00 F2 00 F2"})
        ASSERT_EQ(VT_SW_OK, Sw(t, p)) << p;
}

TEST(VtPolicy, RulesAndTheirSwitches)
{
    const Bytes k = DerivedKey(112);
    struct {
        const char* m_szWhat;
        uint32_t m_nRule;
        uint16_t m_wFid;
        int m_nOp;  // 0 plain read, 1 protected read, 2 plain write, 3 protected write
        uint16_t m_wOn;
        uint16_t m_wOff;
    } const kCases[] = {
        {"private key, plain read", CVtAccessPolicy::VT_RULE_PRIVATE_KEY_UNREADABLE, 0xEF11, 0, 0x6982, 0x9000},
        {"private key, protected read", CVtAccessPolicy::VT_RULE_PRIVATE_KEY_UNREADABLE, 0xEF11, 1, 0x6982, 0x9000},
        {"key file, plain read", CVtAccessPolicy::VT_RULE_KEY_FILE_UNREADABLE, 0x0000, 0, 0x6982, 0x6981},
        {"key file, protected read", CVtAccessPolicy::VT_RULE_KEY_FILE_UNREADABLE, 0x0000, 1, 0x6982, 0x6981},
        {"private key, plain write", CVtAccessPolicy::VT_RULE_PRIVATE_KEY_PROTECTED_WRITE, 0xEF11, 2, 0x6982, 0x9000},
        {"private key, protected write", CVtAccessPolicy::VT_RULE_PRIVATE_KEY_PROTECTED_WRITE, 0xEF12, 3, 0x9000,
         0x9000},
        {"public key, plain write", CVtAccessPolicy::VT_RULE_ALL, 0xEF21, 2, 0x9000, 0x9000},
        {"public key, plain read", CVtAccessPolicy::VT_RULE_ALL, 0xEF21, 0, 0x9000, 0x9000},
    };
    for (const auto& cs : kCases) {
        for (bool bOn : {true, false}) {
            SCOPED_TRACE(std::string(cs.m_szWhat) + (bOn ? ", rule on" : ", rule off"));
            CVirtualToken t;
            LoadApp(t);
            CreateContainer0(t);
            Policy(t)->SetRule(cs.m_nRule, bOn);
            CVtHostChannel ch(t);
            ASSERT_EQ(TSR_OK, ch.Select(cs.m_wFid));
            Bytes cmd;
            switch (cs.m_nOp) {
            case 0: cmd = Hex("00 B0 00 00 10"); break;
            case 1:
                Challenge(t);
                cmd = Hex("04 B0 00 00 10");
                break;
            case 2: cmd = Hex("00 D6 00 00 04 01 02 03 04"); break;
            default: cmd = ProtectedUpdateCommand(0, Hex("01 02 03 04"), k, Challenge(t)); break;
            }
            EXPECT_EQ(bOn ? cs.m_wOn : cs.m_wOff, t.Transmit(cmd).m_wSW);
            if (cs.m_nOp >= 2) {
                bool bWritten = (bOn ? cs.m_wOn : cs.m_wOff) == VT_SW_OK;
                EXPECT_EQ(bWritten ? Hex("01 02 03 04") : Bytes(4, 0), Content(t, cs.m_wFid, 0, 4));
            }
        }
    }
}

TEST(VtPolicy, KeyUseAndGenerationNeedTheDirectorysUserPin)
{
    CVirtualToken t;
    LoadApp(t);
    CreateContainer0(t);
    auto check = [&](EVtFileOp eOp, const CVtAccessPolicy& policy) {
        CVtCardState st;
        const Bytes vecState = t.SaveState();
        EXPECT_EQ(TSR_OK, VtLoadState(vecState.data(), vecState.size(), &st));
        const CVtFile* pFile = st.m_fs.Resolve({0x3F00, kApp, 0xEF11});
        EXPECT_TRUE(pFile != nullptr);
        return pFile != nullptr ? policy.CheckFileAccess(st, *pFile, eOp) : 0;
    };
    CVtAccessPolicy policy;
    for (EVtFileOp eOp : {VT_OP_USE_KEY, VT_OP_GENERATE}) {
        SCOPED_TRACE(eOp);
        t.Reset();
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
        EXPECT_EQ(0x6982, check(eOp, policy));
        // The administrator PIN is not enough.
        ASSERT_EQ(VT_SW_OK, t.Transmit(VerifyPinCommand(kAdminPin, 0x01, Challenge(t))).m_wSW);
        EXPECT_EQ(0x6982, check(eOp, policy));
        ASSERT_EQ(VT_SW_OK, t.Transmit(VerifyPinCommand(kUserPin, 0x00, Challenge(t))).m_wSW);
        EXPECT_EQ(VT_SW_OK, check(eOp, policy));
        // A user PIN verified elsewhere does not count for this directory's files.
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
        SVtSecurityState sec = t.GetSecurityState();
        sec.m_bUserPin = true;
        t.SetSecurityState(sec);
        EXPECT_EQ(0x6982, check(eOp, policy));
        // Switched off, the rule allows it.
        policy.SetRule(CVtAccessPolicy::VT_RULE_KEY_USE_NEEDS_USER_PIN, false);
        t.Reset();
        EXPECT_EQ(VT_SW_OK, check(eOp, policy));
        policy.SetRule(CVtAccessPolicy::VT_RULE_KEY_USE_NEEDS_USER_PIN, true);
    }
}

// A token with keys in use: a changed PIN, tries used, a verified PIN and both
// authentications, a challenge.
void PopulateKeys(CVirtualToken& t)
{
    LoadApp(t);
    ASSERT_EQ(VT_SW_OK, t.Transmit(ChangePinCommand(kUserPin, "changed-pin", 0x00, Challenge(t))).m_wSW);
    ASSERT_EQ(0x63C9, t.Transmit(VerifyPinCommand("wrong-pin", 0x01, Challenge(t))).m_wSW);
    ASSERT_EQ(VT_SW_OK, t.Transmit(VerifyPinCommand("changed-pin", 0x00, Challenge(t))).m_wSW);
    SVtSecurityState sec = t.GetSecurityState();
    sec.m_bDevAuth = true;
    sec.m_bExtAuth = true;
    t.SetSecurityState(sec);
    Challenge(t);
}

TEST(VtSnapshotKeys, RoundTripWithKeysAndSecurityState)
{
    CVirtualToken t;
    PopulateKeys(t);
    const Bytes vecState = t.SaveState();
    CVirtualToken t2;
    ASSERT_EQ(TSR_OK, t2.LoadState(vecState));
    EXPECT_EQ(vecState, t2.SaveState());
    EXPECT_EQ(t.GetSecurityState(), t2.GetSecurityState());
    EXPECT_TRUE(t2.GetSecurityState().m_bUserPin);
    for (const std::vector<uint16_t>& vecDF : {std::vector<uint16_t>{0x3F00}, kAppPath}) {
        std::vector<SVtKeyRecord> a, b;
        ASSERT_TRUE(t.InspectKeys(vecDF, &a));
        ASSERT_TRUE(t2.InspectKeys(vecDF, &b));
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].m_byType, b[i].m_byType);
            EXPECT_EQ(a[i].m_byId, b[i].m_byId);
            EXPECT_EQ(a[i].m_byRetry, b[i].m_byRetry);
            EXPECT_EQ(a[i].m_bChanged, b[i].m_bChanged);
            EXPECT_EQ(a[i].m_vecKey, b[i].m_vecKey);
        }
    }
    EXPECT_EQ(9u, Key(t2, kAppPath, 0x3A, 0x01).RemainingTries());
    EXPECT_TRUE(Key(t2, kAppPath, 0x3A, 0x00).m_bChanged);
    // The restored token behaves as the original.
    EXPECT_EQ(VT_SW_OK, t2.Transmit(VerifyPinCommand("changed-pin", 0x00, Challenge(t2))).m_wSW);
    EXPECT_EQ(VT_SW_OK, Sw(t2, "80 0E 00 00 00"));  // externally authenticated
}

TEST(VtSnapshotKeys, MalformedKeyRecordsAreRefused)
{
    CVirtualToken src;
    PopulateKeys(src);
    const Bytes vecGood = src.SaveState();
    // Any single changed byte is refused, or yields a state that saves back to those bytes.
    for (size_t i = 0; i < vecGood.size(); ++i) {
        for (uint8_t byFlip : {0x01, 0x80}) {
            Bytes v(vecGood);
            v[i] ^= byFlip;
            CVirtualToken u;
            if (u.LoadState(v) == TSR_OK) {
                ASSERT_EQ(v, u.SaveState()) << "byte " << i;
            }
        }
    }

    // Patches of one record: the administrator PIN's, written as type, id, bytes 2 and 3,
    // retry byte, byte 5, changed flag, key length, key.
    const Bytes kAdmin = Hex("3A 01 F0 55 A9 15 00 10");
    auto patch = [&](size_t nAt, const Bytes& vecNew) {
        Bytes v(vecGood);
        auto it = std::search(v.begin(), v.end(), kAdmin.begin(), kAdmin.end());
        EXPECT_TRUE(it != v.end());
        if (it != v.end())
            std::copy(vecNew.begin(), vecNew.end(), it + static_cast<std::ptrdiff_t>(nAt));
        return v;
    };
    // The unpatched pattern loads (the patches below are the only fault).
    CVirtualToken u;
    ASSERT_EQ(TSR_OK, u.LoadState(patch(0, kAdmin)));
    struct {
        const char* m_szWhat;
        size_t m_nAt;
        Bytes m_new;
    } const kCases[] = {
        {"the user PIN's type and id again", 0, Hex("3A 00")},
        {"more tries left than the maximum", 4, Hex("AB")},
        {"changed flag 2", 6, Hex("02")},
        {"a key of 33 bytes", 7, Hex("21")},
        {"an empty key", 7, Hex("00")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.m_szWhat);
        EXPECT_EQ(TSR_DATA_ERROR, u.LoadState(patch(c.m_nAt, c.m_new)));
    }
    // Keys on a file that is not a key file, and records beyond the key file's size: the
    // application's key file is the node 02 00 00 1E 00 00 03 00 (kind, id, type, size).
    const Bytes kKeyFile = Hex("02 00 00 1E 00 00 03 00");
    auto patchFile = [&](size_t nAt, const Bytes& vecNew) {
        Bytes v(vecGood);
        auto it = std::search(v.begin(), v.end(), kKeyFile.begin(), kKeyFile.end());
        it = std::search(it + 1, v.end(), kKeyFile.begin(), kKeyFile.end());  // the second: the application's
        EXPECT_TRUE(it != v.end());
        if (it != v.end())
            std::copy(vecNew.begin(), vecNew.end(), it + static_cast<std::ptrdiff_t>(nAt));
        return v;
    };
    EXPECT_EQ(TSR_DATA_ERROR, u.LoadState(patchFile(3, Hex("01"))));
    EXPECT_EQ(TSR_DATA_ERROR, u.LoadState(patchFile(4, Hex("00 00 00 A0"))));
    EXPECT_EQ(TSR_OK, u.LoadState(patchFile(4, Hex("00 00 00 A1"))));  // 7 records of 23 bytes fit 161
}

TEST(VtRoom, DirectoriesAndFilesAsTheHostSizesThem)
{
    CVirtualToken t;
    FormatInfo info;
    ASSERT_EQ(TSR_OK, VtFormatToken(t, SVtFormatParams(), &info));
    const uint32_t nAppSize = info.ulAppSize;
    ASSERT_EQ(0x10000u - 0x700u - 32u, nAppSize);
    // One application of the measured size fits; a second does not.
    CreateApp(t, 10, 6, static_cast<uint16_t>(nAppSize));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    EXPECT_EQ(32u, View(t, {0x3F00}).m_nFreeRoom);
    EXPECT_EQ(0x6A84, Sw(t, "80 E0 01 00 0E 4F 03 00 21 F0 F0 00 00 FF 51 58 4B 45 59"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 E0 01 00 0E 4F 03 00 20 F0 F0 00 00 FF 51 58 4B 45 59"));
    EXPECT_EQ(0x6A89, Sw(t, "80 E0 01 00 0E 4F 02 00 20 F0 F0 00 00 FF 51 58 4B 45 59"));

    // In the application: the configuration file, then containers until the room is gone.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 02 00 0B 00 5E 00 02 C0 F0 F0 00 00 FF 00"));
    uint32_t nFree = nAppSize - 0x300 - 32 - 1590 - 704;
    EXPECT_EQ(nFree, View(t, kAppPath).m_nFreeRoom);
    CreateContainer0(t);
    nFree -= 4 * 0x400;
    EXPECT_EQ(nFree, View(t, kAppPath).m_nFreeRoom);
    // The same container again: every file exists.
    EXPECT_EQ(0x6A89, Sw(t, "80 E0 02 00 0B 00 EF 21 04 00 F0 F0 01 00 FF 00"));
    EXPECT_EQ(0x6A89, Sw(t, "80 E0 02 00 0E 04 EF 11 04 00 EF F2 03 F0 FF 00 F2 00 F2"));
    // A certificate file of exactly the room left, then nothing more.
    Bytes cert = Hex("80 E0 02 00 0B 00 EF 31 00 00 F0 F0 01 00 FF 00");
    cert[8] = static_cast<uint8_t>(nFree >> 8);
    cert[9] = static_cast<uint8_t>(nFree);
    Bytes tooBig(cert);
    tooBig[9] = static_cast<uint8_t>(nFree + 1);
    tooBig[8] = static_cast<uint8_t>((nFree + 1) >> 8);
    EXPECT_EQ(0x6A84, t.Transmit(tooBig).m_wSW);
    EXPECT_EQ(VT_SW_OK, t.Transmit(cert).m_wSW);
    EXPECT_EQ(0u, View(t, kAppPath).m_nFreeRoom);
    EXPECT_EQ(0x6A84, Sw(t, "80 E0 02 00 0B 00 EF 32 00 01 F0 F0 01 00 FF 00"));
    CVtHostChannel ch(t);
    uint32_t nRoom = 1;
    ASSERT_EQ(TSR_OK, ch.GetAvailableRoom(&nRoom));
    EXPECT_EQ(0u, nRoom);
}

}  // namespace
}  // namespace vttest
