// An application's life over real pcscd: a formatted T=0 virtual token in this process,
// served in slot 1 of the vpcd reader ("Tessarin Smartcard Reader 00 01"), is driven
// through the PC/SC transport: application creation with its key records, the user PIN
// verified with the login flag shared through the PIN cache, a container whose private
// key is written in protected pieces, a wrong PIN, the change and the unblock of the PIN,
// the reset of the security state and the deletion. The card's state is read directly.
// scripts/pcsc-env.sh starts pcscd and names itself in ZMT300_PCSC_CTL; without it the
// test is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/fixture/VtFormatKey.h"
#include "vtoken/pcsc/VtVpcdClient.h"

#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/CDevice.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "platform/PlatPcsc.h"
#include "pcsc/SecondSlotCard.h"

namespace {

const char* const kReader = pcsctest::kSecondSlotReader;
const std::vector<uint8_t> kSerial = {0x54, 0x53, 0x56, 0x54, 0x00, 0x00, 0x00, 0x03};
const char* const kSerialText = "5453565400000003";
const u16 kApp = 0x4F02;

class PcscApplication : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("ZMT300_PCSC_CTL") == nullptr)
            GTEST_SKIP() << "pcscd with vtokend is not running (scripts/pcsc-env.sh start)";
        vtoken::SVtDeviceAttributes attr = m_token.GetAttributes();
        attr.m_vecSerial = kSerial;
        ASSERT_TRUE(m_token.SetAttributes(attr));
        ASSERT_EQ(vtoken::VtFormatTokenWithFormatKey(m_token), TSR_OK);
        vtoken::SVtOptions opt = m_token.GetOptions();
        opt.m_bT0 = true;
        m_token.SetOptions(opt);
        ASSERT_TRUE(m_card.Start());
        TSKeyMgrInit();
        m_bInit = true;
        ASSERT_EQ(IDevice::CreateIDevice(kReader, 0, &m_pDev), TSR_OK);
        ASSERT_NE(g_pPinCache, nullptr);
    }
    void TearDown() override
    {
        if (m_pDev != nullptr)
            m_pDev->Release();
        if (m_bInit) {
            u32 n = 16;
            if (g_pPinCache != nullptr)
                g_pPinCache->RemoveInfo(kSerialText, &n);
            TSKeyMgrFinal();
        }
        if (m_card.Serving()) {
            EXPECT_TRUE(m_card.Stop());
        }
    }
    int Tries(u8 byId)
    {
        vtoken::SVtKeyRecord r;
        return m_token.InspectKey({FID_MASTER_FILE, kApp}, 0x3A, byId, &r) ? r.RemainingTries() : -1;
    }

    vtoken::CVirtualToken m_token;
    pcsctest::CSecondSlotCard m_card{m_token};
    bool m_bInit = false;
    IDevice* m_pDev = nullptr;
};

TEST_F(PcscApplication, CreateLoginWriteKeysChangeUnblockAndDelete)
{
    u16 wMF = FID_MASTER_FILE;
    ASSERT_EQ(m_pDev->SelectFile(&wMF), TSR_OK);
    u16 wApp = kApp;
    u32 nSize = 0x3000;
    ASSERT_EQ(m_pDev->CreateApp(&wApp, &nSize, nullptr, nullptr, "admin-12", 5, "user-123", 3), TSR_OK);
    std::vector<vtoken::SVtKeyRecord> recs;
    ASSERT_TRUE(m_token.InspectKeys({FID_MASTER_FILE, kApp}, &recs));
    EXPECT_EQ(recs.size(), 7u);
    EXPECT_EQ(Tries(1), 5);
    EXPECT_EQ(Tries(0), 3);
    EXPECT_EQ(m_pDev->GetLoginState(), 0u);

    u32 nUser = 1, nAdmin = 0;
    ASSERT_EQ(m_pDev->VerifyPIN("user-123", &nUser), TSR_OK);
    EXPECT_EQ(m_pDev->GetLoginState(), 1u);
    EXPECT_TRUE(m_token.GetSecurityState().m_bUserPin);

    // A container and its private key in protected pieces.
    ASSERT_EQ(m_pDev->CreateContainer(0, 1), TSR_OK);
    std::vector<uint8_t> key(300);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i * 7 + 3);
    u16 wFid = FID_PRIKEY_SIGN, wOffset = 0;
    u32 nLen = static_cast<u32>(key.size()), nMode = FILE_TRANSFER_PROTECTED;
    ASSERT_EQ(m_pDev->WriteFile(&wFid, &wOffset, key.data(), &nLen, &nMode), TSR_OK);
    vtoken::SVtFileView v;
    ASSERT_TRUE(m_token.InspectFile({FID_MASTER_FILE, kApp, FID_PRIKEY_SIGN}, &v));
    EXPECT_EQ(std::vector<uint8_t>(v.m_vecContent.begin(), v.m_vecContent.begin() + 300), key);

    // A wrong PIN forgets the login; the change and the unblock prove the old PINs.
    EXPECT_EQ(m_pDev->VerifyPIN("user-bad", &nUser), 0xC00063C2u);
    EXPECT_EQ(m_pDev->GetLoginState(), 0u);
    EXPECT_EQ(Tries(0), 2);
    ASSERT_EQ(m_pDev->ChangePIN("user-123", "user-456", &nUser), TSR_OK);
    PinInfo info = {0, 0, 0};
    ASSERT_EQ(m_pDev->GetPINInfo(&info, &nUser), TSR_OK);
    EXPECT_EQ(info.ulChanged, 1u);
    EXPECT_EQ(m_pDev->UnlockPIN("admin-bad", "user-789"), 0xC0006988u);
    ASSERT_EQ(m_pDev->UnlockPIN("admin-12", "user-789"), TSR_OK);
    EXPECT_EQ(Tries(0), 3);
    ASSERT_EQ(m_pDev->VerifyPIN("user-789", &nUser), TSR_OK);
    ASSERT_EQ(m_pDev->VerifyPIN("admin-12", &nAdmin), TSR_OK);
    EXPECT_EQ(m_pDev->GetLoginState(), 1u);

    ASSERT_EQ(m_pDev->ClearSecueState(), TSR_OK);
    EXPECT_EQ(m_pDev->GetLoginState(), 0u);
    EXPECT_FALSE(m_token.GetSecurityState().m_bUserPin);

    ASSERT_EQ(m_pDev->SelectFile(&wMF), TSR_OK);
    ASSERT_EQ(m_pDev->DeleteApp(&wApp), TSR_OK);
    EXPECT_FALSE(m_token.InspectFile({FID_MASTER_FILE, kApp}, &v));
}

}  // namespace
