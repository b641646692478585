// The answer-length limit of a transport in the token's options: an answer longer than
// the limit answers 61xx and GET RESPONSE serves it in pieces of at most the limit; the
// pieces put together are the answer.
#include <gtest/gtest.h>

#include "VtTestUtil.h"

namespace {

using namespace vtoken;

TEST(VtAnswerLimit, LongAnswersComeInPiecesOfTheLimit)
{
    CVirtualToken t;
    SVtOptions opt = t.GetOptions();
    opt.m_nMaxAnswerData = 100;
    t.SetOptions(opt);

    // 240 bytes of challenge: 61 64, then pieces of 100, 100 and 40.
    SVtResponse r = t.Transmit(std::vector<uint8_t>{0x00, 0x84, 0x00, 0x00, 0xF0});
    EXPECT_EQ(r.m_wSW, 0x6164);
    EXPECT_TRUE(r.m_vecData.empty());
    std::vector<uint8_t> whole;
    uint8_t byLe = 0x64;
    for (uint16_t wNext : {0x6164, 0x6128, 0x9000}) {
        r = t.Transmit(std::vector<uint8_t>{0x00, 0xC0, 0x00, 0x00, byLe});
        EXPECT_EQ(r.m_wSW, wNext);
        whole.insert(whole.end(), r.m_vecData.begin(), r.m_vecData.end());
        byLe = static_cast<uint8_t>(wNext & 0xFF);
    }
    EXPECT_EQ(whole.size(), 240u);
    EXPECT_EQ(whole, t.GetChallenge());

    // A GET RESPONSE asking for more than the limit is told the right length.
    t.Transmit(std::vector<uint8_t>{0x00, 0x84, 0x00, 0x00, 0xF0});
    r = t.Transmit(std::vector<uint8_t>{0x00, 0xC0, 0x00, 0x00, 0xF0});
    EXPECT_EQ(r.m_wSW, 0x6C64);
    // Answers within the limit come whole.
    r = t.Transmit(std::vector<uint8_t>{0x00, 0x84, 0x00, 0x00, 0x64});
    EXPECT_EQ(r.m_wSW, 0x9000);
    EXPECT_EQ(r.m_vecData.size(), 100u);
}

}  // namespace
