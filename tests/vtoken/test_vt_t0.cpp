// T=0 framing of the virtual token (61xx and GET RESPONSE, 6Cxx) and the host's handling
// of it: everything the host sends works the same with and without T=0.
#include "VtTestUtil.h"

#include "vtoken/fixture/VtHostChannel.h"

namespace vttest {
namespace {

void SetT0(CVirtualToken& t, bool bOn)
{
    SVtOptions opt = t.GetOptions();
    opt.m_bT0 = bOn;
    t.SetOptions(opt);
}

TEST(VtT0, CommandWithoutDataAndWrongLeAnswers6C)
{
    CVirtualToken t;
    LoadFormatted(t);
    SetT0(t, true);
    // Serial number: 10 bytes, asked with Le 0x31.
    SVtResponse r = Send(t, "80 32 00 00 31");
    EXPECT_EQ(0x6C0A, r.m_wSW);
    EXPECT_TRUE(r.m_vecData.empty());
    r = Send(t, "80 32 00 00 0A");
    EXPECT_EQ(VT_SW_OK, r.m_wSW);
    EXPECT_EQ(10u, r.m_vecData.size());
    // Capabilities asked with Le 00 (256).
    EXPECT_EQ(0x6C03, Sw(t, "80 32 00 07 00"));
    // A read that meets the end of the file names the bytes that are left.
    ASSERT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 01"));
    EXPECT_EQ(0x6C10, Sw(t, "00 B0 00 F0 80"));
    EXPECT_EQ(16u, Send(t, "00 B0 00 F0 10").m_vecData.size());
    // Exact lengths, and answers without data, are not framed.
    EXPECT_EQ(8u, Send(t, "00 84 00 00 08").m_vecData.size());
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 01"));
    EXPECT_EQ(0x6B00, Sw(t, "00 B0 01 00 10"));

    // Without T=0 the answer comes whole whatever Le says.
    SetT0(t, false);
    r = Send(t, "80 32 00 00 31");
    EXPECT_EQ(VT_SW_OK, r.m_wSW);
    EXPECT_EQ(10u, r.m_vecData.size());
    EXPECT_EQ(16u, Send(t, "00 B0 00 F0 80").m_vecData.size());
}

TEST(VtT0, CommandWithDataAnswers61AndGetResponseServesIt)
{
    CVirtualToken t;
    LoadFormatted(t);
    std::vector<uint8_t> vecFci = Send(t, "00 A4 00 00 02 3F 00").m_vecData;
    ASSERT_GE(vecFci.size(), 3u);
    ASSERT_EQ(0x6F, vecFci[0]);

    SetT0(t, true);
    SVtResponse r = Send(t, "00 A4 00 00 02 3F 00");
    EXPECT_EQ(VtSwMoreData(vecFci.size()), r.m_wSW);
    EXPECT_TRUE(r.m_vecData.empty());
    r = t.Transmit({0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(vecFci.size())});
    EXPECT_EQ(VT_SW_OK, r.m_wSW);
    EXPECT_EQ(vecFci, r.m_vecData);
    EXPECT_EQ(0x6985, Sw(t, "00 C0 00 00 01"));  // served once

    // In pieces: 61xx with each piece while more remain; too long a request gets 6Cxx
    // and keeps the answer.
    ASSERT_EQ(VtSwMoreData(vecFci.size()), Sw(t, "00 A4 00 00 02 3F 00"));
    r = Send(t, "00 C0 00 00 04");
    EXPECT_EQ(VtSwMoreData(vecFci.size() - 4), r.m_wSW);
    EXPECT_EQ(std::vector<uint8_t>(vecFci.begin(), vecFci.begin() + 4), r.m_vecData);
    EXPECT_EQ(VtSwWrongLe(vecFci.size() - 4), Sw(t, "00 C0 00 00 FF"));
    r = t.Transmit({0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(vecFci.size() - 4)});
    EXPECT_EQ(VT_SW_OK, r.m_wSW);
    EXPECT_EQ(std::vector<uint8_t>(vecFci.begin() + 4, vecFci.end()), r.m_vecData);

    // Any other command drops a waiting answer.
    ASSERT_EQ(VtSwMoreData(vecFci.size()), Sw(t, "00 A4 00 00 02 3F 00"));
    EXPECT_EQ(0x6C02, Sw(t, "80 A6 00 00 00"));
    EXPECT_EQ(0x6985, Sw(t, "00 C0 00 00 01"));
    // So does a reset, and switching T=0 off.
    ASSERT_EQ(VtSwMoreData(vecFci.size()), Sw(t, "00 A4 00 00 02 3F 00"));
    t.Reset();
    EXPECT_EQ(0x6985, Sw(t, "00 C0 00 00 01"));
    ASSERT_EQ(VtSwMoreData(vecFci.size()), Sw(t, "00 A4 00 00 02 3F 00"));
    SetT0(t, false);
    EXPECT_EQ(0x6985, Sw(t, "00 C0 00 00 01"));

    // A refusal is not framed, and a command with data but no answer data gives 9000.
    SetT0(t, true);
    EXPECT_EQ(0x6A82, Sw(t, "00 A4 00 00 02 EF 09"));
    EXPECT_EQ(VT_SW_OK, Sw(t, "00 A4 00 00 02 00 01"));
}

TEST(VtT0, HostExchangeGivesTheSameResults)
{
    // The host sequence of formatting, a write and a read, with and without T=0: the same
    // results and the same card state; with T=0 the exchange went through 61xx and 6Cxx.
    std::vector<uint8_t> vecStates[2];
    std::vector<uint8_t> vecReads[2];
    std::string strSerials[2];
    for (int i = 0; i < 2; ++i) {
        CVirtualToken t;
        SetT0(t, i == 1);
        ASSERT_EQ(TSR_OK, VtFormatToken(t, SVtFormatParams()));
        CVtHostChannel ch(t);
        std::vector<uint8_t> vecData(300);
        for (size_t k = 0; k < vecData.size(); ++k)
            vecData[k] = static_cast<uint8_t>(k * 7);
        ASSERT_EQ(TSR_OK, ch.WriteFile(FID_APPINFO, 100, vecData));
        ASSERT_EQ(TSR_OK, ch.ReadFile(FID_APPINFO, 90, 330, &vecReads[i]));
        ASSERT_EQ(TSR_OK, ch.GetSN(&strSerials[i]));
        std::vector<uint8_t> vecFci;
        ASSERT_EQ(TSR_OK, ch.Select(FID_MF, &vecFci));
        EXPECT_EQ(0x6F, vecFci.at(0));
        vecStates[i] = t.SaveState();

        bool bSeen61 = false, bSeen6C = false;
        for (const SVtApduLogEntry& e : t.GetApduLog()) {
            bSeen61 |= (e.m_response.m_wSW & 0xFF00) == 0x6100;
            bSeen6C |= (e.m_response.m_wSW & 0xFF00) == 0x6C00;
        }
        EXPECT_EQ(i == 1, bSeen61);
        EXPECT_EQ(i == 1, bSeen6C);
    }
    EXPECT_EQ(vecStates[0], vecStates[1]);
    EXPECT_EQ(vecReads[0], vecReads[1]);
    EXPECT_EQ(strSerials[0], strSerials[1]);
    ASSERT_EQ(330u, vecReads[0].size());
    EXPECT_EQ(0, vecReads[0][0]);
    EXPECT_EQ(static_cast<uint8_t>(5 * 7), vecReads[0][15]);
}

TEST(VtT0, ChainedAnswerThatDoesNotFitTheHostBuffer)
{
    CVirtualToken t;
    LoadFormatted(t);
    SetT0(t, true);
    CVtHostChannel ch(t);
    std::vector<uint8_t> vecFci{0xAA};
    EXPECT_EQ(TSR_BUFFER_TOO_SMALL, ch.Send(Hex("00 A4 00 00 02 3F 00"), &vecFci, 4));
    EXPECT_EQ(std::vector<uint8_t>{0xAA}, vecFci);
}

}  // namespace
}  // namespace vttest
