// The token object model over real pcscd: a token that leaves its reader behind pcscd is
// closed in every process through the token manager's device monitor. The card, a virtual
// token formatted by FormatKey with the SKF layer's application, is served in slot 1
// ("... 00 01") by this process through vpcd; two children each hold a session on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "SecondSlotCard.h"
#include "TokenObjFixture.h"
#include "vtoken/pcsc/VtVpcdClient.h"

#include "support/TestSupport.h"

namespace {

const char* const kReader = "Tessarin Smartcard Reader 00 01";

bool PcscRunning() { return std::getenv("ZMT300_PCSC_CTL") != nullptr; }

// Waits for the monitor to report a change, at most about a minute.
bool WaitRemoved(IToken* p)
{
    for (int i = 0; i < 60 && !p->IsRemoved(); ++i) {
        u32 nSlot = 0;
        CTokenMgr::GetInstance()->WaitForSlotEvent(0, &nSlot);
    }
    return p->IsRemoved() != 0;
}

SKF_CHILD_SCENARIO(pcsc_holder)
{
    TSKeyMgrInit();
    SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    pMgr->Initialize();
    u32 bPresent = 1, n = 12, ids[12];
    pMgr->GetSlotList(TOKEN_SLOTS_PKCS11, &bPresent, ids, &n);
    IToken* p = nullptr;
    u32 type = TOKEN_ID_DEVNAME;
    int rc = 0;
    if (pMgr->GetToken(kReader, &type, &p) != TSR_OK || p == nullptr)
        rc = 2;
    ISession* s = nullptr;
    if (rc == 0 && p->OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
        rc = 3;
    testsupport::ChildSend(rc == 0 ? "open" : "failed");
    if (rc == 0) {
        testsupport::ChildExpect("removed?");
        const bool bRemoved = WaitRemoved(p);
        testsupport::ChildSend(bRemoved ? "removed" : "still");
        if (p->CloseSession(s) != TSR_DEVICE_REMOVED)
            rc = 4;
        if (pMgr->CheckToken(p) != TSR_INVALID_HANDLE)
            rc = 5;
        pMgr->ReleaseToken(p);
    }
    pMgr->Finalize();
    CTokenMgr::GetInstance()->Destroy();
    SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_DETACH, nullptr);
    TSKeyMgrFinal();
    return rc;
}

TEST(PcscTokenObject, RemovedTokenIsClosedInEveryProcess)
{
    if (!PcscRunning())
        GTEST_SKIP() << "pcscd with vtokend is not running (scripts/pcsc-env.sh start)";
    vtoken::SVtFormatParams params;
    const std::vector<uint8_t>& state = tokobj::FormattedState(params, true);
    vtoken::CVirtualToken token;
    ASSERT_EQ(token.LoadState(state), TSR_OK);
    vtoken::SVtDeviceAttributes attr = token.GetAttributes();
    attr.m_vecSerial.back() = 0x17;
    ASSERT_TRUE(token.SetAttributes(attr));
    // The children look for the token only once pcscd shows it in the reader.
    pcsctest::CSecondSlotCard card(token);
    ASSERT_TRUE(card.Start()) << "the card did not appear in " << kReader;

    testsupport::Child kids[2];
    for (auto& k : kids) {
        ASSERT_TRUE(k.Start("pcsc_holder"));
        EXPECT_TRUE(k.Expect("open", 60000));
    }
    // The card leaves the reader behind pcscd's back.
    EXPECT_TRUE(card.Stop());
    for (auto& k : kids) {
        ASSERT_TRUE(k.Send("removed?"));
        EXPECT_TRUE(k.Expect("removed", 90000));
        EXPECT_EQ(k.Wait(60000), 0);
    }
}

}  // namespace
