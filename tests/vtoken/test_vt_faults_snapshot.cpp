// Fault injection, the APDU log, and saving and restoring the virtual token's state.
#include "VtTestUtil.h"

#include <algorithm>

#include "support/TestSupport.h"
#include "vtoken/fixture/VtHostChannel.h"

namespace vttest {
namespace {

TEST(VtFaults, NthMatchingCommandAnswersTheGivenStatus)
{
    CVirtualToken t;
    LoadFormatted(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 01"));
    t.AddFault(SVtFaultRule::ForIns(0x00, 0xB0, 0x6B00, 2));
    EXPECT_EQ(1u, t.PendingFaults());
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 B0 00 00 10"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 01"));  // does not match
    SVtResponse r = Send(t, "00 B0 00 10 10");
    EXPECT_EQ(0x6B00, r.m_wSW);
    EXPECT_TRUE(r.m_vecData.empty());
    EXPECT_EQ(0u, t.PendingFaults());
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 B0 00 20 10"));

    std::vector<SVtApduLogEntry> log = t.GetApduLog();
    ASSERT_EQ(5u, log.size());
    EXPECT_EQ(Hex("00 B0 00 10 10"), log[3].m_vecCommand);
    EXPECT_EQ(0x6B00, log[3].m_response.m_wSW);
    EXPECT_TRUE(log[3].m_bInjected);
    EXPECT_FALSE(log[4].m_bInjected);
    EXPECT_EQ(16u, log[4].m_response.m_vecData.size());
    t.ClearApduLog();
    EXPECT_TRUE(t.GetApduLog().empty());
    SVtOptions opt = t.GetOptions();
    opt.m_bLogApdus = false;
    t.SetOptions(opt);
    Sw(t, "80 A6 00 00 02");
    EXPECT_TRUE(t.GetApduLog().empty());
}

TEST(VtFaults, TheLogIsBoundedAndExchangesAreCountedWithoutIt)
{
    CVirtualToken t;
    LoadFormatted(t);
    SVtOptions opt = t.GetOptions();
    opt.m_nApduLogLimit = 8;
    t.SetOptions(opt);
    const uint64_t nStart = t.ExchangeCount();
    for (int i = 0; i < 20; ++i)
        Sw(t, i == 19 ? "00 A4 00 00 02 00 01" : "80 A6 00 00 02");
    const std::vector<SVtApduLogEntry> log = t.GetApduLog();
    EXPECT_LE(log.size(), 8u);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(Hex("00 A4 00 00 02 00 01"), log.back().m_vecCommand) << "the latest kept";
    EXPECT_EQ(t.ExchangeCount() - nStart, 20u);
    opt.m_bLogApdus = false;
    t.SetOptions(opt);
    t.ClearApduLog();
    Sw(t, "80 A6 00 00 02");
    EXPECT_TRUE(t.GetApduLog().empty());
    EXPECT_EQ(t.ExchangeCount() - nStart, 21u);
}

TEST(VtFaults, FaultedCommandIsNotCarriedOut)
{
    CVirtualToken t;
    LoadFormatted(t);
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 01"));
    SVtFaultRule rule = SVtFaultRule::ForHeader(0x00, 0xD6, 0x00, 0x00, 0x6581);
    rule.m_nCount = 2;
    t.AddFault(rule);
    EXPECT_EQ(0x6581, Sw(t, "00 D6 00 00 01 AA"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 D6 00 01 01 BB"));  // other P2: no match
    EXPECT_EQ(0x6581, Sw(t, "00 D6 00 00 01 AA"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 D6 00 00 01 CC"));  // two times only
    EXPECT_EQ(Hex("CC BB"), Send(t, "00 B0 00 00 02").m_vecData);

    // m_nCount 0: every match from the Nth on; masks select bits of the header.
    t.ClearFaults();
    rule = SVtFaultRule();
    rule.m_byHeader[1] = 0xA4;
    rule.m_byMask[1] = 0xFF;
    rule.m_nNth = 2;
    rule.m_nCount = 0;
    rule.m_wSW = 0x6A82;
    t.AddFault(rule);
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0x6A82, Sw(t, "00 A4 00 00 02 3F 00"));
    EXPECT_EQ(0x6A82, Sw(t, "80 A4 00 00 02 3F 00"));  // any class
    EXPECT_EQ(1u, t.PendingFaults());
    t.ClearFaults();
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 3F 00"));
}

TEST(VtFaults, RulesCountIndependentlyAndMayAnswerData)
{
    CVirtualToken t;
    LoadFormatted(t);
    // Two rules on the same command: each counts every match; the first due one answers.
    t.AddFault(SVtFaultRule::ForIns(0x80, 0xA6, 0x6F01, 2));
    t.AddFault(SVtFaultRule::ForIns(0x80, 0xA6, 0x6F02, 2));
    t.AddFault(SVtFaultRule::ForIns(0x80, 0xA6, 0x6F03, 3));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 A6 00 00 02"));
    EXPECT_EQ(0x6F01, Sw(t, "80 A6 00 00 02"));
    EXPECT_EQ(0x6F03, Sw(t, "80 A6 00 00 02"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "80 A6 00 00 02"));

    // A made-up answer: a serial-number item of 10 bytes, which the host refuses.
    SVtFaultRule rule = SVtFaultRule::ForHeader(0x80, 0x32, 0x00, 0x00, VT_SW_OK);
    rule.m_vecData = Hex("03 0A 01 02 03 04 05 06 07 08 09 0A");
    t.AddFault(rule);
    CVtHostChannel ch(t);
    std::string strSerial;
    EXPECT_EQ(TSR_DATA_ERROR, ch.GetSN(&strSerial));
    EXPECT_EQ(TSR_OK, ch.GetSN(&strSerial));

    // A 6Cxx fault makes the host send the command again with that length.
    t.AddFault(SVtFaultRule::ForIns(0x80, 0x32, 0x6C0A));
    t.ClearApduLog();
    EXPECT_EQ(TSR_OK, ch.GetSN(&strSerial));
    std::vector<SVtApduLogEntry> log = t.GetApduLog();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(Hex("80 32 00 00 0A"), log[1].m_vecCommand);

    // A refused reset fails formatting at once.
    CVirtualToken t2;
    t2.AddFault(SVtFaultRule::ForHeader(0x00, 0x00, 0x00, 0x00, 0x6F00));
    EXPECT_EQ(CARD_SW(0x6F00), VtFormatToken(t2, SVtFormatParams()));
    EXPECT_EQ(1u, t2.GetApduLog().size());
}

// A token with something in every part of its state.
void Populate(CVirtualToken& t)
{
    LoadFormatted(t);
    SVtDeviceAttributes a = t.GetAttributes();
    a.m_vecSerial = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    a.m_nCapacity = 0x23456;
    ASSERT_TRUE(t.SetAttributes(a));
    const char* const kCmds[] = {
        "80 30 00 03 07 06 05 6C 61 62 65 6C",
        "00 A4 00 00 02 3F 00",
        "80 E0 01 00 0E 4F 02 20 00 F0 F0 00 00 FF 51 58 4B 45 59",
        "00 A4 00 00 02 4F 02",
        "80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00 FF 00",
        "80 E0 02 00 0E 04 EF 11 04 00 EF F2 39 30 FF 00 F2 00 F2",
        "80 E0 02 00 0B 02 EF 40 00 20 F0 F0 00 00 FF 00",
        "80 E0 02 00 0B 00 EF 01 02 00 F0 F0 01 00 FF 00",
        "80 E0 01 00 0E 5F 01 01 00 F0 F0 00 00 FF 51 58 4B 45 59",
        "00 A4 00 00 02 EF 01",
        "00 D6 00 05 03 01 02 03",
        "00 84 00 00 08",
    };
    for (const char* p : kCmds)
        ASSERT_EQ(VT_SW_OK, Sw(t, p)) << p;
    SVtSecurityState sec;
    sec.m_byMFLevel = 1;
    sec.m_byDFLevel = 2;
    sec.m_bDevAuth = true;
    t.SetSecurityState(sec);
}

TEST(VtSnapshot, RoundTrip)
{
    CVirtualToken t;
    Populate(t);
    std::vector<uint8_t> vecState = t.SaveState();

    CVirtualToken t2;
    ASSERT_EQ(TSR_OK, t2.LoadState(vecState));
    EXPECT_EQ(vecState, t2.SaveState());
    EXPECT_EQ((std::vector<uint16_t>{0x3F00, 0x4F02}), t2.CurrentDFPath());
    uint16_t wEF = 0;
    EXPECT_TRUE(t2.CurrentEF(&wEF));
    EXPECT_EQ(0xEF01, wEF);
    EXPECT_EQ(t.GetSecurityState(), t2.GetSecurityState());
    EXPECT_EQ(t.GetChallenge(), t2.GetChallenge());
    EXPECT_EQ("label", t2.GetAttributes().m_strLabel);
    EXPECT_EQ(0x23456u, t2.GetAttributes().m_nCapacity);
    // The restored token answers as the original: the selected file's data, the room.
    EXPECT_EQ(Hex("00 01 02 03 00"), Send(t2, "00 B0 00 04 05").m_vecData);
    EXPECT_EQ(Send(t, "80 26 00 00 02").m_vecData, Send(t2, "80 26 00 00 02").m_vecData);
    EXPECT_EQ(View(t, {0x3F00, 0x4F02, 0xEF11}).m_vecExtra, View(t2, {0x3F00, 0x4F02, 0xEF11}).m_vecExtra);

    // Through a file.
    testsupport::TempDir dir;
    std::string strPath = dir.File("token.state");
    ASSERT_EQ(TSR_OK, t.SaveStateToFile(strPath));
    CVirtualToken t3;
    ASSERT_EQ(TSR_OK, t3.LoadStateFromFile(strPath));
    EXPECT_EQ(vecState, t3.SaveState());
    EXPECT_EQ(TSR_FILE_NOT_FOUND, t3.LoadStateFromFile(dir.File("missing.state")));
    EXPECT_EQ(vecState, t3.SaveState());

    // An erased token saves and restores too.
    SVtSecurityState sec;
    sec.m_bExtAuth = true;  // a formatted token is erased after external authentication
    t3.SetSecurityState(sec);
    ASSERT_EQ(VT_SW_OK, Sw(t3, "80 0E 00 00 00"));
    ASSERT_EQ(TSR_OK, t2.LoadState(t3.SaveState()));
    EXPECT_TRUE(t2.CurrentDFPath().empty());
    EXPECT_EQ(0x6A82, Sw(t2, "00 A4 00 00 02 3F 00"));
}

TEST(VtSnapshot, MalformedStatesAreRefused)
{
    CVirtualToken src;
    Populate(src);
    const std::vector<uint8_t> vecGood = src.SaveState();

    CVirtualToken t;
    LoadFormatted(t);
    const std::vector<uint8_t> vecBefore = t.SaveState();

    // Every truncation and every extension is refused and changes nothing.
    for (size_t n = 0; n < vecGood.size(); ++n)
        ASSERT_EQ(TSR_DATA_ERROR, t.LoadState(vecGood.data(), n)) << n;
    std::vector<uint8_t> vecLonger(vecGood);
    vecLonger.push_back(0);
    EXPECT_EQ(TSR_DATA_ERROR, t.LoadState(vecLonger));
    EXPECT_EQ(TSR_DATA_ERROR, t.LoadState(nullptr, 10));
    EXPECT_EQ(vecBefore, t.SaveState());

    // Any single changed byte is refused, or yields a state that saves back to those very
    // bytes (the encoding has one form per state, so nothing was silently repaired).
    size_t nAccepted = 0;
    for (size_t i = 0; i < vecGood.size(); ++i) {
        for (uint8_t byFlip : {0x01, 0x80}) {
            std::vector<uint8_t> v(vecGood);
            v[i] ^= byFlip;
            CVirtualToken u;
            if (u.LoadState(v) == TSR_OK) {
                ++nAccepted;
                ASSERT_EQ(v, u.SaveState()) << "byte " << i;
            }
        }
    }
    EXPECT_GT(nAccepted, 0u);  // file contents, for one, take any value

    // Inconsistent trees, patched into a saved state whose node layout is kind, file id,
    // type, size: two files with one id in a directory, and a directory too small for its
    // children.
    CVirtualToken u;
    Populate(u);
    ASSERT_EQ(VT_SW_OK, Sw(u, "80 E0 02 00 0B 1E 00 01 03 00 F0 F0 00 00 FF 00"));
    const std::vector<uint8_t> vecBase = u.SaveState();
    ASSERT_EQ(TSR_OK, t.LoadState(vecBase));
    auto patch = [&](const std::vector<uint8_t>& vecFind, size_t nAt, const std::vector<uint8_t>& vecNew) {
        std::vector<uint8_t> v(vecBase);
        auto it = std::search(v.begin(), v.end(), vecFind.begin(), vecFind.end());
        EXPECT_TRUE(it != v.end());
        if (it != v.end())
            std::copy(vecNew.begin(), vecNew.end(), it + static_cast<std::ptrdiff_t>(nAt));
        return v;
    };
    EXPECT_EQ(TSR_DATA_ERROR, t.LoadState(patch(Hex("02 00 01 1E"), 1, Hex("00 00"))));
    EXPECT_EQ(TSR_DATA_ERROR, t.LoadState(patch(Hex("01 4F 02 00 00 00 20 00"), 4, Hex("00 00 01 00"))));
    EXPECT_EQ(vecBase, t.SaveState());
}

}  // namespace
}  // namespace vttest
