// Device-change registration records and the smart-card reader watcher, over the
// in-process smart-card double: who is told, with which code, when the watcher thread
// runs, and its back-off while the service is away (in virtual time).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/devnotify/DevNotify.h"
#include "platform/PlatClock.h"
#include "platform/PlatPcsc.h"
#include "support/WindowThread.h"
#include "vtoken/VirtualToken.h"
#include "vtoken/pcsc/VtPcscDouble.h"

namespace {

using testsupport::CountDeviceChange;
using testsupport::CTestWindowClass;
using testsupport::CWindowThread;
using testsupport::SSeen;

// A clock whose timed waits (the watcher's back-off) take no time and are recorded.
class CBackoffClock : public plat::IClock {
public:
    uint32_t TickCount() override { return 0; }
    void SleepMs(uint32_t) override {}
    // Polls the event with a zero timeout. A signalled event, or any other result but Timeout,
    // goes back at once, so a stop request still gets through. Otherwise the requested time is
    // noted and Timeout is reported as if it had passed.
    plat::WaitResult WaitEventFor(plat::HANDLE_T event, uint32_t ms) override
    {
        plat::WaitResult r = plat::WaitEvent(event, 0);
        if (r != plat::WaitResult::Timeout)
            return r;
        std::lock_guard<std::mutex> lock(m_mtx);
        // Waits under a second are not recorded, so the list holds the long sleeps alone. The
        // limit of 64 keeps it from growing without end, because a watcher whose waits take no
        // time goes round its loop very fast.
        if (ms >= 1000 && m_vecMs.size() < 64)
            m_vecMs.push_back(ms);
        m_cv.notify_all();
        // Nothing here really sleeps, so the watcher's thread gives the processor up by hand to
        // let the test's thread run.
        std::this_thread::yield();
        return plat::WaitResult::Timeout;
    }
    // Waits up to ten seconds of real time for n recorded sleeps and returns a copy of the first n
    // at most. On a timeout the result is shorter, so the caller's comparison fails instead of the
    // test hanging. The copy is made under the lock because the watcher may still be adding
    // entries.
    std::vector<uint32_t> WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_vecMs.size() >= n; });
        return std::vector<uint32_t>(m_vecMs.begin(), m_vecMs.begin() + std::min(n, m_vecMs.size()));
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<uint32_t> m_vecMs;
};

// Puts the clock in place for a scope.
struct SBackoffClockScope {
    // The watcher's thread calls into this object, so a test unregisters its window, which stops
    // the watcher, before the scope ends.
    CBackoffClock m_clock;
    SBackoffClockScope() { plat::SetClockForTests(&m_clock); }
    ~SBackoffClockScope() { plat::SetClockForTests(nullptr); }
};

class ReaderWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_class.Ok());
        plat::SetPcscForTests(&m_pcsc);
    }
    void TearDown() override
    {
        // The watcher is shared by the whole process, not owned by the fixture. Each test
        // therefore has to unregister its windows itself, and this is checked while the test's
        // double is still in place.
        EXPECT_FALSE(GetReaderWatcher().IsRunning()) << "the watcher outlived its last window";
        EXPECT_EQ(m_pcsc.OpenContexts(), 0u) << "the watcher left a context open";
        plat::SetPcscForTests(nullptr);
    }
    // Registers the window; the three records in *pRecords.
    void Register(plat::HWND_T hwnd, WatchRecord** pRecords)
    {
        // On input n is the room in the array, on output the number of records. A failed ASSERT
        // here leaves only this helper, not the test that called it.
        uint32_t n = DEV_NOTIFY_RECORDS;
        ASSERT_EQ(RegisterDeviceNotifications(hwnd, pRecords, &n), TSR_OK);
        ASSERT_EQ(n, DEV_NOTIFY_RECORDS);
    }

    vtoken::CVtPcscDouble m_pcsc;
    CTestWindowClass m_class{"readerwatch"};
};

TEST_F(ReaderWatch, RegistrationTable)
{
    SSeen seen;
    CWindowThread t(m_class.Name(), &seen);
    ASSERT_NE(t.Hwnd(), nullptr) << "the hidden window was not created";

    WatchRecord* records[6] = {};
    uint32_t n = 0;
    EXPECT_EQ(RegisterDeviceNotifications(t.Hwnd(), nullptr, &n), TSR_OK);  // size query
    EXPECT_EQ(n, 3u);
    // Room for two is one short: the call reports the three it needs, stores no record and starts
    // no watcher.
    n = 2;
    EXPECT_EQ(RegisterDeviceNotifications(t.Hwnd(), records, &n), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(records[0], nullptr);
    EXPECT_FALSE(GetReaderWatcher().IsRunning());
    EXPECT_EQ(UnregisterDeviceNotifications(nullptr, 3), TSR_INVALID_HANDLE);

    // With more room than needed, n comes back as 3 and the entries past the third stay untouched.
    n = 6;
    ASSERT_EQ(RegisterDeviceNotifications(t.Hwnd(), records, &n), TSR_OK);
    ASSERT_EQ(n, 3u);
    const uint32_t kinds[3] = {WATCH_KIND_DEVICE_INTERFACE, WATCH_KIND_READER, WATCH_KIND_DEVICE_INTERFACE};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(records[i], nullptr);
        EXPECT_EQ(records[i]->m_nKind, kinds[i]);
        EXPECT_EQ(records[i]->m_hWnd, t.Hwnd());
    }
    EXPECT_NE(records[1]->m_pWatchKey, nullptr);
    EXPECT_EQ(records[3], nullptr);
    EXPECT_TRUE(GetReaderWatcher().IsRunning());
    // Unregistering also clears the caller's pointers, so no stale record is left in the array.
    EXPECT_EQ(UnregisterDeviceNotifications(records, n), TSR_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(records[i], nullptr);
}

TEST_F(ReaderWatch, TwoWindowsOneWatcherReaderAddedAndRemoved)
{
    SSeen a, b;
    CWindowThread ta(m_class.Name(), &a), tb(m_class.Name(), &b);
    ASSERT_NE(ta.Hwnd(), nullptr);
    ASSERT_NE(tb.Hwnd(), nullptr);
    WatchRecord* ra[3] = {};
    WatchRecord* rb[3] = {};
    Register(ta.Hwnd(), ra);
    Register(tb.Hwnd(), rb);
    // The reader may be added only once the watcher is blocked in its wait. Added earlier, it
    // could belong to the state the watcher starts from and would not be announced as a change.
    ASSERT_TRUE(m_pcsc.WaitForWaiters(1, 10000));
    EXPECT_EQ(m_pcsc.OpenContexts(), 1u) << "one watcher serves both windows";

    ASSERT_TRUE(m_pcsc.AddReader("Other Vendor Reader 0"));
    ASSERT_TRUE(a.WaitFor(plat::WM_DEVICECHANGE_MSG, 1));
    ASSERT_TRUE(b.WaitFor(plat::WM_DEVICECHANGE_MSG, 1));
    EXPECT_EQ(CountDeviceChange(a, READER_WATCH_ARRIVAL), 1u);
    EXPECT_EQ(CountDeviceChange(b, READER_WATCH_ARRIVAL), 1u);

    ASSERT_TRUE(m_pcsc.RemoveReader("Other Vendor Reader 0"));
    // The count runs over the whole test: the arrival was the first message, the removal is the
    // second.
    ASSERT_TRUE(a.WaitFor(plat::WM_DEVICECHANGE_MSG, 2));
    ASSERT_TRUE(b.WaitFor(plat::WM_DEVICECHANGE_MSG, 2));
    EXPECT_EQ(CountDeviceChange(a, READER_WATCH_REMOVAL), 1u);
    EXPECT_EQ(CountDeviceChange(b, READER_WATCH_REMOVAL), 1u);

    ASSERT_EQ(UnregisterDeviceNotifications(ra, 3), TSR_OK);
    EXPECT_TRUE(GetReaderWatcher().IsRunning()) << "the watcher stopped while a window was left";
    ASSERT_EQ(UnregisterDeviceNotifications(rb, 3), TSR_OK);
    EXPECT_FALSE(GetReaderWatcher().IsRunning());
}

TEST_F(ReaderWatch, CardEventsCountOnlyInMakerReadersWhereReadersStay)
{
    vtoken::CVirtualToken vendorCard, makerCard;
    const std::string maker = vtoken::CVtPcscDouble::MakerReaderName(1);
    ASSERT_TRUE(m_pcsc.AddReader("Other Vendor Reader 0"));
    ASSERT_TRUE(m_pcsc.AddReader(maker));
    SSeen seen;
    CWindowThread t(m_class.Name(), &seen);
    WatchRecord* r[3] = {};
    Register(t.Hwnd(), r);
    ASSERT_TRUE(m_pcsc.WaitForWaiters(1, 10000));

    // No message may come of this card. One posted by mistake would show in the arrival count
    // below or in the total at the end.
    ASSERT_TRUE(m_pcsc.InsertCard("Other Vendor Reader 0", &vendorCard));
    ASSERT_TRUE(m_pcsc.InsertCard(maker, &makerCard));
    size_t nExpected = 0;
    if (plat::CardEventsAnnounceTokens()) {
        ASSERT_TRUE(seen.WaitFor(plat::WM_DEVICECHANGE_MSG, 1));
        EXPECT_EQ(CountDeviceChange(seen, READER_WATCH_ARRIVAL), 1u);
        ASSERT_TRUE(m_pcsc.RemoveCard(maker));
        ASSERT_TRUE(seen.WaitFor(plat::WM_DEVICECHANGE_MSG, 2));
        EXPECT_EQ(CountDeviceChange(seen, READER_WATCH_REMOVAL), 1u);
        nExpected = 2;
    }
    ASSERT_TRUE(m_pcsc.RemoveCard("Other Vendor Reader 0"));
    // A reader arriving marks the end: nothing else may have come before it.
    ASSERT_TRUE(m_pcsc.AddReader("Marker Reader 9"));
    // Where card events announce tokens the total is 3: card in, card out, marker. Elsewhere it is
    // 1, the marker alone.
    ASSERT_TRUE(seen.WaitFor(plat::WM_DEVICECHANGE_MSG, nExpected + 1));
    EXPECT_EQ(seen.Count(plat::WM_DEVICECHANGE_MSG), nExpected + 1);
    ASSERT_EQ(UnregisterDeviceNotifications(r, 3), TSR_OK);
    // The result is not checked, since the card is already out if the branch above ran. Otherwise
    // it is still in the reader and has to leave before makerCard, a local of this test, is
    // destroyed.
    m_pcsc.RemoveCard(maker);
}

TEST_F(ReaderWatch, ServiceStoppedBacksOffFiveTimesBySecondThenByFiveSeconds)
{
    SBackoffClockScope scope;
    CBackoffClock& sleeps = scope.m_clock;
    // Stopped before the window registers, so that the watcher's first pass already fails.
    m_pcsc.SetServiceRunning(false);
    SSeen seen;
    CWindowThread t(m_class.Name(), &seen);
    WatchRecord* r[3] = {};
    Register(t.Hwnd(), r);
    // Eight sleeps cover the change of pace: five of 1000 ms and three of 5000 ms, 20 seconds in
    // virtual time.
    std::vector<uint32_t> got = sleeps.WaitFor(8);
    EXPECT_EQ(got, (std::vector<uint32_t>{1000, 1000, 1000, 1000, 1000, 5000, 5000, 5000}));
    ASSERT_EQ(UnregisterDeviceNotifications(r, 3), TSR_OK);
    EXPECT_EQ(seen.Count(plat::WM_DEVICECHANGE_MSG), 0u);
}

// A failing wait is a failed pass: it backs off and posts nothing, however often it fails.
TEST_F(ReaderWatch, FailingWaitsBackOffAndPostNothing)
{
    ASSERT_TRUE(m_pcsc.AddReader("Other Vendor Reader 0"));
    SBackoffClockScope scope;
    CBackoffClock& sleeps = scope.m_clock;
    m_pcsc.FailNext(vtoken::VT_PCSC_STATUS_CHANGE, plat::PCSC_F_COMM_ERROR, 7);
    SSeen seen;
    CWindowThread t(m_class.Name(), &seen);
    WatchRecord* r[3] = {};
    Register(t.Hwnd(), r);
    // Seven failed calls: five short and two long sleeps; then the watcher waits.
    EXPECT_EQ(sleeps.WaitFor(7), (std::vector<uint32_t>{1000, 1000, 1000, 1000, 1000, 5000, 5000}));
    // A blocked waiter shows that the seven failures are used up and the watcher has recovered, so
    // the next reader is seen as a change.
    ASSERT_TRUE(m_pcsc.WaitForWaiters(1, 10000));
    ASSERT_TRUE(m_pcsc.AddReader("Other Vendor Reader 1"));
    ASSERT_TRUE(seen.WaitFor(plat::WM_DEVICECHANGE_MSG, 1));
    EXPECT_EQ(CountDeviceChange(seen, READER_WATCH_ARRIVAL), 1u);
    ASSERT_EQ(UnregisterDeviceNotifications(r, 3), TSR_OK);
    EXPECT_EQ(seen.Count(plat::WM_DEVICECHANGE_MSG), 1u) << "a failed wait was taken for a change";
    EXPECT_EQ(sleeps.WaitFor(7).size(), 7u);
}

TEST_F(ReaderWatch, ConcurrentRegistrationAndUnregistration)
{
    // Declared before the windows, which hold pointers to these, so that it is destroyed after
    // them.
    SSeen seen[4];
    std::vector<std::unique_ptr<CWindowThread>> windows;
    for (SSeen& s : seen)
        windows.emplace_back(new CWindowThread(m_class.Name(), &s));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < windows.size(); ++i) {
        threads.emplace_back([&, i] {
            // Four threads of 25 rounds overlap freely, so the watcher may be started by one
            // thread while another removes the last window.
            for (int k = 0; k < 25; ++k) {
                WatchRecord* r[3] = {};
                uint32_t n = 3;
                EXPECT_EQ(RegisterDeviceNotifications(windows[i]->Hwnd(), r, &n), TSR_OK);
                EXPECT_NE(r[1]->m_pWatchKey, nullptr);
                EXPECT_EQ(UnregisterDeviceNotifications(r, n), TSR_OK);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(GetReaderWatcher().WindowCount(), 0u);
}

// A smart-card service that hangs: EstablishContext blocks until the test releases it.
class CHungPcsc : public vtoken::CVtPcscDouble {
public:
    // The flag set by Release stays set, so later calls pass straight through.
    uint32_t EstablishContext(uint32_t scope, plat::PCSC_CONTEXT* context) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mtx);
            m_bEntered = true;
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return m_bReleased; });
        }
        // The lock is dropped before the real call, so m_mtx guards the two flags and nothing
        // else.
        return CVtPcscDouble::EstablishContext(scope, context);
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait(lock, [this] { return m_bEntered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_bReleased = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_bEntered = false, m_bReleased = false;
};

// The stop of a watcher thread stuck in the service gives up after its bound: the last
// window's removal returns, and the watcher stays allocated (its destruction refused) until
// the thread has come back and left.
TEST_F(ReaderWatch, AStopPastItsBoundLeavesTheStuckThreadAndTheWatcher)
{
    CHungPcsc hung;
    plat::SetPcscForTests(&hung);
    SSeen seen;
    CWindowThread t(m_class.Name(), &seen);
    ASSERT_NE(t.Hwnd(), nullptr);
    WatchRecord* r[3] = {};
    Register(t.Hwnd(), r);
    // Without this the stop could reach the thread before it is stuck, and the thread would end in
    // the normal way.
    hung.WaitEntered();

    EXPECT_EQ(UnregisterDeviceNotifications(r, 3), TSR_OK);
    // False although the thread is still inside EstablishContext: it tells that the watcher was
    // stopped, not that its thread has ended.
    EXPECT_FALSE(GetReaderWatcher().IsRunning());
    CReaderWatcher* pWatcher = &GetReaderWatcher();
    EXPECT_FALSE(CReaderWatcher::DestroyInstance()) << "the watcher was freed under its running thread";
    EXPECT_EQ(&GetReaderWatcher(), pWatcher);

    hung.Release();
    bool bDestroyed = false;
    // Destruction succeeds only once the thread has left, so it is tried every 10 ms, up to 1000
    // times, about ten seconds.
    for (int i = 0; i < 1000 && !bDestroyed; ++i) {
        bDestroyed = CReaderWatcher::DestroyInstance();
        if (!bDestroyed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(bDestroyed) << "the thread did not leave once the service answered";
    EXPECT_EQ(hung.OpenContexts(), 0u) << "the late thread left its context open";
    // Puts the fixture's double back before hung, a local, is destroyed.
    plat::SetPcscForTests(&m_pcsc);
}

}  // namespace
