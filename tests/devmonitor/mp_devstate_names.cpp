// Short device names of a token removed and put back at the same path, seen by the
// device-state managers of two processes: the faster one frees the old entry and gives one
// to the new token; the slower one's removal of the old token must leave that entry alone.
#include <gtest/gtest.h>

#include "common/sharedmem/ShortDevNameManager.h"
#include "devmonitor/DevMonitorFakes.h"
#include "gm/KeyDevStateManager.h"
#include "support/TestSupport.h"

namespace {

using testsupport::CFakeMonitorEnv;
using testsupport::SFakeDevice;

const char kPath[] = "\\\\?\\usbstor#cdrom&ven_tessarin&prod_zmt300#sg9#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const SFakeDevice kOld = {kPath, "5453565400000051"};
const SFakeDevice kNew = {kPath, "5453565400000052"};

CShortDevNameManager* Names()
{
    CShortDevNameManager* p = CShortDevNameManager::GetInstance();
    p->Init();
    return p;
}

std::string FirstName(CKeyDevStateManager& mgr)
{
    std::vector<DevRecordPtr> list = mgr.Core().DeviceList();
    return list.empty() ? std::string("none") : (list[0]->m_strShortName.empty() ? "unnamed" : list[0]->m_strShortName);
}

// The slower process: lists the old token, then on "refresh" finds the new token at its
// path and handles the old one's removal.
SKF_CHILD_SCENARIO(slow_devstate_names)
{
    (void)args;
    Names();
    CFakeMonitorEnv env;
    env.SetDevices({kOld});
    CKeyDevStateManager mgr(&env);
    mgr.Core().EnsureDeviceList(nullptr);
    testsupport::ChildSend("listed " + FirstName(mgr));
    std::string line;
    if (!testsupport::ChildReadLine(&line) || line != "refresh")
        return 2;
    env.SetDevices({kNew});
    const bool bChanged = mgr.Core().Refresh();
    testsupport::ChildSend((bChanged ? "changed " : "unchanged ") + FirstName(mgr));
    testsupport::ChildReadLine(&line);
    return 0;
}

TEST(DevStateNames, ASlowRemovalLeavesTheEntryOfTheReinsertedToken)
{
    CShortDevNameManager* pNames = Names();
    ASSERT_TRUE(pNames->IsMapped());
    pNames->RemoveShortDevName(kPath);
    CFakeMonitorEnv env;
    env.SetDevices({kOld});
    CKeyDevStateManager mgr(&env);
    mgr.Core().EnsureDeviceList(nullptr);
    const std::string strOldName = FirstName(mgr);
    ASSERT_EQ(strOldName.compare(0, 13, "TESSARIN_UKEY"), 0) << strOldName;

    testsupport::Child slow;
    ASSERT_TRUE(slow.Start("slow_devstate_names"));
    ASSERT_TRUE(slow.Expect("listed " + strOldName)) << "the two processes disagree on the name";

    // This process sees the token go and come back at the same path.
    env.SetDevices({});
    ASSERT_TRUE(mgr.Core().Refresh());
    env.SetDevices({kNew});
    ASSERT_TRUE(mgr.Core().Refresh());
    const std::string strNewName = FirstName(mgr);
    ASSERT_EQ(strNewName.compare(0, 13, "TESSARIN_UKEY"), 0) << strNewName;

    ASSERT_TRUE(slow.Send("refresh"));
    ASSERT_TRUE(slow.Expect("changed " + strNewName)) << "the slower process names the new token otherwise";
    std::string strName, strPath;
    EXPECT_TRUE(pNames->QueryShortDevName(kPath, &strName)) << "the slower process freed the new token's entry";
    EXPECT_EQ(strName, strNewName);
    EXPECT_TRUE(pNames->QueryDevPath(strNewName, &strPath));
    EXPECT_EQ(strPath, kPath);
    ASSERT_TRUE(slow.Send("exit"));
    EXPECT_EQ(slow.Wait(), 0);

    // The removal of the process that gave the entry still frees it.
    env.SetDevices({});
    ASSERT_TRUE(mgr.Core().Refresh());
    EXPECT_FALSE(pNames->QueryShortDevName(kPath, nullptr));
}

}  // namespace
