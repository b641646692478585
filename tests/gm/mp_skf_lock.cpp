// The API mutex across processes: a child holds it while the exports of this process wait
// with a short time-out; a killed holder's mutex is taken over.
#include "it_skf_util.h"

#include "support/TestSupport.h"

using namespace skftest;

namespace {

// Takes the API mutex, says so, and keeps it until told to go (or killed).
SKF_CHILD_SCENARIO(hold_api_mutex)
{
    CTokenMgr* pMgr = CTokenMgr::GetInstance();
    if (pMgr == nullptr || pMgr->Lock(10000) != TSR_OK) {
        testsupport::ChildSend("error");
        return 1;
    }
    testsupport::ChildSend("held");
    std::string line;
    testsupport::ChildReadLine(&line);
    pMgr->Unlock();
    testsupport::ChildSend("released");
    return 0;
}

class SkfLockMp : public SkfTest {};

}  // namespace

TEST_F(SkfLockMp, AnotherProcessHoldsTheMutex)
{
    vtoken::CVirtualToken& t = AddToken();
    DEVHANDLE h = Dev();
    ASSERT_NE(h, nullptr);
    DEVINFO info;
    {
        testsupport::Child child;
        ASSERT_TRUE(child.Start("hold_api_mutex"));
        ASSERT_TRUE(child.Expect("held"));
        SkfSetApiLockTimeoutForTests(50);
        t.ClearApduLog();
        ULONG ulSize = 0;
        EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_TIMEOUTERR);
        EXPECT_EQ(SKF_EnumApplication(h, nullptr, &ulSize), SAR_TIMEOUTERR);
        EXPECT_EQ(SKF_LockDev(h, 100), SAR_OK) << "takes no API mutex";
        EXPECT_EQ(SKF_UnlockDev(h), SAR_OK);
        EXPECT_EQ(t.CountCommands(), 0u) << "nothing ran without the mutex";
        ASSERT_TRUE(child.Send("go"));
        ASSERT_TRUE(child.Expect("released"));
        EXPECT_EQ(child.Wait(), 0);
        EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
    }
    {
        // The holder dies holding it: the next export takes it over.
        testsupport::Child child;
        ASSERT_TRUE(child.Start("hold_api_mutex"));
        ASSERT_TRUE(child.Expect("held"));
        EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_TIMEOUTERR);
        child.Kill();
        child.Wait();
        SkfSetApiLockTimeoutForTests(5000);
        EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
        EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_OK) << "and releases it as usual";
    }
}
