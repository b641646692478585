// The login flag across processes: a user-PIN verification in one process is the login
// state of the token in another, and every attempt, the reset of the security state and
// a directory SELECT answering its control information in any process clear it for all.
// Both processes talk to scripted tokens with the same serial number.
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "test_secure_util.h"

using namespace smtest;

namespace {

// A scripted token as SmTest sets it up, for the child.
struct CPeerToken {
    CPeerToken()
    {
        TSKeyMgrInit();
        m_rvOpen = m_dev.Open("SM-SCRIPT-DEVICE");
        m_card.m_onOther = [](const Bytes& c) {
            // A directory answers with its control information.
            return c[1] == 0xA4 ? Answer::Ok(Hex("6F 05 84 03 51 58 4B")) : Answer::Ok();
        };
    }
    ~CPeerToken() { TSKeyMgrFinal(); }
    devtest::CScriptDevice m_dev;
    CSmCard m_card{m_dev};
    TSRV m_rvOpen = TSR_FAIL;
};

// Reads commands from the parent and answers each with one line:
//   state -> the login state (0 or 1)
//   verify / wrong / admin -> the result of a user, wrong user or administrator VERIFY
//   clear -> the result of the security reset
//   select -> the result of a SELECT of the master file
SKF_CHILD_SCENARIO(pin_peer)
{
    (void)args;
    CPeerToken t;
    if (t.m_rvOpen != TSR_OK || g_pPinCache == nullptr) {
        testsupport::ChildSend("open failed");
        return 1;
    }
    testsupport::ChildSend("ready");
    std::string strLine;
    while (testsupport::ChildReadLine(&strLine)) {
        u32 nUser = 1, nAdmin = 0;
        u16 wMF = FID_MASTER_FILE;
        TSRV rv = TSR_OK;
        if (strLine == "state") {
            testsupport::ChildSend(std::to_string(t.m_dev.GetLoginState()));
            continue;
        } else if (strLine == "verify") {
            rv = t.m_dev.VerifyPIN("user-pin", &nUser);
        } else if (strLine == "wrong") {
            t.m_card.Queue(0x20, 0x63C1);
            rv = t.m_dev.VerifyPIN("bad-pin", &nUser);
        } else if (strLine == "admin") {
            rv = t.m_dev.VerifyPIN("admin-pin", &nAdmin);
        } else if (strLine == "clear") {
            rv = t.m_dev.ClearSecueState();
        } else if (strLine == "select") {
            rv = t.m_dev.SelectFile(&wMF);
        } else if (strLine == "exit") {
            break;
        }
        char sz[16];
        std::snprintf(sz, sizeof(sz), "%08X", rv);
        testsupport::ChildSend(sz);
    }
    return 0;
}

class LoginAcrossProcessesTest : public SmTest {};

TEST_F(LoginAcrossProcessesTest, EveryProcessSeesAndClearsTheSameFlag)
{
    testsupport::Child peer;
    ASSERT_TRUE(peer.Start("pin_peer"));
    ASSERT_TRUE(peer.Expect("ready"));
    u32 nUser = 1;

    struct Step {
        const char* szWho;     // "parent" or the child's command
        const char* szWhat;    // parent: verify, admin, wrong
        const char* szAnswer;  // the child's answer
        u32 nParentState;      // GetLoginState in this process afterwards
        const char* szPeerState;
    };
    const Step steps[] = {
        {"peer", "state", "0", 0, "0"},         {"parent", "verify", nullptr, 1, "1"},
        {"peer", "clear", "00000000", 0, "0"},  {"parent", "verify", nullptr, 1, "1"},
        {"peer", "select", "00000000", 0, "0"}, {"peer", "verify", "00000000", 1, "1"},
        {"parent", "admin", nullptr, 1, "1"},   {"peer", "admin", "00000000", 1, "1"},
        {"peer", "wrong", "C00063C1", 0, "0"},  {"peer", "verify", "00000000", 1, "1"},
        {"parent", "wrong", nullptr, 0, "0"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.szWho) + " " + s.szWhat);
        if (std::string(s.szWho) == "peer") {
            ASSERT_TRUE(peer.Send(s.szWhat));
            EXPECT_TRUE(peer.Expect(s.szAnswer));
        } else if (std::string(s.szWhat) == "verify") {
            EXPECT_EQ(m_dev.VerifyPIN("user-pin", &nUser), TSR_OK);
        } else if (std::string(s.szWhat) == "admin") {
            u32 nAdmin = 0;
            EXPECT_EQ(m_dev.VerifyPIN("admin-pin", &nAdmin), TSR_OK);
        } else {
            m_card.Queue(0x20, 0x63C0);
            EXPECT_EQ(m_dev.VerifyPIN("bad-pin", &nUser), 0xC00063C0u);
        }
        EXPECT_EQ(m_dev.GetLoginState(), s.nParentState);
        ASSERT_TRUE(peer.Send("state"));
        EXPECT_TRUE(peer.Expect(s.szPeerState));
    }
    ASSERT_TRUE(peer.Send("exit"));
    EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
