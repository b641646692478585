// The SKF object layer over real pcscd: a formatted virtual token in this process, served
// in slot 1 of the vpcd reader ("Tessarin Smartcard Reader 00 01"), is connected by its
// reader name; an application is created, opened, logged into and switched away from and
// back (the token forgets the PIN on a directory SELECT and the object verifies it again),
// a container and a user file are made and deleted, the application is deleted, and every
// handle is closed. scripts/pcsc-env.sh starts pcscd and names itself in ZMT300_PCSC_CTL;
// without it the test is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/pcsc/VtVpcdClient.h"

#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "platform/PlatPcsc.h"

namespace {

const char* const kReader = "Tessarin Smartcard Reader 00 01";
const uint16_t kPort = 35971;
const uint32_t kWaitMs = 30000;
const std::vector<uint8_t> kSerial = {0x54, 0x53, 0x56, 0x54, 0x00, 0x00, 0x00, 0x05};
const char* const kSerialText = "5453565400000005";

bool WaitForReader(bool bPresent)
{
    plat::IPcsc* p = plat::GetPcsc();
    plat::PCSC_CONTEXT ctx = 0;
    if (p->EstablishContext(plat::PCSC_SCOPE_USER, &ctx) != plat::PCSC_S_SUCCESS)
        return false;
    plat::PcscReaderState s;
    s.reader = kReader;
    bool bOk = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (p->GetStatusChange(ctx, static_cast<uint32_t>(left.count()), &s, 1) != plat::PCSC_S_SUCCESS)
            break;
        if ((bPresent && (s.eventState & plat::PCSC_STATE_PRESENT) != 0) ||
            (!bPresent && (s.eventState & plat::PCSC_STATE_EMPTY) != 0)) {
            bOk = true;
            break;
        }
        s.currentState = s.eventState & ~plat::PCSC_STATE_CHANGED;
    }
    p->ReleaseContext(ctx);
    return bOk;
}

class PcscSkObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("ZMT300_PCSC_CTL") == nullptr)
            GTEST_SKIP() << "pcscd with vtokend is not running (scripts/pcsc-env.sh start)";
        vtoken::SVtDeviceAttributes attr = m_token.GetAttributes();
        attr.m_vecSerial = kSerial;
        ASSERT_TRUE(m_token.SetAttributes(attr));
        vtoken::SVtFormatParams params;
        params.m_nAppDivisor = 3;
        ASSERT_EQ(vtoken::VtFormatToken(m_token, params), TSR_OK);
        m_thread = std::thread([this] { m_client.Run(m_bStop); });
        m_bServing = true;
        ASSERT_TRUE(WaitForReader(true));
        TSKeyMgrInit();
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
        m_bInit = true;
        // Start from no records of this token.
        for (ICache* p : {OpenDevInfoCache(), OpenTokenSessionKeyCache(), OpenFormatInfoCache()}) {
            u32 n = 16;
            if (p != nullptr)
                p->RemoveInfo(kSerialText, &n);
        }
    }
    void TearDown() override
    {
        if (m_bInit) {
            EXPECT_EQ(CKeyObjectManager::GetInstance()->Count(), 0u);
            SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_DETACH, nullptr);
            TSKeyMgrFinal();
        }
        if (m_bServing) {
            m_bStop.store(true);
            m_thread.join();
            EXPECT_TRUE(WaitForReader(false));
        }
    }

    vtoken::CVirtualToken m_token;
    vtoken::CVtVpcdClient m_client{m_token, "127.0.0.1", kPort};
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    bool m_bServing = false;
    bool m_bInit = false;
};

TEST_F(PcscSkObjects, ApplicationsPinsContainersAndFilesByReaderName)
{
    CKeyObjectManager* m = CKeyObjectManager::GetInstance();
    CSKeyDevice* pDev = new CSKeyDevice();
    ASSERT_EQ(pDev->ConnectDev(kReader), 0u);
    ASSERT_EQ(m->AddSKeyObject(pDev), 0u);
    const u64 hDev = pDev->GetHandle();
    pDev->Release();
    EXPECT_EQ(std::string(pDev->GetSN()), kSerialText);
    EXPECT_EQ(pDev->GetDevInit(), 1u);

    ASSERT_EQ(CKeyObjectManager::CheckDeviceIsInMF(pDev), 0u);
    ASSERT_EQ(pDev->SetAppIDInShareMemory(FID_MASTER_FILE), 0u);
    u32 a = 8, u = 6, rights = 0x10;
    CSKeyApplication* pApp = nullptr;
    ASSERT_EQ(pDev->CreateApplication("pcscapp", "admin-1234", &a, "user-123456", &u, &rights, &pApp), 0u);
    ASSERT_EQ(m->AddSKeyObject(pApp), 0u);
    pApp->Release();
    ASSERT_EQ(pDev->SetAppIDInShareMemory(pApp->GetAppID()), 0u);

    u32 type = SK_PIN_USER, retry = 0;
    EXPECT_EQ(pApp->VerifyPIN(&type, "wrong-pin", &retry), TSR_PIN_INCORRECT);
    EXPECT_EQ(retry, 5u);
    ASSERT_EQ(pApp->VerifyPIN(&type, "user-123456", &retry), 0u);
    EXPECT_EQ(retry, 6u);

    // Away to the master file and back: the token forgot the PIN, the object verifies it
    // again with the PIN it keeps.
    ASSERT_EQ(CKeyObjectManager::CheckDeviceIsInMF(pDev), 0u);
    ASSERT_EQ(pApp->SwitchToCurrent(0), 0u);
    EXPECT_TRUE(m_token.GetSecurityState().m_bUserPin);

    CSKeyContainer* pCon = new CSKeyContainer(pApp);
    ASSERT_EQ(pApp->CreateContainer("pcsc-box", &pCon), 0u);
    ASSERT_EQ(m->AddSKeyObject(pCon), 0u);
    pCon->Release();
    ASSERT_EQ(pApp->CreateFile("notes", 64, 0xFF, 0x10), 0u);
    const u8 data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(pApp->WriteFile("notes", 10, data, 5), 0u);
    u8 back[5] = {};
    u32 len = 0;
    ASSERT_EQ(pApp->ReadFile("notes", 10, 5, back, &len), 0u);
    EXPECT_EQ(std::vector<u8>(back, back + len), std::vector<u8>(data, data + 5));

    char names[64];
    u32 n = sizeof(names);
    ASSERT_EQ(pDev->EnumApplication(names, &n), 0u);
    EXPECT_EQ(std::string(names), "pcscapp");

    ASSERT_EQ(pApp->SwitchToCurrent(0), 0u);
    EXPECT_EQ(pApp->DeleteFile("notes"), 0u);
    EXPECT_EQ(pApp->DeleteContainer("pcsc-box"), 0u);
    EXPECT_EQ(m->DeleteSKeyObject(pApp->GetHandle()), 0u);
    ASSERT_EQ(CKeyObjectManager::CheckDeviceIsInMF(pDev), 0u);
    EXPECT_EQ(pDev->DeleteApplication("pcscapp"), 0u);
    EXPECT_EQ(m->DeletDeviceObject(hDev), 0u);
    EXPECT_EQ(m->Count(), 0u);
}

}  // namespace
