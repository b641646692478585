// Two processes on one token: the token's state moves from the first process to a child
// (the same card, saved and loaded), the shared caches and the object-change table are
// the machine's. Only the first connection rebuilds the shared device record; an
// application and a container made in one process are seen by the other; change stamps
// move.
#include <gtest/gtest.h>

#include "it_skobjects_util.h"
#include "support/TestSupport.h"

using namespace sktest;

namespace {

// The child's own set-up: nothing of the parent's caches is cleared.
class CChildEnv {
public:
    explicit CChildEnv(const std::string& strState)
    {
        TSKeyMgrInit();
        plat::SetPcscForTests(&m_pcsc);
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
        m_bOk = m_token.LoadStateFromFile(strState) == TSR_OK &&
                m_pcsc.AddReader(vtoken::CVtPcscDouble::MakerReaderName(0), &m_token);
        m_token.ClearApduLog();
    }
    ~CChildEnv()
    {
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_DETACH, nullptr);
        TSKeyMgrFinal();
        plat::SetPcscForTests(nullptr);
    }
    bool m_bOk = false;
    vtoken::CVirtualToken m_token;
    vtoken::CVtPcscDouble m_pcsc;
};

u32 Stamp()
{
    u32 v = 0;
    return CPKCSObjectChangeEventShareMemory::GetInstance()->GetValue(kSerial, &v) ? v : 0;
}

SKF_CHILD_SCENARIO(sk_second_process)
{
    if (args.empty())
        return 2;
    CChildEnv env(args[0]);
    if (!env.m_bOk)
        return 3;
    CSKeyRef<CSKeyDevice> dev(new CSKeyDevice());
    if (dev->ConnectDev(vtoken::CVtPcscDouble::MakerReaderName(0).c_str()) != 0)
        return 4;
    testsupport::ChildSend("appinfo-reads " + std::to_string(env.m_token.CountCommands(0xB0, 0x000A)));
    testsupport::ChildSend("key-destroys " + std::to_string(env.m_token.CountCommands(0xA0)));
    CSKeyApplication* pRaw = nullptr;
    if (dev->OpenApplication("shared", &pRaw) != 0)
        return 5;
    CSKeyRef<CSKeyApplication> app(pRaw);
    char buf[256];
    u32 n = sizeof(buf);
    if (app->EnumContainer(buf, &n) != 0)
        return 6;
    testsupport::ChildSend("containers " + std::string(buf));
    const u32 nBefore = Stamp();
    u32 type = SK_PIN_USER, retry = 0;
    if (app->VerifyPIN(&type, kUserPin, &retry) != 0)
        return 7;
    CSKeyRef<CSKeyContainer> con(new CSKeyContainer(app.Get()));
    CSKeyContainer* pCon = con.Get();
    if (app->CreateContainer("from-child", &pCon) != 0)
        return 8;
    testsupport::ChildSend(std::string("stamp-moved ") + (Stamp() != nBefore ? "yes" : "no"));
    testsupport::ChildSend("stamp " + std::to_string(Stamp()));
    con.Reset();
    app.Reset();
    dev.Reset();
    return 0;
}

class TwoProcessTest : public SkObjTest {};

TEST_F(TwoProcessTest, TheSecondProcessFindsTheRecordAndSeesTheChanges)
{
    vtoken::SVtFormatParams p = Params();
    p.m_nAppDivisor = 3;
    vtoken::CVirtualToken& t = AddToken(&p);
    CSKeyDevice* pDev = Connect();
    ASSERT_NE(pDev, nullptr);
    EXPECT_GT(t.CountCommands(0xB0, 0x000A), 0u) << "the first connection rebuilds";
    CSKeyApplication* pApp = CreateApp(pDev, "shared");
    ASSERT_NE(pApp, nullptr);
    ASSERT_EQ(Login(pApp), 0u);
    ASSERT_NE(CreateContainer(pApp, "box"), nullptr);
    const u32 nStamp = Stamp();
    EXPECT_NE(nStamp, 0u);

    testsupport::TempDir dir;
    ASSERT_EQ(t.SaveStateToFile(dir.File("token.state")), TSR_OK);
    testsupport::Child child;
    ASSERT_TRUE(child.Start("sk_second_process", {dir.File("token.state")}));
    EXPECT_TRUE(child.Expect("appinfo-reads 0"));
    EXPECT_TRUE(child.Expect("key-destroys 0"));
    EXPECT_TRUE(child.Expect("containers box"));
    EXPECT_TRUE(child.Expect("stamp-moved yes"));
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(child.Wait(), 0);
    // The child's stamp is what this process reads now.
    EXPECT_EQ(line, "stamp " + std::to_string(Stamp()));
    EXPECT_NE(Stamp(), nStamp);
}

}  // namespace
