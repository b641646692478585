// Whether a process id is alive: this process, a running child, the same child once it has
// ended, and ids no process has.
#include <gtest/gtest.h>

#include "platform/PlatTime.h"
#include "support/TestSupport.h"

namespace {

SKF_CHILD_SCENARIO(wait_for_exit)
{
    testsupport::ChildSend("ready");
    testsupport::ChildExpect("exit");
    return 0;
}

TEST(ProcessAlive, OwnRunningEndedAndNone)
{
    EXPECT_TRUE(plat::IsProcessAlive(plat::ProcessId()));
    EXPECT_FALSE(plat::IsProcessAlive(0));
    testsupport::Child child;
    ASSERT_TRUE(child.Start("wait_for_exit"));
    ASSERT_TRUE(child.Expect("ready"));
    const uint32_t pid = child.Pid();
    EXPECT_TRUE(plat::IsProcessAlive(pid));
    child.Send("exit");
    EXPECT_EQ(child.Wait(20000), 0);
    EXPECT_FALSE(plat::IsProcessAlive(pid)) << "ended and reaped";
    EXPECT_FALSE(plat::IsProcessAlive(0xFFFFFFF0u));
}

}  // namespace
