// Hidden windows, their message loop and timers, and device-interface notification.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatDevNotify.h"
#include "platform/PlatTime.h"
#include "platform/PlatWindow.h"
#include "support/TestSupport.h"
#include "support/WindowThread.h"

namespace {

using namespace plat;
using testsupport::CWindowThread;
using testsupport::SSeen;
using testsupport::TestProc;

// Registers a window class with TestProc for each test and removes it afterwards. The tests run
// their windows on a CWindowThread, whose SSeen records the messages that arrive. SSeen is
// declared before the thread in each test, so it is destroyed after it and stays valid while the
// thread runs.
class Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process prefix and the test's name go into the class name because FindWindowOfClass
        // looks a window up by class alone.
        m_strClass = "ZMT300-TEST-" + testsupport::IpcPrefix() + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(RegisterWindowClass(m_strClass, &TestProc, nullptr));
    }
    // Success is expected, and a class that still has a window can't be unregistered. Every window
    // of a test must therefore be gone when its body ends.
    void TearDown() override { EXPECT_TRUE(UnregisterWindowClass(m_strClass, nullptr)); }
    std::string m_strClass;
};

TEST_F(Window, CreatedWithUserDataMessagesInOrderCloseEndsTheLoop)
{
    SSeen seen;
    CWindowThread t(m_strClass, &seen);
    ASSERT_NE(t.Hwnd(), nullptr) << "the hidden window was not created";
    EXPECT_TRUE(IsWindowAlive(t.Hwnd()));
    EXPECT_EQ(FindWindowOfClass(m_strClass), t.Hwnd());
    EXPECT_EQ(seen.m_pCreateUserData, &seen) << "WM_CREATE came before the user data was set";
    EXPECT_FALSE(UnregisterWindowClass(m_strClass, nullptr)) << "a class with a window was unregistered";

    // The values identify each message: number 3 carries wParam 3 and lParam 6, so a lost,
    // repeated or reordered message breaks the comparison below.
    for (uintptr_t i = 0; i < 20; ++i)
        ASSERT_TRUE(PostWindowMessage(t.Hwnd(), WM_USER_MSG, i, static_cast<intptr_t>(i * 2)));
    ASSERT_TRUE(seen.WaitFor(WM_USER_MSG, 20));
    {
        // The window's thread adds to the list, so the test holds the lock while it walks through
        // it.
        std::lock_guard<std::mutex> lock(seen.m_mtx);
        uintptr_t next = 0;
        for (const WindowMessage& m : seen.m_msgs) {
            // Messages of other kinds lie in the same list, so next advances only on the posted
            // ones.
            if (m.message == WM_USER_MSG) {
                EXPECT_EQ(m.wParam, next);
                EXPECT_EQ(m.lParam, static_cast<intptr_t>(next * 2));
                ++next;
            }
        }
    }
    // Keeps the handle value for the checks made after Join, when the window no longer exists.
    HWND_T h = t.Hwnd();
    // Closing leads to destruction and then to the quit message that ends the loop; Join returns
    // that message's code, 0.
    ASSERT_TRUE(PostWindowMessage(h, WM_CLOSE_MSG, 0, 0));
    EXPECT_EQ(t.Join(), 0) << "the quit message did not end the loop";
    EXPECT_EQ(seen.Count(WM_DESTROY_MSG), 1u);
    EXPECT_FALSE(IsWindowAlive(h));
    EXPECT_FALSE(PostWindowMessage(h, WM_USER_MSG, 0, 0)) << "a message was posted to a window that is gone";
    EXPECT_EQ(FindWindowOfClass(m_strClass), nullptr);
}

TEST_F(Window, TimerTicksDoNotPileUpAndStopWhenKilled)
{
    SSeen seen;
    CWindowThread t(m_strClass, &seen);
    ASSERT_NE(t.Hwnd(), nullptr);
    uint64_t start = MonotonicMs();
    ASSERT_TRUE(SetWindowTimer(t.Hwnd(), 1010, 10));
    ASSERT_TRUE(seen.WaitFor(WM_TIMER_MSG, 5));
    // The timer is set to 10 ms, so ticks that piled up would arrive much faster than the handler
    // works. The floor of 5 * 55 = 275 ms lies 25 ms below the nominal 300, which leaves room for
    // coarse clocks.
    uint64_t elapsed = MonotonicMs() - start;
    // Each tick takes 60 ms in the handler: five ticks cannot have come faster than that.
    EXPECT_GE(elapsed, 5u * 55u);
    // Posted while the timer is always due again by the time its handler returns; the message must
    // still get through.
    ASSERT_TRUE(PostWindowMessage(t.Hwnd(), WM_USER_MSG, 7, 0));
    ASSERT_TRUE(seen.WaitFor(WM_USER_MSG, 1));
    EXPECT_TRUE(KillWindowTimer(t.Hwnd(), 1010));
    // One tick may already be on its way; after that none.
    size_t n = seen.Count(WM_TIMER_MSG);
    // 200 ms is time for three more ticks of 60 ms, so a timer that went on would exceed the one
    // extra tick allowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(seen.Count(WM_TIMER_MSG), n + 1);
    {
        std::lock_guard<std::mutex> lock(seen.m_mtx);
        for (const WindowMessage& m : seen.m_msgs) {
            if (m.message == WM_TIMER_MSG) {
                EXPECT_EQ(m.wParam, 1010u);
            }
        }
    }
}

TEST_F(Window, UnknownClassAndGoneWindowFail)
{
    // Only m_strClass is registered, so the name with the suffix is unknown.
    EXPECT_EQ(CreateHiddenWindow(m_strClass + "-none", nullptr, nullptr), nullptr);
    EXPECT_FALSE(PostWindowMessage(nullptr, WM_USER_MSG, 0, 0));
    EXPECT_FALSE(IsWindowAlive(nullptr));
}

TEST(MountInfo, MountPointsAtOrUnderTheDriveDirectories)
{
    // The fifth field is the mount point. /media/sdkeyX shares the prefix without lying under the
    // directory, \040 stands for a space in the mount table, and the last two lines are too short
    // to have a mount point. The result keeps the table's order.
    const std::string table =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "40 22 0:50 / /media/sdkey rw - fuse.vtsdfused vtsd rw\n"
        "41 40 0:51 / /media/sdkey/sub rw - tmpfs t rw\n"
        "42 22 0:52 / /media/sdkeyX rw - tmpfs t rw\n"
        "43 22 0:53 / /mnt/a\\040b rw - fuse x rw\n"
        "44 22 0:54 /\n"
        "\n";
    EXPECT_EQ(plat::MountPointsUnder(table, {"/media/sdkey", "/mnt/a b"}),
              (std::vector<std::string>{"/media/sdkey", "/media/sdkey/sub", "/mnt/a b"}));
    EXPECT_TRUE(plat::MountPointsUnder(table, {}).empty());
    EXPECT_TRUE(plat::MountPointsUnder("", {"/media/sdkey"}).empty());
}

#ifndef _WIN32
// The POSIX watcher over a fake device directory, mount table and drive directory.
class DevWatch : public Window {
protected:
    void SetUp() override
    {
        // The base registers the window class that the tests need, and it comes before the paths
        // are made.
        Window::SetUp();
        m_strDev = m_dir.File("dev");
        m_strDrive = m_dir.File("drive");
        m_strMounts = m_dir.File("mountinfo");
        ASSERT_EQ(system(("mkdir -p '" + m_strDev + "' '" + m_strDrive + "'").c_str()), 0);
        // The table starts with the root mount only, so nothing lies on the drive directory until
        // a test adds it.
        std::ofstream(m_strMounts) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
        DevWatchRoots roots;
        roots.m_strDevDir = m_strDev;
        roots.m_strMountInfo = m_strMounts;
        // The slash at the end is deliberate: the mount line written later names the same
        // directory without it, and the two must still match.
        roots.m_vecDriveDirs.push_back(m_strDrive + "/");
        // The short poll interval lets the watcher notice each change soon. The tests wait for a
        // message after a change before they make the next one, so that no state is skipped.
        roots.m_nPollMs = 50;
        SetDevWatchRootsForTests(&roots);
    }
    void TearDown() override
    {
        SetDevWatchRootsForTests(nullptr);
        Window::TearDown();
    }
    testsupport::TempDir m_dir;
    std::string m_strDev, m_strDrive, m_strMounts;
};

// Uses one window per kind of device, so a message sent to the wrong kind shows in the totals.
// WaitFor takes a running total: the CD-ROM window reaches 2, one arrival and one removal, and the
// volume window reaches 4, two of each.
TEST_F(DevWatch, ScsiNodesMountsAndPlaceHolderPostArrivalAndRemoval)
{
    SSeen cd, vol;
    CWindowThread tc(m_strClass, &cd), tv(m_strClass, &vol);
    DEVNOTIFY_T hCd = RegisterDeviceInterfaceNotification(tc.Hwnd(), DevInterface::CdRom);
    DEVNOTIFY_T hVol = RegisterDeviceInterfaceNotification(tv.Hwnd(), DevInterface::Volume);
    ASSERT_NE(hCd, nullptr);
    ASSERT_NE(hVol, nullptr);

    std::ofstream(m_strDev + "/sg3") << "";
    // This file must cause no message; the final count of 2 for cd would be exceeded if it did.
    std::ofstream(m_strDev + "/sda") << "";  // not a SCSI-generic node
    ASSERT_TRUE(cd.WaitFor(WM_DEVICECHANGE_MSG, 1));
    EXPECT_EQ(testsupport::CountDeviceChange(cd, DBT_DEVICE_ARRIVAL), 1u);
    remove((m_strDev + "/sg3").c_str());
    ASSERT_TRUE(cd.WaitFor(WM_DEVICECHANGE_MSG, 2));
    EXPECT_EQ(testsupport::CountDeviceChange(cd, DBT_DEVICE_REMOVECOMPLETE), 1u);

    std::ofstream(m_strMounts, std::ios::app) << "40 22 0:50 / " << m_strDrive << " rw - fuse.vtsd vtsd rw\n";
    ASSERT_TRUE(vol.WaitFor(WM_DEVICECHANGE_MSG, 1));
    EXPECT_EQ(testsupport::CountDeviceChange(vol, DBT_DEVICE_ARRIVAL), 1u);
    // Opening without append truncates the table, so the mount line disappears and the watcher
    // sees a removal.
    std::ofstream(m_strMounts) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    ASSERT_TRUE(vol.WaitFor(WM_DEVICECHANGE_MSG, 2));
    EXPECT_EQ(testsupport::CountDeviceChange(vol, DBT_DEVICE_REMOVECOMPLETE), 1u);

    // A volume also counts as arrived when this file appears in the drive directory, with no mount
    // in the table.
    std::ofstream(m_strDrive + "/PlaceHolder.key") << "x";
    ASSERT_TRUE(vol.WaitFor(WM_DEVICECHANGE_MSG, 3));
    EXPECT_EQ(testsupport::CountDeviceChange(vol, DBT_DEVICE_ARRIVAL), 2u);
    remove((m_strDrive + "/PlaceHolder.key").c_str());
    ASSERT_TRUE(vol.WaitFor(WM_DEVICECHANGE_MSG, 4));
    EXPECT_EQ(testsupport::CountDeviceChange(vol, DBT_DEVICE_REMOVECOMPLETE), 2u);

    // Each window heard only its own kind.
    EXPECT_EQ(cd.Count(WM_DEVICECHANGE_MSG), 2u);
    EXPECT_EQ(vol.Count(WM_DEVICECHANGE_MSG), 4u);
    EXPECT_TRUE(UnregisterDeviceInterfaceNotification(hCd));
    EXPECT_TRUE(UnregisterDeviceInterfaceNotification(hVol));
    // The registration ended with the call above, so a second one for the same handle must report
    // failure.
    EXPECT_FALSE(UnregisterDeviceInterfaceNotification(hVol));
    EXPECT_FALSE(UnregisterDeviceInterfaceNotification(nullptr));
}

// Four threads each register and unregister 50 times on one window, 200 pairs in all, so that
// starting the watcher for one registration overlaps with stopping it for another. Every
// registration must succeed and be removable by the thread that made it.
TEST_F(DevWatch, ConcurrentRegistrationsLeaveNoWatcher)
{
    SSeen seen;
    CWindowThread t(m_strClass, &seen);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                DEVNOTIFY_T h = RegisterDeviceInterfaceNotification(t.Hwnd(), DevInterface::Volume);
                EXPECT_NE(h, nullptr);
                EXPECT_TRUE(UnregisterDeviceInterfaceNotification(h));
            }
        });
    }
    // The lambdas hold t by reference, so they must finish before it is destroyed; destroying a
    // std::thread that is still joinable would also end the program.
    for (auto& th : threads)
        th.join();
}
#endif

}  // namespace
