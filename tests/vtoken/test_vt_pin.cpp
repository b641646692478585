// PIN commands of the virtual token: VERIFY, CHANGE PIN and UNBLOCK checked against
// cryptograms and MACs built here with OpenSSL, the PIN information form, retry counters,
// the changed flag and the security state.
#include "VtSmTestUtil.h"

namespace vttest {
namespace {

const std::vector<uint16_t> kAppPath{0x3F00, kApp};

TEST(VtPin, VerifyKnownAnswer)
{
    CVirtualToken t;
    LoadApp(t);
    // A fixed challenge, so that the whole command is known: cryptogram 3DES-ECB(K, C),
    // then the MAC, the first 4 bytes of the last block of 3DES-CBC(K, IV = C) over
    // 04 20 00 00 08 || cryptogram || 80 00 00.
    const Bytes c = Hex("11 22 33 44 55 66 77 88");
    const Bytes k = PinKey(kUserPin);
    const Bytes e = DesEcb(k, c);
    Bytes macIn = Cat(Hex("04 20 00 00 08"), e);
    ASSERT_EQ(13u, macIn.size());
    const Bytes cbc = Evp(EVP_des_ede_cbc(), k, c, Cat(macIn, Hex("80 00 00")), true);
    ASSERT_EQ(16u, cbc.size());
    const Bytes good = Cat(Cat(Hex("04 20 00 00 0C"), e), Bytes(cbc.begin() + 8, cbc.begin() + 12));
    EXPECT_EQ(good, VerifyPinCommand(kUserPin, 0x00, c));

    // MACs that a card reading the rules differently would take; each answers 6988 and
    // leaves the tries alone (the cryptogram is right).
    Bytes zeroPad = Cat(Cat(Hex("04 20 00 00 0C"), e), Bytes(4));
    {
        Bytes cbc0 = Evp(EVP_des_ede_cbc(), k, c, Cat(macIn, Hex("00 00 00")), true);
        std::copy(cbc0.begin() + 8, cbc0.begin() + 12, zeroPad.begin() + 13);
    }
    Bytes zeroIv = Cat(Cat(Hex("04 20 00 00 0C"), e), Mac(k, Bytes(8, 0), macIn));
    Bytes lastBytes = Cat(Cat(Hex("04 20 00 00 0C"), e), Bytes(cbc.end() - 4, cbc.end()));
    Bytes withMacLc = Cat(Cat(Hex("04 20 00 00 0C"), e), Mac(k, c, Cat(Hex("04 20 00 00 0C"), e)));
    for (const Bytes& bad : {zeroPad, zeroIv, lastBytes, withMacLc}) {
        SCOPED_TRACE(ToHex(bad));
        ASSERT_NE(good, bad);
        ASSERT_TRUE(t.SetChallenge(c));
        EXPECT_EQ(0x6988, t.Transmit(bad).m_wSW);
        EXPECT_EQ(6u, Key(t, kAppPath, 0x3A, 0x00).RemainingTries());
        EXPECT_FALSE(t.GetSecurityState().m_bUserPin);
    }
    // A flipped cryptogram bit is a wrong PIN.
    Bytes flipped(good);
    flipped[5] ^= 0x01;
    ASSERT_TRUE(t.SetChallenge(c));
    EXPECT_EQ(0x63C5, t.Transmit(flipped).m_wSW);

    ASSERT_TRUE(t.SetChallenge(c));
    EXPECT_EQ(VT_SW_OK, t.Transmit(good).m_wSW);
    EXPECT_TRUE(t.GetSecurityState().m_bUserPin);
    EXPECT_FALSE(t.GetSecurityState().m_bAdminPin);
    EXPECT_EQ(6u, Key(t, kAppPath, 0x3A, 0x00).RemainingTries());
    // The challenge was used up: the same command again is refused before the PIN is looked at.
    EXPECT_TRUE(t.GetChallenge().empty());
    EXPECT_EQ(0x6985, t.Transmit(good).m_wSW);

    // P2 01 is the administrator PIN's record.
    EXPECT_EQ(VT_SW_OK, t.Transmit(VerifyPinCommand(kAdminPin, 0x01, Challenge(t))).m_wSW);
    EXPECT_TRUE(t.GetSecurityState().m_bAdminPin);
    EXPECT_EQ(0x63C9, t.Transmit(VerifyPinCommand(kUserPin, 0x01, Challenge(t))).m_wSW);
    EXPECT_FALSE(t.GetSecurityState().m_bAdminPin);
}

TEST(VtPin, ChangeAndUnblockKnownAnswers)
{
    CVirtualToken t;
    LoadApp(t);
    // CHANGE PIN: 84 5E 01 P2 1C, cryptogram of C, the new PIN key (first 16 bytes of its
    // SHA-1 digest) under the old one, MAC over the 29 bytes padded to 32.
    const Bytes c = Hex("01 02 03 04 05 06 07 08");
    const Bytes kOld = PinKey(kUserPin);
    const Bytes kNew = PinKey("new-user-pin");
    Bytes body = Cat(Cat(Hex("84 5E 01 00 18"), DesEcb(kOld, c)), DesEcb(kOld, kNew));
    ASSERT_EQ(29u, body.size());
    Bytes cbc = Evp(EVP_des_ede_cbc(), kOld, c, Cat(body, Hex("80 00 00")), true);
    Bytes cmd = Cat(body, Bytes(cbc.end() - 8, cbc.end() - 4));
    cmd[4] = 0x1C;
    EXPECT_EQ(cmd, ChangePinCommand(kUserPin, "new-user-pin", 0x00, c));
    ASSERT_TRUE(t.SetChallenge(c));
    ASSERT_EQ(VT_SW_OK, t.Transmit(cmd).m_wSW);
    SVtKeyRecord rec = Key(t, kAppPath, 0x3A, 0x00);
    EXPECT_EQ(kNew, rec.m_vecKey);
    EXPECT_TRUE(rec.m_bChanged);
    EXPECT_FALSE(Key(t, kAppPath, 0x3A, 0x01).m_bChanged);
    // The records of type 3B keep the PIN key they were loaded with.
    EXPECT_EQ(kOld, Key(t, kAppPath, 0x3B, 0x00).m_vecKey);

    // UNBLOCK: 84 24 00 01 38, the 56-byte block 11 00 SHA-1(new user PIN) (all 20 bytes)
    // 00.. 80 00.. under the administrator PIN key, MAC over the 61 bytes padded to 64.
    const Bytes kAdmin = PinKey(kAdminPin);
    Bytes block = Hex("11 00");
    block = Cat(block, Sha1("unblocked-pin"));
    block.resize(50, 0);
    block = Cat(block, Hex("80 00 00 00 00 00"));
    ASSERT_EQ(56u, block.size());
    body = Cat(Hex("84 24 00 01 38"), DesEcb(kAdmin, block));
    ASSERT_EQ(61u, body.size());
    cbc = Evp(EVP_des_ede_cbc(), kAdmin, c, Cat(body, Hex("80 00 00")), true);
    cmd = Cat(body, Bytes(cbc.end() - 8, cbc.end() - 4));
    cmd[4] = 0x3C;
    EXPECT_EQ(cmd, UnblockCommand(kAdminPin, "unblocked-pin", c));
    ASSERT_TRUE(t.SetChallenge(c));
    ASSERT_EQ(VT_SW_OK, t.Transmit(cmd).m_wSW);
    EXPECT_EQ(PinKey("unblocked-pin"), Key(t, kAppPath, 0x3A, 0x00).m_vecKey);
    EXPECT_EQ(VT_SW_OK, t.Transmit(VerifyPinCommand("unblocked-pin", 0x00, Challenge(t))).m_wSW);

    // A block of another form, correctly enciphered and MACed, is refused and changes nothing.
    block[0] = 0x12;
    cmd = WithMac(Hex("84 24 00 01"), DesEcb(kAdmin, block), kAdmin, c);
    ASSERT_TRUE(t.SetChallenge(c));
    EXPECT_EQ(0x6A80, t.Transmit(cmd).m_wSW);
    EXPECT_EQ(PinKey("unblocked-pin"), Key(t, kAppPath, 0x3A, 0x00).m_vecKey);
}

// One PIN life: each step's status word, then the user's and the administrator's tries,
// the user PIN's changed flag and whether it counts as verified.
TEST(VtPin, LifeCycle)
{
    enum EStep { VERIFY_USER, VERIFY_ADMIN, CHANGE_USER, UNBLOCK, UNBLOCK_63CX, CLEAR };
    struct {
        const char* m_szWhat;
        EStep m_eStep;
        const char* m_szPin;     // the PIN presented (the administrator's for UNBLOCK)
        const char* m_szNewPin;  // CHANGE and UNBLOCK
        uint16_t m_wSW;
        unsigned m_nUserLeft;
        unsigned m_nAdminLeft;
        bool m_bChanged;
        bool m_bUserVerified;
    } const kSteps[] = {
        {"right user PIN", VERIFY_USER, "u-pin-1", nullptr, 0x9000, 3, 3, false, true},
        {"wrong user PIN", VERIFY_USER, "wrong!", nullptr, 0x63C2, 2, 3, false, false},
        {"wrong again", VERIFY_USER, "wrong!", nullptr, 0x63C1, 1, 3, false, false},
        {"right one resets the count", VERIFY_USER, "u-pin-1", nullptr, 0x9000, 3, 3, false, true},
        {"wrong 1", VERIFY_USER, "wrong!", nullptr, 0x63C2, 2, 3, false, false},
        {"wrong 2", VERIFY_USER, "wrong!", nullptr, 0x63C1, 1, 3, false, false},
        {"wrong 3", VERIFY_USER, "wrong!", nullptr, 0x63C0, 0, 3, false, false},
        {"blocked: even the right PIN", VERIFY_USER, "u-pin-1", nullptr, 0x6983, 0, 3, false, false},
        {"blocked: CHANGE too", CHANGE_USER, "u-pin-1", "u-pin-2", 0x6983, 0, 3, false, false},
        {"unblock with a wrong administrator PIN", UNBLOCK, "wrong-admin", "u-pin-2", 0x6988, 0, 2, false, false},
        {"the same, answered with tries left", UNBLOCK_63CX, "wrong-admin", "u-pin-2", 0x63C1, 0, 1, false, false},
        {"unblock", UNBLOCK, "a-pin-1", "u-pin-2", 0x9000, 3, 3, true, false},
        {"the old user PIN is gone", VERIFY_USER, "u-pin-1", nullptr, 0x63C2, 2, 3, true, false},
        {"the new one works", VERIFY_USER, "u-pin-2", nullptr, 0x9000, 3, 3, true, true},
        {"change with a wrong old PIN", CHANGE_USER, "wrong!", "u-pin-3", 0x63C2, 2, 3, true, false},
        {"change", CHANGE_USER, "u-pin-2", "u-pin-3", 0x9000, 3, 3, true, false},
        {"verify the changed PIN", VERIFY_USER, "u-pin-3", nullptr, 0x9000, 3, 3, true, true},
        {"the administrator PIN", VERIFY_ADMIN, "a-pin-1", nullptr, 0x9000, 3, 3, true, true},
        {"80 C2 clears the security state", CLEAR, nullptr, nullptr, 0x9000, 3, 3, true, false},
        {"administrator wrong three times (1)", VERIFY_ADMIN, "x-pin", nullptr, 0x63C2, 3, 2, true, false},
        {"administrator wrong (2)", VERIFY_ADMIN, "x-pin", nullptr, 0x63C1, 3, 1, true, false},
        {"unblock answers 6988 on the last try", UNBLOCK, "x-pin", "u-pin-4", 0x6988, 3, 0, true, false},
        {"administrator blocked: UNBLOCK", UNBLOCK, "a-pin-1", "u-pin-4", 0x6983, 3, 0, true, false},
        {"administrator blocked: VERIFY", VERIFY_ADMIN, "a-pin-1", nullptr, 0x6983, 3, 0, true, false},
        {"the user PIN still works", VERIFY_USER, "u-pin-3", nullptr, 0x9000, 3, 0, true, true},
    };

    CVirtualToken t;
    LoadFormatted(t);
    CreateApp(t, 3, 3, 0x4000, "a-pin-1", "u-pin-1");
    EXPECT_FALSE(PinInfo(t, 0x00).m_bChanged);
    for (const auto& s : kSteps) {
        SCOPED_TRACE(s.m_szWhat);
        SVtOptions opt = t.GetOptions();
        opt.m_bUnblockAnswers63Cx = s.m_eStep == UNBLOCK_63CX;
        t.SetOptions(opt);
        Bytes cmd;
        switch (s.m_eStep) {
        case VERIFY_USER: cmd = VerifyPinCommand(s.m_szPin, 0x00, Challenge(t)); break;
        case VERIFY_ADMIN: cmd = VerifyPinCommand(s.m_szPin, 0x01, Challenge(t)); break;
        case CHANGE_USER: cmd = ChangePinCommand(s.m_szPin, s.m_szNewPin, 0x00, Challenge(t)); break;
        case UNBLOCK:
        case UNBLOCK_63CX: cmd = UnblockCommand(s.m_szPin, s.m_szNewPin, Challenge(t)); break;
        case CLEAR: cmd = Hex("80 C2 00 00 00"); break;
        }
        EXPECT_EQ(s.m_wSW, t.Transmit(cmd).m_wSW) << std::hex << s.m_wSW;
        // The host's view (PIN information) and the card's own (inspection) agree.
        SPinInfo user = PinInfo(t, 0x00), admin = PinInfo(t, 0x01);
        EXPECT_EQ(3u, user.m_nMax);
        EXPECT_EQ(s.m_nUserLeft, user.m_nLeft);
        EXPECT_EQ(3u, admin.m_nMax);
        EXPECT_EQ(s.m_nAdminLeft, admin.m_nLeft);
        EXPECT_EQ(s.m_bChanged, user.m_bChanged);
        EXPECT_FALSE(admin.m_bChanged);
        EXPECT_EQ(s.m_nUserLeft, Key(t, kAppPath, 0x3A, 0x00).RemainingTries());
        EXPECT_EQ(s.m_bChanged, Key(t, kAppPath, 0x3A, 0x00).m_bChanged);
        EXPECT_EQ(s.m_bUserVerified, t.GetSecurityState().m_bUserPin);
        if (s.m_eStep == CLEAR) {
            EXPECT_EQ(SVtSecurityState(), t.GetSecurityState());
        }
    }
}

TEST(VtPin, StatusWordsOfTheForms)
{
    struct {
        const char* m_szWhat;
        Bytes m_cmd;
        bool m_bChallenge;
        uint16_t m_wSW;
    } const kCases[] = {
        {"PIN information with P1 01", Hex("00 20 01 00 00"), false, 0x6A86},
        {"PIN information of record 02", Hex("00 20 00 02 00"), false, 0x6A86},
        {"a PIN in the clear", Hex("00 20 00 00 08 31 32 33 34 35 36 37 38"), false, 0x6987},
        {"VERIFY without a challenge", Hex("04 20 00 00 0C 00 00 00 00 00 00 00 00 00 00 00 00"), false, 0x6985},
        {"VERIFY of 8 bytes", Hex("04 20 00 00 08 00 00 00 00 00 00 00 00"), true, 0x6700},
        {"VERIFY with P2 02", Hex("04 20 00 02 0C 00 00 00 00 00 00 00 00 00 00 00 00"), true, 0x6A86},
        {"CHANGE PIN with P1 00", Cat(Hex("84 5E 00 00 1C"), Bytes(28)), true, 0x6A86},
        {"CHANGE PIN of 24 bytes", Cat(Hex("84 5E 01 00 18"), Bytes(24)), true, 0x6700},
        {"UNBLOCK of the user key", Cat(Hex("84 24 00 00 3C"), Bytes(60)), true, 0x6A86},
        {"UNBLOCK of 56 bytes", Cat(Hex("84 24 00 01 38"), Bytes(56)), true, 0x6700},
        {"80 C2 with P1 01", Hex("80 C2 01 00 00"), false, 0x6A86},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.m_szWhat);
        CVirtualToken t;
        LoadApp(t);
        if (c.m_bChallenge) {
            Challenge(t);
        }
        Bytes before = t.SaveState();
        EXPECT_EQ(c.m_wSW, t.Transmit(c.m_cmd).m_wSW);
        // Nothing but the challenge changed.
        t.SetChallenge(Bytes());
        CVirtualToken u;
        ASSERT_EQ(TSR_OK, u.LoadState(before));
        u.SetChallenge(Bytes());
        EXPECT_EQ(u.SaveState(), t.SaveState());
    }

    // The PIN commands look in the current directory: the master file has no PIN records.
    CVirtualToken t;
    LoadApp(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    EXPECT_EQ(0x6A88, Sw(t, "00 20 00 00 00"));
    EXPECT_EQ(0x6A88, t.Transmit(VerifyPinCommand(kUserPin, 0x00, Challenge(t))).m_wSW);
    // With T=0 the PIN information is asked again with its length.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    SVtOptions opt = t.GetOptions();
    opt.m_bT0 = true;
    t.SetOptions(opt);
    EXPECT_EQ(0x6C02, Sw(t, "00 20 00 00 00"));
    EXPECT_EQ(Hex("66 00"), Send(t, "00 20 00 00 02").m_vecData);
}

TEST(VtPin, SelectingADirectoryForgetsItsPins)
{
    CVirtualToken t;
    LoadApp(t);
    ASSERT_EQ(VT_SW_OK, t.Transmit(VerifyPinCommand(kUserPin, 0x00, Challenge(t))).m_wSW);
    ASSERT_EQ(VT_SW_OK, t.Transmit(VerifyPinCommand(kAdminPin, 0x01, Challenge(t))).m_wSW);
    // An elementary file's selection keeps them.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 EF 02"));
    EXPECT_TRUE(t.GetSecurityState().m_bUserPin);
    EXPECT_TRUE(t.GetSecurityState().m_bAdminPin);
    // A directory's selection, even of the current one, drops them.
    SVtSecurityState sec = t.GetSecurityState();
    sec.m_bDevAuth = true;
    sec.m_bExtAuth = true;
    t.SetSecurityState(sec);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 4F 02"));
    sec = t.GetSecurityState();
    EXPECT_FALSE(sec.m_bUserPin);
    EXPECT_FALSE(sec.m_bAdminPin);
    EXPECT_TRUE(sec.m_bDevAuth);  // the master file's authentications stay
    EXPECT_TRUE(sec.m_bExtAuth);
    // A reset forgets everything.
    ASSERT_EQ(VT_SW_OK, t.Transmit(VerifyPinCommand(kUserPin, 0x00, Challenge(t))).m_wSW);
    t.Reset();
    EXPECT_EQ(SVtSecurityState(), t.GetSecurityState());
}

}  // namespace
}  // namespace vttest
