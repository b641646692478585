// Key loading, device authentication, external authentication and erase; the master-file
// key records that the formatting fixture loads; secrets kept out of the APDU log.
#include "VtSmTestUtil.h"

#include "vtoken/fixture/VtHostChannel.h"

namespace vttest {
namespace {

const std::vector<uint16_t> kMF{0x3F00};

Bytes DevAuthData(const Bytes& key, const Bytes& c) { return Sm4Ecb(key, Cat(c, Bytes(8, 0))); }

Bytes DevAuthCmd(const Bytes& key, const Bytes& c) { return Cat(Hex("80 82 00 00 10"), DevAuthData(key, c)); }

Bytes ExtAuthCmd(const Bytes& key, const Bytes& c) { return WithMac(Hex("00 82 00 01"), DesEcb(key, c), key, c); }

Bytes ClearingAuthCmd(const Bytes& key, const Bytes& c)
{
    return Cat(Cat(Hex("00 82 00 01 10"), DesEcb(key, c)), Bytes(8, 0));
}

TEST(VtFormatKeys, MasterFileKeyRecords)
{
    CVirtualToken t;
    SVtOptions opt = t.GetOptions();
    opt.m_bRawApduLog = true;
    t.SetOptions(opt);
    SVtFormatParams p;
    p.m_vecDevAuthKey = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    p.m_byDevAuthRetry = 15;
    FormatInfo info;
    ASSERT_EQ(TSR_OK, VtFormatToken(t, p, &info));

    // The six records in the order of loading, read back by inspection.
    struct {
        uint8_t m_byType, m_byId;
        Bytes m_attr;  // bytes 2, 3, retry byte, 5
        Bytes m_key;
    } const kExpected[] = {
        {0xF9, 0x00, Hex("F0 16 FF 12"), DerivedKey(64)},
        {0xF9, 0x01, Hex("F0 32 AA 13"), DerivedKey(96)},
        {0xF7, 0x01, Hex("F0 22 00 10"), PinKey(CSettings::DefaultPin1())},
        {0xF8, 0x01, Hex("F0 22 00 10"), PinKey(CSettings::DefaultPin2())},
        {0x3F, 0x00, Hex("F0 32 FF F3"), p.m_vecDevAuthKey},
        {0xF6, 0x00, Hex("F0 32 00 10"), DerivedKey(112)},
    };
    std::vector<SVtKeyRecord> vecKeys;
    ASSERT_TRUE(t.InspectKeys(kMF, &vecKeys));
    ASSERT_EQ(6u, vecKeys.size());
    for (size_t i = 0; i < vecKeys.size(); ++i) {
        SCOPED_TRACE(i);
        const SVtKeyRecord& k = vecKeys[i];
        EXPECT_EQ(kExpected[i].m_byType, k.m_byType);
        EXPECT_EQ(kExpected[i].m_byId, k.m_byId);
        EXPECT_EQ(kExpected[i].m_attr, Bytes({k.m_byAttr2, k.m_byAttr3, k.m_byRetry, k.m_byAttr5}));
        EXPECT_EQ(kExpected[i].m_key, k.m_vecKey);
        EXPECT_FALSE(k.m_bChanged);
    }
    // The first WRITE KEY as formatting sends it; both external authentications went out.
    bool bFirst = false, bClearing = false, bExAuth = false;
    for (const SVtApduLogEntry& e : t.GetApduLog()) {
        EXPECT_FALSE(e.m_bRedacted);
        bFirst |= e.m_vecCommand == Cat(Hex("80 D4 01 00 15 F9 F0 16 FF 12"), DerivedKey(64));
        bClearing |= e.m_vecCommand.size() == 21 &&
                     Bytes(e.m_vecCommand.begin(), e.m_vecCommand.begin() + 5) == Hex("00 82 00 01 10");
        bExAuth |= e.m_vecCommand.size() == 17 &&
                   Bytes(e.m_vecCommand.begin(), e.m_vecCommand.begin() + 5) == Hex("00 82 00 01 0C");
    }
    EXPECT_TRUE(bFirst);
    EXPECT_TRUE(bClearing);
    EXPECT_FALSE(bExAuth);  // a fresh token has no master file to erase
    // The record on the token carries none of the key fields.
    EXPECT_EQ(0u, info.ulMFKeyRetry);
    EXPECT_EQ(0u, info.ulMFKeyLen);

    // Formatting it again: when the clearing authentication is refused, so is the first
    // erase, and the erase of the master file after the authentication with a MAC does
    // the work. A retry value of 16 wraps to attribute byte 03.
    t.ClearApduLog();
    t.AddFault(SVtFaultRule::ForIns(0x00, 0x82, 0x6982));
    p.m_byDevAuthRetry = 16;
    ASSERT_EQ(TSR_OK, VtFormatToken(t, p));
    std::vector<uint16_t> vecSW;
    for (const SVtApduLogEntry& e : t.GetApduLog()) {
        const Bytes& c = e.m_vecCommand;
        if ((c.size() >= 2 && c[0] == 0x00 && c[1] == 0x82) || (c.size() >= 2 && c[0] == 0x80 && c[1] == 0x0E))
            vecSW.push_back(e.m_response.m_wSW);
        bExAuth |= c.size() == 17 && Bytes(c.begin(), c.begin() + 5) == Hex("00 82 00 01 0C");
    }
    EXPECT_TRUE(bExAuth);
    EXPECT_EQ((std::vector<uint16_t>{0x6982, 0x6982, 0x9000, 0x9000}), vecSW);
    EXPECT_EQ(0x03, Key(t, kMF, 0x3F, 0x00).m_byAttr5);
    ASSERT_TRUE(t.InspectKeys(kMF, &vecKeys));
    EXPECT_EQ(6u, vecKeys.size());

    // A key the token refuses ends formatting with its status.
    CVirtualToken t2;
    t2.AddFault(SVtFaultRule::ForHeader(0x80, 0xD4, 0x01, 0x01, 0x6A84, 2));
    EXPECT_EQ(CARD_SW(0x6A84), VtFormatToken(t2, SVtFormatParams()));
    ASSERT_TRUE(t2.InspectKeys(kMF, &vecKeys));
    EXPECT_EQ(2u, vecKeys.size());
    SVtFileView v;
    EXPECT_FALSE(t2.InspectFile({0x3F00, 0x000A}, &v));
}

TEST(VtFormatKeys, SecretsStayOutOfTheLog)
{
    // Formatting, PIN and protected commands: the log keeps their header and P3 only.
    CVirtualToken t;
    ASSERT_EQ(TSR_OK, VtFormatToken(t, SVtFormatParams()));
    CreateApp(t);
    ASSERT_EQ(VT_SW_OK, t.Transmit(VerifyPinCommand(kUserPin, 0x00, Challenge(t))).m_wSW);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 60"));
    ASSERT_EQ(VT_SW_OK, t.Transmit(ProtectedUpdateCommand(0, Hex("01 02 03"), DerivedKey(112), Challenge(t))).m_wSW);
    const Bytes secrets[] = {DerivedKey(64),   DerivedKey(96),    DerivedKey(112),
                             PinKey(kUserPin), PinKey(kAdminPin), VtDefaultDevAuthKey()};
    size_t nRedacted = 0;
    for (const SVtApduLogEntry& e : t.GetApduLog()) {
        const Bytes& c = e.m_vecCommand;
        for (const Bytes& s : secrets)
            EXPECT_TRUE(std::search(c.begin(), c.end(), s.begin(), s.end()) == c.end()) << ToHex(c);
        bool bSecret =
            c.size() >= 2 && ((c[0] == 0x80 && (c[1] == 0xD4 || c[1] == 0x82)) || (c[0] == 0x00 && c[1] == 0x82) ||
                              (c[0] == 0x04 && c[1] == 0x20) || (c[0] == 0x04 && c[1] == 0xD6));
        if (bSecret) {
            EXPECT_TRUE(e.m_bRedacted);
            EXPECT_EQ(5u, c.size());
            ++nRedacted;
        } else {
            EXPECT_FALSE(e.m_bRedacted) << ToHex(c);
        }
    }
    EXPECT_EQ(6u + 7u + 1u + 1u + 1u, nRedacted);  // MF keys, app keys, clearing auth, VERIFY, write
    EXPECT_EQ(5u, VtLoggableLength(Hex("84 24 00 01 3C 00 01 02").data(), 8));
    EXPECT_EQ(8u, VtLoggableLength(Hex("00 D6 00 00 03 00 01 02").data(), 8));
}

TEST(VtKeys, WriteKeyRecords)
{
    CVirtualToken t;
    LoadApp(t);
    const std::vector<uint16_t> kAppPath{0x3F00, kApp};
    std::vector<SVtKeyRecord> vecKeys;
    ASSERT_TRUE(t.InspectKeys(kAppPath, &vecKeys));
    ASSERT_EQ(7u, vecKeys.size());
    // The order of the host's records; retry bytes AA and 66 for 10 and 6 tries.
    const uint8_t kOrder[][2] = {{0x39, 0}, {0x3A, 1}, {0x3B, 1}, {0x3A, 0}, {0x3B, 0}, {0x36, 0}, {0x38, 0}};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(kOrder[i][0], vecKeys[i].m_byType);
        EXPECT_EQ(kOrder[i][1], vecKeys[i].m_byId);
    }
    EXPECT_EQ(0xAA, vecKeys[1].m_byRetry);
    EXPECT_EQ(10u, vecKeys[1].MaxTries());
    EXPECT_EQ(0x66, vecKeys[3].m_byRetry);

    // Installing a record again replaces it in place.
    ASSERT_EQ(VT_SW_OK, t.Transmit(Cat(Hex("80 D4 01 00 15 39 F0 22 FF 12"), Bytes(16, 0x5A))).m_wSW);
    ASSERT_TRUE(t.InspectKeys(kAppPath, &vecKeys));
    ASSERT_EQ(7u, vecKeys.size());
    EXPECT_EQ(Bytes(16, 0x5A), vecKeys[0].m_vecKey);

    struct {
        const char* m_szWhat;
        Bytes m_cmd;
        uint16_t m_wSW;
    } const kCases[] = {
        {"no key", Hex("80 D4 01 00 05 39 F0 22 FF 12"), 0x6700},
        {"a key of 33 bytes", Cat(Hex("80 D4 01 00 26 39 F0 22 FF 12"), Bytes(33)), 0x6700},
        {"no data", Hex("80 D4 01 00 00"), 0x6700},
        {"a PIN with more tries left than its maximum", Cat(Hex("80 D4 01 02 15 3A F0 54 34 14"), Bytes(16)), 0x6A80},
        {"P1 02", Cat(Hex("80 D4 02 00 15 39 F0 22 FF 12"), Bytes(16)), 0x6A86},
        {"under a key-encryption key", Cat(Hex("80 D4 3C 00 10"), Bytes(16)), 0x6A88},
        {"the key file full", Cat(Hex("80 D4 01 07 15 40 F0 22 FF 12"), Bytes(16)), 0x6A84},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.m_szWhat);
        CVirtualToken u;
        LoadApp(u);
        if (c.m_wSW == 0x6A84) {
            // Records of 23 bytes fill the 0x300-byte key file after 33 of them.
            for (uint8_t i = 0; i < 33 - 7; ++i)
                ASSERT_EQ(
                    VT_SW_OK,
                    u.Transmit(Cat(Bytes{0x80, 0xD4, 0x01, i, 0x15, 0x41, 0xF0, 0x22, 0xFF, 0x12}, Bytes(16))).m_wSW);
        }
        Bytes before = u.SaveState();
        EXPECT_EQ(c.m_wSW, u.Transmit(c.m_cmd).m_wSW);
        EXPECT_EQ(before, u.SaveState());
    }

    // A directory without a key file takes no key.
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 01 00 0E 5F 01 01 00 F0 F0 00 00 FF 51 58 4B 45 59"));
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 5F 01"));
    EXPECT_EQ(0x6A82, t.Transmit(Cat(Hex("80 D4 01 00 15 39 F0 22 FF 12"), Bytes(16))).m_wSW);
    EXPECT_FALSE(t.InspectKeys({0x3F00, kApp, 0x5F01}, &vecKeys));
}

TEST(VtDevAuth, AcceptRefuseAndKeyChange)
{
    CVirtualToken t;
    LoadFormatted(t);
    EXPECT_EQ(Hex("06"), Send(t, "80 32 00 06 01").m_vecData);  // SM4
    const Bytes key = VtDefaultDevAuthKey();
    EXPECT_EQ(key, Key(t, kMF, 0x3F, 0x00).m_vecKey);

    struct {
        const char* m_szWhat;
        Bytes m_key;    // the key the data are made with
        size_t m_nLen;  // bytes of data sent (the SM4 block, cut or followed by zeros)
        uint16_t m_wSW;
    } const kCases[] = {
        {"the token's key", key, 16, 0x9000},
        {"followed by more bytes", key, 32, 0x9000},
        {"another key", Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), 16, 0x6984},
        {"eight bytes only", key, 8, 0x6984},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.m_szWhat);
        t.Reset();
        Bytes data = DevAuthData(c.m_key, Challenge(t));
        data.resize(c.m_nLen, 0);
        Bytes cmd = Cat(Bytes{0x80, 0x82, 0x00, 0x00, static_cast<uint8_t>(c.m_nLen)}, data);
        EXPECT_EQ(c.m_wSW, t.Transmit(cmd).m_wSW);
        EXPECT_EQ(c.m_wSW == 0x9000, t.GetSecurityState().m_bDevAuth);
        // The challenge is used up either way; without one nothing is tried.
        EXPECT_EQ(0x6985, t.Transmit(cmd).m_wSW);
        EXPECT_EQ(c.m_wSW == 0x9000, t.GetSecurityState().m_bDevAuth);
    }
    // The decipherment must start with the challenge: data made for another challenge fail.
    Bytes c = Challenge(t);
    Bytes other(c);
    other[7] ^= 0x01;
    EXPECT_EQ(0x6984, t.Transmit(DevAuthCmd(key, other)).m_wSW);
    EXPECT_EQ(0x6A86, t.Transmit(Cat(Hex("80 82 00 01 10"), DevAuthData(key, Challenge(t)))).m_wSW);

    // The key changes only after device authentication.
    const Bytes newKey = Hex("0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 F0");
    const Bytes change = Cat(Hex("80 D4 3F 00 10"), newKey);
    t.Reset();
    EXPECT_EQ(0x6982, t.Transmit(change).m_wSW);
    EXPECT_EQ(key, Key(t, kMF, 0x3F, 0x00).m_vecKey);
    ASSERT_EQ(VT_SW_OK, t.Transmit(DevAuthCmd(key, Challenge(t))).m_wSW);
    EXPECT_EQ(0x6700, t.Transmit(Cat(Hex("80 D4 3F 00 08"), Bytes(8))).m_wSW);
    EXPECT_EQ(0x6A88, t.Transmit(Cat(Hex("80 D4 3F 01 10"), newKey)).m_wSW);
    EXPECT_EQ(0x6A88, t.Transmit(Cat(Hex("80 D4 3C 00 10"), newKey)).m_wSW);
    ASSERT_EQ(VT_SW_OK, t.Transmit(change).m_wSW);
    EXPECT_EQ(newKey, Key(t, kMF, 0x3F, 0x00).m_vecKey);
    EXPECT_EQ(0x6984, t.Transmit(DevAuthCmd(key, Challenge(t))).m_wSW);
    EXPECT_EQ(VT_SW_OK, t.Transmit(DevAuthCmd(newKey, Challenge(t))).m_wSW);
    // 80 C2 ends the authentication as well.
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 C2 00 00 00"));
    EXPECT_EQ(0x6982, t.Transmit(change).m_wSW);

    // A token without the key answers 6A88.
    CVirtualToken u;
    EXPECT_EQ(0x6A88, u.Transmit(DevAuthCmd(key, Challenge(u))).m_wSW);
}

TEST(VtExtAuth, AuthenticationAndErase)
{
    const Bytes k96 = DerivedKey(96);
    struct {
        const char* m_szWhat;
        bool m_bClearingForm;
        Bytes m_key;
        int m_nTamper;  // 0 none, 1 the MAC, 2 the tail of the clearing form
        uint16_t m_wSW;
    } const kCases[] = {
        {"with a MAC", false, k96, 0, 0x9000},
        {"the clearing form", true, k96, 0, 0x9000},
        {"another key", false, DerivedKey(64), 0, 0x6300},
        {"another key, clearing form", true, DerivedKey(112), 0, 0x6300},
        {"a wrong MAC", false, k96, 1, 0x6988},
        {"a tail other than zeros", true, k96, 2, 0x6A80},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.m_szWhat);
        CVirtualToken t;
        LoadFormatted(t);
        // A formatted token is not erased without the authentication.
        EXPECT_EQ(0x6982, Sw(t, "80 0E 00 00 00"));
        Bytes ch = Challenge(t);
        Bytes cmd = c.m_bClearingForm ? ClearingAuthCmd(c.m_key, ch) : ExtAuthCmd(c.m_key, ch);
        if (c.m_nTamper != 0)
            cmd.back() ^= 0x01;
        EXPECT_EQ(c.m_wSW, t.Transmit(cmd).m_wSW);
        bool bOk = c.m_wSW == 0x9000;
        EXPECT_EQ(bOk, t.GetSecurityState().m_bExtAuth);
        // Selecting the master file or a file keeps the authentication.
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
        ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 0A"));
        EXPECT_EQ(bOk ? 0x9000 : 0x6982, Sw(t, "80 0E 00 00 00"));
        SVtFileView v;
        EXPECT_EQ(!bOk, t.InspectFile(kMF, &v));
        EXPECT_FALSE(t.GetSecurityState().m_bExtAuth);
    }

    CVirtualToken t;
    LoadFormatted(t);
    Bytes cmd = ExtAuthCmd(k96, Challenge(t));
    EXPECT_EQ(0x6A86, t.Transmit(Bytes{0x00, 0x82, 0x00, 0x00, 0x0C}).m_wSW);  // and the challenge is gone
    EXPECT_EQ(0x6985, t.Transmit(cmd).m_wSW);
    EXPECT_EQ(0x6700, t.Transmit(Cat(Hex("00 82 00 01 08"), Bytes(8))).m_wSW);
    // A reset, or 80 C2, ends the authentication.
    ASSERT_EQ(VT_SW_OK, t.Transmit(ExtAuthCmd(k96, Challenge(t))).m_wSW);
    t.Reset();
    EXPECT_EQ(0x6982, Sw(t, "80 0E 00 00 00"));
    ASSERT_EQ(VT_SW_OK, t.Transmit(ExtAuthCmd(k96, Challenge(t))).m_wSW);
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 C2 00 00 00"));
    EXPECT_EQ(0x6982, Sw(t, "80 0E 00 00 00"));

    // Switched off, the rule lets the erase through.
    Policy(t)->SetRule(CVtAccessPolicy::VT_RULE_ERASE_NEEDS_EXT_AUTH, false);
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 0E 00 00 00"));
    // A master file without the authentication key (not formatted) is erased freely.
    Policy(t)->SetRule(CVtAccessPolicy::VT_RULE_ERASE_NEEDS_EXT_AUTH, true);
    ASSERT_EQ(VT_SW_OK, Sw(t, "80 E0 00 00 17 3F 00 2F 00 F0 F0 00 00 FF 31 50 41 59 2E 53 59 53 2E 44 44 46 30 31"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 0E 00 00 00"));
}

}  // namespace
}  // namespace vttest
