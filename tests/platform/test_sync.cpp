// In-process behaviour of critical sections, thread-local slots, threads, events and
// named mutexes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/PlatSync.h"
#include "platform/PlatTime.h"
#include "support/TestSupport.h"

namespace {

using plat::HANDLE_T;
using plat::WaitResult;

const uint32_t kLong = 30000;  // a time-out that only a broken wait reaches

// Runs fn(arg) on a new thread and returns what it returned.
uint32_t RunOnThread(plat::ThreadProc fn, void* arg)
{
    HANDLE_T t = plat::StartThread(fn, arg, nullptr);
    EXPECT_NE(t, nullptr);
    if (t == nullptr)
        return 0xFFFFFFFFu;
    // The wait comes before the close because callers pass a probe on their own stack and read its
    // fields as soon as this returns.
    EXPECT_EQ(plat::WaitThread(t, kLong), WaitResult::Acquired);
    plat::CloseHandle(t);
    return 0;
}

// ---- Critical section ---------------------------------------------------------------

struct CsProbe {
    plat::CriticalSection* cs;
    bool entered;
};

// Tries the section from a thread that doesn't own it and reports through the probe. It leaves
// again on success, so the section is free for the next user and isn't held by a thread that has
// ended.
uint32_t TryEnterFromOtherThread(void* arg)
{
    CsProbe* p = static_cast<CsProbe*>(arg);
    p->entered = p->cs->TryEnter();
    if (p->entered)
        p->cs->Leave();
    return 0;
}

// Follows the entry count: Enter, TryEnter and Enter make it 3, two Leave calls bring it to 1 and
// the other thread is still kept out; the third brings it to 0 and lets it in. The attempts have
// to come from another thread, since the owner would always be let in again.
TEST(CriticalSection, RecursiveEntryIsLeftOnlyAtTheLastLeave)
{
    plat::CriticalSection cs;
    CsProbe probe{&cs, true};
    cs.Enter();
    EXPECT_TRUE(cs.TryEnter());  // the owner enters again
    cs.Enter();
    RunOnThread(&TryEnterFromOtherThread, &probe);
    EXPECT_FALSE(probe.entered);
    cs.Leave();
    cs.Leave();
    // The first attempt left false here. Setting true makes the second false a fresh result and
    // not a leftover.
    probe.entered = true;
    RunOnThread(&TryEnterFromOtherThread, &probe);
    EXPECT_FALSE(probe.entered);
    cs.Leave();
    RunOnThread(&TryEnterFromOtherThread, &probe);
    EXPECT_TRUE(probe.entered);
}

// ---- Thread-local slots --------------------------------------------------------------

struct TlsProbe {
    uint32_t slot;
    void* seenBefore;
    void* seenAfter;
    bool setOk;
};

// Reads the slot, stores a value and reads it back, all on the new thread. The stored value is the
// address of seenAfter itself, which can't equal the main thread's &mine; after the last read,
// seenAfter holds its own address.
uint32_t UseSlotOnThread(void* arg)
{
    TlsProbe* p = static_cast<TlsProbe*>(arg);
    p->seenBefore = plat::TlsGetSlot(p->slot);
    p->setOk = plat::TlsSetSlot(p->slot, &p->seenAfter);
    p->seenAfter = plat::TlsGetSlot(p->slot);
    return 0;
}

TEST(ThreadLocal, EachThreadHasItsOwnValue)
{
    uint32_t slot = plat::TlsAllocSlot();
    ASSERT_NE(slot, plat::TLS_INVALID);
    EXPECT_EQ(plat::TlsGetSlot(slot), nullptr);
    int mine = 0;
    ASSERT_TRUE(plat::TlsSetSlot(slot, &mine));

    // seenBefore starts as a non-null dummy, so null afterwards shows that the thread looked and
    // found its slot empty, although the main thread had already set its own value.
    TlsProbe probe{slot, reinterpret_cast<void*>(1), nullptr, false};
    RunOnThread(&UseSlotOnThread, &probe);
    EXPECT_EQ(probe.seenBefore, nullptr);
    EXPECT_TRUE(probe.setOk);
    EXPECT_EQ(probe.seenAfter, &probe.seenAfter);
    // The other thread's store must not have reached this thread's value.
    EXPECT_EQ(plat::TlsGetSlot(slot), &mine);

    // A slot allocated after another was freed starts empty, even when it reuses it.
    plat::TlsFreeSlot(slot);
    // This thread's value was still &mine when the slot was freed. If the same index is handed out
    // again, that old pointer must not show through.
    uint32_t again = plat::TlsAllocSlot();
    ASSERT_NE(again, plat::TLS_INVALID);
    EXPECT_EQ(plat::TlsGetSlot(again), nullptr);
    plat::TlsFreeSlot(again);
}

TEST(ThreadLocal, SlotsAreIndependent)
{
    uint32_t a = plat::TlsAllocSlot(), b = plat::TlsAllocSlot();
    ASSERT_NE(a, plat::TLS_INVALID);
    ASSERT_NE(b, plat::TLS_INVALID);
    EXPECT_NE(a, b);
    int x = 0, y = 0;
    // Both slots are set before either is read, so a store that hit the wrong slot would show up
    // as &y in a.
    ASSERT_TRUE(plat::TlsSetSlot(a, &x));
    ASSERT_TRUE(plat::TlsSetSlot(b, &y));
    EXPECT_EQ(plat::TlsGetSlot(a), &x);
    EXPECT_EQ(plat::TlsGetSlot(b), &y);
    plat::TlsFreeSlot(a);
    plat::TlsFreeSlot(b);
}

// ---- Events and threads ----------------------------------------------------------------

TEST(Event, ManualResetStaysSetUntilReset)
{
    // The first argument selects manual reset and the second the initial state, so this event
    // begins unset.
    HANDLE_T e = plat::CreateEventObject(true, false);
    ASSERT_NE(e, nullptr);
    // The time-out of 0 only polls and the 20 ms one really waits; an unset event has to time out
    // either way.
    EXPECT_EQ(plat::WaitEvent(e, 0), WaitResult::Timeout);
    EXPECT_EQ(plat::WaitEvent(e, 20), WaitResult::Timeout);
    ASSERT_TRUE(plat::SetEventObject(e));
    EXPECT_EQ(plat::WaitEvent(e, 0), WaitResult::Acquired);
    // A second successful wait proves that the first did not use up the signal. It returns at
    // once, so the long limit costs nothing.
    EXPECT_EQ(plat::WaitEvent(e, kLong), WaitResult::Acquired);
    ASSERT_TRUE(plat::ResetEventObject(e));
    EXPECT_EQ(plat::WaitEvent(e, 0), WaitResult::Timeout);
    plat::CloseHandle(e);

    // An event created set must satisfy waits without any SetEventObject call, and more than once.
    HANDLE_T set = plat::CreateEventObject(true, true);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(plat::WaitEvent(set, 0), WaitResult::Acquired);
    EXPECT_EQ(plat::WaitEvent(set, 0), WaitResult::Acquired);
    plat::CloseHandle(set);
}

TEST(Event, AutoResetReleasesOneWaitPerSet)
{
    // Auto reset and initially set: the initial state counts as one signal, which the first wait
    // takes and the second no longer finds.
    HANDLE_T e = plat::CreateEventObject(false, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(plat::WaitEvent(e, 0), WaitResult::Acquired);
    EXPECT_EQ(plat::WaitEvent(e, 0), WaitResult::Timeout);
    ASSERT_TRUE(plat::SetEventObject(e));
    ASSERT_TRUE(plat::SetEventObject(e));  // setting a set event changes nothing
    // Two sets came before this, yet only one wait succeeds and the next times out. The event
    // holds a state and not a count.
    EXPECT_EQ(plat::WaitEvent(e, kLong), WaitResult::Acquired);
    EXPECT_EQ(plat::WaitEvent(e, 0), WaitResult::Timeout);
    plat::CloseHandle(e);
}

// One instance is shared by both threads of a test, hence the atomic counter. It lives on the
// test's stack, so a thread using it has to end before the test returns.
struct Waiter {
    HANDLE_T event;
    std::atomic<int>* woken;
};

// Counts itself only when the wait was satisfied, and does so before it ends. Whoever sees the
// thread ended can therefore rely on the count.
uint32_t WaitForEvent(void* arg)
{
    Waiter* w = static_cast<Waiter*>(arg);
    if (plat::WaitEvent(w->event, plat::WAIT_FOREVER) == WaitResult::Acquired)
        ++*w->woken;
    return 0;
}

TEST(Event, AutoResetWakesOneOfTwoWaitingThreads)
{
    HANDLE_T e = plat::CreateEventObject(false, false);
    ASSERT_NE(e, nullptr);
    std::atomic<int> woken{0};
    Waiter w{e, &woken};
    HANDLE_T t1 = plat::StartThread(&WaitForEvent, &w, nullptr);
    HANDLE_T t2 = plat::StartThread(&WaitForEvent, &w, nullptr);
    ASSERT_NE(t1, nullptr);
    ASSERT_NE(t2, nullptr);
    // Nothing has been signalled yet, so the thread must still be running, whether or not it has
    // reached its wait.
    EXPECT_EQ(plat::WaitThread(t1, 0), WaitResult::Timeout);

    // It doesn't matter if a thread has not reached its wait yet: an auto-reset event stays set
    // until one wait takes it, so the signal isn't lost.
    ASSERT_TRUE(plat::SetEventObject(e));
    // One of them ends; the other keeps waiting.
    HANDLE_T first = nullptr, second = nullptr;
    // Which thread gets the signal is open, so both are polled in turn for 10 ms each. kLong
    // bounds the loop, and a null first afterwards means that neither ended.
    for (uint64_t end = plat::MonotonicMs() + kLong; first == nullptr && plat::MonotonicMs() < end;) {
        if (plat::WaitThread(t1, 10) == WaitResult::Acquired) {
            first = t1;
            second = t2;
        } else if (plat::WaitThread(t2, 10) == WaitResult::Acquired) {
            first = t2;
            second = t1;
        }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(woken.load(), 1);
    // Gives the second thread 200 ms in which a wrongly shared signal would let it end. A check
    // without waiting could pass merely because that thread was slow.
    EXPECT_EQ(plat::WaitThread(second, 200), WaitResult::Timeout);
    EXPECT_EQ(woken.load(), 1);

    // The first signal was used up, so the remaining thread needs one of its own. Both threads
    // must end here before e, w and woken go out of scope.
    ASSERT_TRUE(plat::SetEventObject(e));
    EXPECT_EQ(plat::WaitThread(second, kLong), WaitResult::Acquired);
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(plat::WaitThread(first, 0), WaitResult::Acquired);  // an ended thread stays ended
    plat::CloseHandle(t1);
    plat::CloseHandle(t2);
    plat::CloseHandle(e);
}

TEST(Thread, WaitTimesOutWhileItRunsAndSucceedsAfterItEnds)
{
    HANDLE_T e = plat::CreateEventObject(true, false);
    ASSERT_NE(e, nullptr);
    std::atomic<int> woken{0};
    Waiter w{e, &woken};
    // Starts at 0 so that the check below shows that StartThread filled it in.
    uint32_t tid = 0;
    HANDLE_T t = plat::StartThread(&WaitForEvent, &w, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    EXPECT_EQ(plat::WaitThread(t, 0), WaitResult::Timeout);
    // The thread waits on an event that is not set yet, so it can't end in these 50 ms and the
    // time-out is certain.
    EXPECT_EQ(plat::WaitThread(t, 50), WaitResult::Timeout);
    ASSERT_TRUE(plat::SetEventObject(e));
    EXPECT_EQ(plat::WaitThread(t, kLong), WaitResult::Acquired);
    EXPECT_EQ(woken.load(), 1);
    plat::CloseHandle(t);
    plat::CloseHandle(e);
}

// Set by a thread whose handle is already closed. It is global because such a thread can't be
// waited for through a handle and could outlive a test's local variables. Each test that uses it
// resets it before starting the thread.
std::atomic<int> g_nDetachedDone{0};

// The argument is the event handle itself and not a pointer to a struct, so the thread needs
// nothing from the stack of the test that started it.
uint32_t WaitForEventThenEnd(void* arg)
{
    if (plat::WaitEvent(static_cast<HANDLE_T>(arg), plat::WAIT_FOREVER) == WaitResult::Acquired)
        g_nDetachedDone = 1;
    return 0;  // touches nothing after the flag
}

TEST(Thread, ClosingTheHandleLeavesTheThreadRunning)
{
    HANDLE_T e = plat::CreateEventObject(true, false);
    ASSERT_NE(e, nullptr);
    g_nDetachedDone = 0;
    HANDLE_T t = plat::StartThread(&WaitForEventThenEnd, e, nullptr);
    ASSERT_NE(t, nullptr);
    // The event is still unset, so the thread can't have finished when its handle goes. The flag
    // can only be set later if closing did not stop it.
    plat::CloseHandle(t);
    ASSERT_TRUE(plat::SetEventObject(e));
    // No handle is left to wait on, so the test polls the flag, for at most kLong.
    for (uint64_t end = plat::MonotonicMs() + kLong; g_nDetachedDone == 0 && plat::MonotonicMs() < end;)
        plat::SleepMs(1);
    EXPECT_EQ(g_nDetachedDone.load(), 1);
    // The flag is set after the thread's WaitEvent has returned, so with the flag seen the thread
    // no longer waits on this event.
    plat::CloseHandle(e);
}

// A library's detach waits for threads whose handles are long closed: the wait times out
// while one still runs and succeeds once it has left.
TEST(Thread, StartedThreadsLeftCountsThreadsWithoutTheirHandles)
{
    // The wait covers threads started by other tests too. One left over would make the time-out
    // expected below pass for the wrong reason.
    ASSERT_TRUE(plat::WaitStartedThreadsLeft(kLong)) << "an earlier test left a thread running";
    HANDLE_T e = plat::CreateEventObject(true, false);
    ASSERT_NE(e, nullptr);
    g_nDetachedDone = 0;
    HANDLE_T t = plat::StartThread(&WaitForEventThenEnd, e, nullptr);
    ASSERT_NE(t, nullptr);
    plat::CloseHandle(t);
    // The thread is held by the unset event, so this must time out even though no handle to the
    // thread exists any more.
    EXPECT_FALSE(plat::WaitStartedThreadsLeft(50));
    ASSERT_TRUE(plat::SetEventObject(e));
    EXPECT_TRUE(plat::WaitStartedThreadsLeft(kLong));
    // No polling is needed here: the thread sets the flag before it leaves, and the wait above has
    // seen it leave.
    EXPECT_EQ(g_nDetachedDone.load(), 1);
    plat::CloseHandle(e);
}

// ---- Named mutexes within one process ---------------------------------------------------

struct MutexProbe {
    HANDLE_T mutex;
    uint32_t timeoutMs;
    WaitResult result;
    bool released;
    bool releaseWithoutOwning;
};

// Tries the mutex from a thread that doesn't own it. The release comes first, while the thread
// surely owns nothing, and its result shows whether ownership is checked. After a successful wait
// the thread releases again, so that it doesn't end as owner and abandon the mutex.
uint32_t ProbeMutexOnThread(void* arg)
{
    MutexProbe* p = static_cast<MutexProbe*>(arg);
    p->releaseWithoutOwning = plat::ReleaseMutexHandle(p->mutex);
    p->result = plat::WaitMutex(p->mutex, p->timeoutMs);
    p->released = false;
    // An abandoned mutex belongs to the waiter just as an acquired one does, so it needs the
    // release as well.
    if (p->result == WaitResult::Acquired || p->result == WaitResult::Abandoned)
        p->released = plat::ReleaseMutexHandle(p->mutex);
    return 0;
}

// Takes the mutex and returns without releasing it. That is how a test produces an abandoned
// mutex.
uint32_t LockMutexAndEnd(void* arg)
{
    MutexProbe* p = static_cast<MutexProbe*>(arg);
    p->result = plat::WaitMutex(p->mutex, plat::WAIT_FOREVER);
    return 0;  // ends while it owns the mutex
}

// Names the mutex after the running test and clears the name on both sides of the body, because
// the tests tell a new object from an existing one by the created flag. Tests that build longer
// names from m_strName unlink those themselves.
class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strName = std::string("plat_unit_mutex_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        plat::UnlinkNamedObjects(m_strName);
    }
    void TearDown() override { plat::UnlinkNamedObjects(m_strName); }
    std::string m_strName;
};

TEST_F(NamedMutexTest, SecondCreateOpensTheSameObject)
{
    HANDLE_T a = nullptr, b = nullptr;
    // Each flag starts as the opposite of what is expected, so both calls have to write theirs.
    bool createdA = false, createdB = true;
    ASSERT_EQ(plat::CreateNamedMutex(m_strName, false, &a, &createdA), plat::Err::Ok);
    ASSERT_EQ(plat::CreateNamedMutex(m_strName, false, &b, &createdB), plat::Err::Ok);
    EXPECT_TRUE(createdA);
    EXPECT_FALSE(createdB);

    ASSERT_EQ(plat::WaitMutex(a, 0), WaitResult::Acquired);
    // The mutex is held through a and probed through b, which shows that both handles mean one
    // object. The probe runs on another thread because a mutex can be taken repeatedly by its
    // owner.
    MutexProbe probe{b, 0, WaitResult::Failed, false, true};
    RunOnThread(&ProbeMutexOnThread, &probe);
    EXPECT_FALSE(probe.releaseWithoutOwning);
    EXPECT_EQ(probe.result, WaitResult::Timeout);
    EXPECT_TRUE(plat::ReleaseMutexHandle(a));

    RunOnThread(&ProbeMutexOnThread, &probe);
    EXPECT_EQ(probe.result, WaitResult::Acquired);
    EXPECT_TRUE(probe.released);
    plat::CloseHandle(a);
    plat::CloseHandle(b);
}

TEST_F(NamedMutexTest, RecursionNeedsAsManyReleases)
{
    HANDLE_T m = nullptr;
    bool created = false;
    ASSERT_EQ(plat::CreateNamedMutex(m_strName, false, &m, &created), plat::Err::Ok);
    EXPECT_FALSE(plat::ReleaseMutexHandle(m));  // not owned
    // Three waits on the owning thread make the depth 3. The time-out plays no part in it:
    // forever, 0 and 100 ms each succeed at once.
    ASSERT_EQ(plat::WaitMutex(m, plat::WAIT_FOREVER), WaitResult::Acquired);
    ASSERT_EQ(plat::WaitMutex(m, 0), WaitResult::Acquired);
    ASSERT_EQ(plat::WaitMutex(m, 100), WaitResult::Acquired);

    MutexProbe probe{m, 0, WaitResult::Failed, false, false};
    // The releases bring the depth from 3 to 2 and then to 1, and after each of them another
    // thread must still be kept out. Only the third release, after the loop, frees the mutex.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(plat::ReleaseMutexHandle(m));
        RunOnThread(&ProbeMutexOnThread, &probe);
        EXPECT_EQ(probe.result, WaitResult::Timeout) << "after release " << i + 1;
    }
    EXPECT_TRUE(plat::ReleaseMutexHandle(m));
    // The depth is 0 by now, so a fourth release is refused like the one before the first wait.
    EXPECT_FALSE(plat::ReleaseMutexHandle(m));
    RunOnThread(&ProbeMutexOnThread, &probe);
    EXPECT_EQ(probe.result, WaitResult::Acquired);
    plat::CloseHandle(m);
}

TEST_F(NamedMutexTest, InitialOwnerOwnsANewMutex)
{
    HANDLE_T m = nullptr;
    bool created = false;
    // The second argument asks for ownership at creation. The test never waits for the mutex
    // itself, so the probe's time-out and the successful release can only come from that.
    ASSERT_EQ(plat::CreateNamedMutex(m_strName, true, &m, &created), plat::Err::Ok);
    ASSERT_TRUE(created);
    MutexProbe probe{m, 0, WaitResult::Failed, false, false};
    RunOnThread(&ProbeMutexOnThread, &probe);
    EXPECT_EQ(probe.result, WaitResult::Timeout);
    EXPECT_TRUE(plat::ReleaseMutexHandle(m));
    RunOnThread(&ProbeMutexOnThread, &probe);
    EXPECT_EQ(probe.result, WaitResult::Acquired);
    plat::CloseHandle(m);
}

TEST_F(NamedMutexTest, ThreadThatEndsOwningItAbandonsIt)
{
    HANDLE_T m = nullptr;
    bool created = false;
    ASSERT_EQ(plat::CreateNamedMutex(m_strName, false, &m, &created), plat::Err::Ok);
    MutexProbe probe{m, 0, WaitResult::Failed, false, false};
    // RunOnThread waits for the thread to end, so the owner is gone before the main thread starts
    // its wait.
    RunOnThread(&LockMutexAndEnd, &probe);
    ASSERT_EQ(probe.result, WaitResult::Acquired);
    // Abandoned reports that the last owner ended without a release, and it also hands over
    // ownership, which is why a release has to follow.
    EXPECT_EQ(plat::WaitMutex(m, kLong), WaitResult::Abandoned);
    EXPECT_TRUE(plat::ReleaseMutexHandle(m));  // the waiter owned it
    // The abandoned state is reported once; after a proper release the mutex is acquired normally
    // again.
    EXPECT_EQ(plat::WaitMutex(m, 0), WaitResult::Acquired);
    EXPECT_TRUE(plat::ReleaseMutexHandle(m));
    plat::CloseHandle(m);
}

#ifndef _WIN32
TEST_F(NamedMutexTest, GlobalAndBareNameAreOneObjectOnPosix)
{
    HANDLE_T g = nullptr, bare = nullptr;
    bool createdG = false, createdBare = true;
    // The prefix is dropped on POSIX, so the bare name opened next finds this object. For the same
    // reason the fixture's unlink of m_strName covers both.
    ASSERT_EQ(plat::CreateNamedMutex("Global\\" + m_strName, false, &g, &createdG), plat::Err::Ok);
    ASSERT_EQ(plat::CreateNamedMutex(m_strName, false, &bare, &createdBare), plat::Err::Ok);
    EXPECT_TRUE(createdG);
    EXPECT_FALSE(createdBare);
    ASSERT_EQ(plat::WaitMutex(g, 0), WaitResult::Acquired);
    MutexProbe probe{bare, 0, WaitResult::Failed, false, false};
    RunOnThread(&ProbeMutexOnThread, &probe);
    EXPECT_EQ(probe.result, WaitResult::Timeout);
    EXPECT_TRUE(plat::ReleaseMutexHandle(g));
    plat::CloseHandle(g);
    plat::CloseHandle(bare);
}

TEST_F(NamedMutexTest, SeparatorsInNamesAreAllowed)
{
    HANDLE_T m = nullptr;
    bool created = false;
    // The name contains both a backslash and a slash, so it can't be used unchanged as a single
    // POSIX object name.
    ASSERT_EQ(plat::CreateNamedMutex(m_strName + "\\dev/1", false, &m, &created), plat::Err::Ok);
    EXPECT_TRUE(created);
    EXPECT_EQ(plat::WaitMutex(m, 0), WaitResult::Acquired);
    EXPECT_TRUE(plat::ReleaseMutexHandle(m));
    plat::CloseHandle(m);
    // The fixture unlinks only m_strName, so the extended name is removed here.
    plat::UnlinkNamedObjects(m_strName + "\\dev/1");
}
#endif

TEST_F(NamedMutexTest, LongNamesWork)
{
#ifdef _WIN32
    // Windows limits object names to MAX_PATH characters, so the padding is shorter here.
    std::string longName = m_strName + std::string(180, 'x');
#else
    std::string longName = m_strName + std::string(400, 'x');  // beyond a shm name's length
#endif
    HANDLE_T a = nullptr, b = nullptr;
    bool createdA = false, createdB = true;
    ASSERT_EQ(plat::CreateNamedMutex(longName, false, &a, &createdA), plat::Err::Ok);
    ASSERT_EQ(plat::CreateNamedMutex(longName, false, &b, &createdB), plat::Err::Ok);
    EXPECT_TRUE(createdA);
    EXPECT_FALSE(createdB);
    // A name that differs only at its end is another object.
    HANDLE_T c = nullptr;
    bool createdC = false;
    // If long names were simply cut, this one would end up the same as longName and open its
    // object, and createdC would be false. The handles a and b are still open, so such a clash
    // would be seen.
    ASSERT_EQ(plat::CreateNamedMutex(longName + "y", false, &c, &createdC), plat::Err::Ok);
    EXPECT_TRUE(createdC);
    plat::CloseHandle(a);
    plat::CloseHandle(b);
    plat::CloseHandle(c);
    plat::UnlinkNamedObjects(longName);
    plat::UnlinkNamedObjects(longName + "y");
}

TEST(NamedMutex, NullHandleFails)
{
    EXPECT_EQ(plat::WaitMutex(nullptr, 0), WaitResult::Failed);
    EXPECT_FALSE(plat::ReleaseMutexHandle(nullptr));
    // There is nothing to check afterwards; closing null has to return quietly.
    plat::CloseHandle(nullptr);
}

}  // namespace
