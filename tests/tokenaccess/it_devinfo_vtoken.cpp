// Device information against the virtual token in a reader of the smart-card service
// double; the token's own state is read through its inspection interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_device_ccid_util.h"

using namespace devtest;
using vtoken::CVtPcscDouble;

namespace {

// Fixture with one formatted token in a reader and one device open on it. Tests change or read the
// token directly through m_pToken and compare that with what m_pDev reports.
class DevInfoVtTest : public CcidTest {
protected:
    void SetUp() override
    {
        CcidTest::SetUp();
        m_pToken = &AddFormattedToken(CVtPcscDouble::MakerReaderName(0));
        m_pDev = Create(CVtPcscDouble::MakerReaderName(0));
        // A fatal failure in SetUp makes the framework skip the test body, so the tests use m_pDev
        // without a null check.
        ASSERT_NE(m_pDev, nullptr);
    }
    // Switches the protocol on the token while the device stays open; the other options are kept.
    void UseT0(bool bT0)
    {
        vtoken::SVtOptions opt = m_pToken->GetOptions();
        opt.m_bT0 = bT0;
        m_pToken->SetOptions(opt);
    }
    vtoken::CVirtualToken* m_pToken = nullptr;
    IDevice* m_pDev = nullptr;
};

TEST_F(DevInfoVtTest, SerialNumbersOfBothLengthsInBothFramings)
{
    const struct {
        Bytes serial;
        const char* szText;
    } cases[] = {
        {Hex("54 53 56 54 00 00 00 01"), "5453565400000001"},
        {Hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"), "00112233445566778899AABBCCDDEEFF"},
    };
    // Two protocols and two serial numbers make four rounds. Eight bytes become 16 hex digits and
    // sixteen become 32, in upper case, and both calls must give the same text.
    for (bool bT0 : {false, true}) {
        UseT0(bT0);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.szText) + (bT0 ? " T=0" : " T=1"));
            vtoken::SVtDeviceAttributes attr = m_pToken->GetAttributes();
            attr.m_vecSerial = c.serial;
            ASSERT_TRUE(m_pToken->SetAttributes(attr));
            char szSN[DEV_SN_TEXT_LEN];
            ASSERT_EQ(m_pDev->GetSN(szSN), TSR_OK);
            EXPECT_STREQ(szSN, c.szText);
            ASSERT_EQ(m_pDev->GetSNEx(szSN), TSR_OK);
            EXPECT_STREQ(szSN, c.szText);
        }
    }
    // A serial number the device layer cannot use.
    vtoken::SVtDeviceAttributes attr = m_pToken->GetAttributes();
    // The token accepts ten bytes, so the error comes from reading them back. The loop ended with
    // T=0, which is still in use here.
    attr.m_vecSerial = Fill(10, 1);
    ASSERT_TRUE(m_pToken->SetAttributes(attr));
    char szSN[DEV_SN_TEXT_LEN];
    EXPECT_EQ(m_pDev->GetSN(szSN), TSR_DATA_ERROR);
}

TEST_F(DevInfoVtTest, LabelRoundTrip)
{
    char szLabel[DEV_LABEL_TEXT_LEN];
    ASSERT_EQ(m_pDev->GetLabel(szLabel), TSR_OK);
    EXPECT_STREQ(szLabel, "Virtual Token");

    // Labels of 1, 16 and 32 characters. Each is also read from the token itself, because a
    // matching mistake in SetLabel and GetLabel would cancel out in a plain round trip.
    for (const std::string& strLabel : {std::string("a"), std::string("Round trip label"), std::string(32, 'L')}) {
        ASSERT_EQ(m_pDev->SetLabel(strLabel.c_str()), TSR_OK) << strLabel;
        EXPECT_EQ(m_pToken->GetAttributes().m_strLabel, strLabel);
        ASSERT_EQ(m_pDev->GetLabel(szLabel), TSR_OK);
        EXPECT_EQ(std::string(szLabel), strLabel);
    }
    UseT0(true);
    ASSERT_EQ(m_pDev->SetLabel("over T=0"), TSR_OK);
    ASSERT_EQ(m_pDev->GetLabel(szLabel), TSR_OK);
    EXPECT_STREQ(szLabel, "over T=0");
}

TEST_F(DevInfoVtTest, DeviceInformationRoomAndChallenge)
{
    DeviceInfoRecord info;
    ASSERT_EQ(m_pDev->GetDevInfo(&info), TSR_OK);
    const vtoken::SVtDeviceAttributes attr = m_pToken->GetAttributes();
    EXPECT_STREQ(info.szLabel, "Virtual Token");
    EXPECT_STREQ(info.szSerialNumber, "5453565400000001");
    // One byte holds both numbers, the major in the high four bits and the minor in the low four:
    // 0x21 would read as 2 and 1.
    EXPECT_EQ(info.byFirmwareVersionMajor, attr.m_vecFirmware[0] >> 4);
    EXPECT_EQ(info.byFirmwareVersionMinor, attr.m_vecFirmware[0] & 0x0F);
    EXPECT_EQ(info.byDevAuthAlg, attr.m_byAuthAlg);
    EXPECT_EQ(+info.ulAlgSymCap, attr.m_bySymCaps);
    EXPECT_EQ(+info.ulAlgHashCap, attr.m_byHashCaps);
    EXPECT_EQ(+info.ulAlgAsymCap, attr.m_byAsymCaps);

    u32 nRoom = 0;
    ASSERT_EQ(m_pDev->GetAvailableRoom(&nRoom), TSR_OK);
    vtoken::SVtFileView mf;
    // The expected room is the free space of the master file, taken from the token and not through
    // the device.
    ASSERT_TRUE(m_pToken->InspectFile({FID_MASTER_FILE}, &mf));
    EXPECT_EQ(nRoom, mf.m_nFreeRoom);

    u8 byRandom[16];
    // The length goes in as the buffer size, and the 16 bytes must equal the challenge that the
    // token now holds.
    u8 nLen = sizeof(byRandom);
    ASSERT_EQ(m_pDev->GetChallenge(byRandom, &nLen), TSR_OK);
    EXPECT_EQ(Bytes(byRandom, byRandom + 16), m_pToken->GetChallenge());

    // No step of this test selects another directory, so the master file must still be the current
    // one.
    u16 wDF = 0;
    ASSERT_EQ(m_pDev->GetCurrentDFFid(&wDF), TSR_OK);
    EXPECT_EQ(wDF, FID_MASTER_FILE);
}

}  // namespace
