// Two processes on one token through the card proxy: one loops SKF_VerifyPIN while the
// other loops SKF_GenRandom. The random numbers' challenges never land between a PIN
// check's challenge and its VERIFY, so no correct PIN costs a try.
#include "it_skf_util.h"

#include <memory>
#include <string>

#include "support/TestSupport.h"
#include "vtoken/pcsc/VtCardProxy.h"

using namespace skftest;

namespace {

const int kRounds = 40;

// args[0]: the card server's port, args[1]: the rounds. Connects, says "ready", waits for
// "go", draws random numbers and reports "done <failures>".
SKF_CHILD_SCENARIO(random_loop)
{
    if (args.size() < 2)
        return 2;
    const uint16_t wPort = static_cast<uint16_t>(std::stoi(args[0]));
    const int nRounds = std::stoi(args[1]);
    TSKeyMgrInit();
    vtoken::CVtPcscDouble pcsc;
    vtoken::CVtRemoteCard card(wPort);
    pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(0), &card);
    plat::SetPcscForTests(&pcsc);
    SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
    g_pTokenMgr = CTokenMgr::GetInstance();
    DEVHANDLE h = nullptr;
    std::string strName = vtoken::CVtPcscDouble::MakerReaderName(0);
    if (!card.Connected() || SKF_ConnectDev(const_cast<char*>(strName.c_str()), &h) != SAR_OK) {
        testsupport::ChildSend("error");
        return 1;
    }
    testsupport::ChildSend("ready");
    int nFail = 0;
    if (testsupport::ChildExpect("go")) {
        BYTE b[300];
        for (int i = 0; i < nRounds; ++i)
            nFail += SKF_GenRandom(h, b, sizeof(b)) == SAR_OK ? 0 : 1;
    }
    testsupport::ChildSend("done " + std::to_string(nFail));
    SKF_DisConnectDev(h);
    SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_DETACH, nullptr);
    TSKeyMgrFinal();
    plat::SetPcscForTests(nullptr);
    return 0;
}

class SkfRandomMp : public SkfTest {};

}  // namespace

TEST_F(SkfRandomMp, VerifyPinLoopNeverLosesATryToRandomNumbers)
{
    // The token lives here and is served to both processes; this one reaches it through
    // the proxy as well, so that every exchange is one of the server's.
    vtoken::CVirtualToken tok;
    vtoken::SVtFormatParams params = Params();
    ASSERT_EQ(vtoken::VtFormatToken(tok, params), TSR_OK);
    vtoken::CVtCardServer server(tok);
    ASSERT_TRUE(server.Start());
    vtoken::CVtRemoteCard card(server.Port());
    ASSERT_TRUE(card.Connected());
    ASSERT_TRUE(m_pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(0), &card));
    DEVHANDLE h = Dev();
    HAPPLICATION hApp = App(h, "pins");
    ULONG ulMax = 0, ulLeft = 0;
    BOOL bDefault = FALSE;
    ASSERT_EQ(SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_OK);

    testsupport::Child child;
    ASSERT_TRUE(child.Start("random_loop", {std::to_string(server.Port()), std::to_string(kRounds * 2)}));
    ASSERT_TRUE(child.Expect("ready"));
    ASSERT_TRUE(child.Send("go"));
    int nFail = 0;
    for (int i = 0; i < kRounds; ++i) {
        ULONG retry = 0;
        const ULONG rv = SKF_VerifyPIN(hApp, USER_TYPE, S(kUserPin), &retry);
        if (rv != SAR_OK) {
            ++nFail;
            ADD_FAILURE() << "round " << i << ": 0x" << std::hex << rv << ", tries left " << retry;
            ULONG ulMaxNow = 0;
            SKF_GetPINInfo(hApp, USER_TYPE, &ulMaxNow, &ulLeft, &bDefault);
            if (ulLeft <= 2)
                break;  // stop before the PIN locks
        }
    }
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(line, "done 0");
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(nFail, 0);
    ASSERT_EQ(SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_OK);
    EXPECT_EQ(ulLeft, ulMax) << "no try lost";
    m_pcsc.RemoveReader(vtoken::CVtPcscDouble::MakerReaderName(0));
}
