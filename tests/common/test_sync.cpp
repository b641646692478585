// In-process locks: nesting counts per thread and per object, unbalanced unlocks, the
// scope guard and destruction while another thread holds the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/sync/NSMutex.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is not excluded to get in; only a failing run waits it out.
const auto kShortWait = 150ms;
// Paired with the checks that expect entry. wait_for returns as soon as the promise is set, so a
// passing test pays little for the large bound.
const auto kLongWait = 20s;

// Another thread that takes and releases the lock once; tells when it got in.
class CContender {
public:
    // m_fut is taken from m_got in the initialiser list, and the thread starts in the body, so
    // both exist before the thread can set the promise.
    explicit CContender(CNSMutex* pMutex) : m_fut(m_got.get_future())
    {
        m_thread = std::thread([this, pMutex] {
            // Lock returns nothing, so a timeout could not be told from success; the largest value
            // is passed to make the thread wait for the lock.
            pMutex->Lock(0xFFFFFFFFu);
            // Signalled while the lock is still held, so a ready future means the lock was really
            // obtained.
            m_got.set_value();
            pMutex->Unlock();
        });
    }
    // The join waits until the thread has had its turn. A test must therefore give up the lock
    // before its contender leaves scope, or it hangs here.
    ~CContender() { m_thread.join(); }
    bool GotInWithin(std::chrono::milliseconds d) { return m_fut.wait_for(d) == std::future_status::ready; }

private:
    // Declaration order matters: members are initialised in this order, and m_fut needs a
    // constructed m_got.
    std::promise<void> m_got;
    std::future<void> m_fut;
    std::thread m_thread;
};

TEST(NSRecMutexInProcess, NestedLocksHoldUntilTheLastUnlock)
{
    CNSRecMutexInProcess mutex;
    mutex.Lock(0);
    mutex.Lock(0);
    mutex.Lock(0);
    mutex.Unlock();
    mutex.Unlock();
    // Three locks less two unlocks leave a count of 1, so the contender has to stay out.
    CContender other(&mutex);
    EXPECT_FALSE(other.GotInWithin(kShortWait)) << "two unlocks of three released the lock";
    mutex.Unlock();
    EXPECT_TRUE(other.GotInWithin(kLongWait));
}

TEST(NSRecMutexInProcess, ExtraUnlockIsIgnored)
{
    CNSRecMutexInProcess mutex;
    mutex.Lock(0);
    mutex.Unlock();
    mutex.Unlock();  // one too many: must not drive the count below zero
    {
        // The inner scope joins the contender, so its own Unlock is done before this thread locks
        // again.
        CContender other(&mutex);
        EXPECT_TRUE(other.GotInWithin(kLongWait));
    }
    // The next Lock of this thread must really take the lock again.
    mutex.Lock(0);
    {
        CContender other(&mutex);
        EXPECT_FALSE(other.GotInWithin(kShortWait)) << "lock after an extra unlock does not exclude";
        // Must come inside the scope: the contender's destructor would otherwise wait for a lock
        // this thread still holds.
        mutex.Unlock();
        EXPECT_TRUE(other.GotInWithin(kLongWait));
    }
}

TEST(NSRecMutexInProcess, UnlockByANonHolderLeavesTheHolderAlone)
{
    CNSRecMutexInProcess mutex;
    mutex.Lock(0);
    std::thread stranger([&mutex] { mutex.Unlock(); });
    // Joined first, so the stray Unlock has already happened when the contender tries.
    stranger.join();
    CContender other(&mutex);
    EXPECT_FALSE(other.GotInWithin(kShortWait)) << "a thread that held nothing released the lock";
    mutex.Unlock();
    EXPECT_TRUE(other.GotInWithin(kLongWait));
}

TEST(NSRecMutexInProcess, CountsAreKeptPerObject)
{
    CNSRecMutexInProcess a;
    CNSRecMutexInProcess b;
    a.Lock(0);
    b.Lock(0);
    b.Lock(0);
    a.Unlock();  // releases a; b is still held twice
    {
        // A count shared by both objects would stand at 2 after this unlock and keep the contender
        // out of a.
        CContender onA(&a);
        EXPECT_TRUE(onA.GotInWithin(kLongWait));
    }
    b.Unlock();
    CContender onB(&b);
    EXPECT_FALSE(onB.GotInWithin(kShortWait));
    b.Unlock();
    EXPECT_TRUE(onB.GotInWithin(kLongWait));
}

TEST(NSMutexInProcess, OwnerMayEnterAgainAndEveryLockNeedsItsUnlock)
{
    CNSMutexInProcess mutex;
    mutex.Lock(0);
    mutex.Lock(0);
    mutex.Unlock();
    CContender other(&mutex);
    EXPECT_FALSE(other.GotInWithin(kShortWait));
    mutex.Unlock();
    EXPECT_TRUE(other.GotInWithin(kLongWait));
}

TEST(NSMutexInProcess, DestructionWaitsForTheHolder)
{
    // On the heap, so that one thread can delete it while another is inside the lock.
    CNSMutexInProcess* pMutex = new CNSMutexInProcess();
    std::promise<void> locked;
    std::promise<void> release;
    std::atomic<bool> bReleased(false);
    std::thread holder([&] {
        pMutex->Lock(0xFFFFFFFFu);
        locked.set_value();
        release.get_future().wait();
        // Set before Unlock, so a destructor that waits for the unlock returns to find the flag
        // true.
        bReleased = true;
        pMutex->Unlock();
    });
    locked.get_future().wait();

    std::atomic<bool> bSawRelease(false);
    std::promise<void> destroyed;
    std::future<void> destroyedFut = destroyed.get_future();
    std::thread destroyer([&] {
        delete pMutex;
        // Read straight after delete. The timed check below covers just a short window; this flag
        // proves the order whatever the timing.
        bSawRelease = bReleased.load();
        destroyed.set_value();
    });
    EXPECT_NE(destroyedFut.wait_for(kShortWait), std::future_status::ready)
        << "the lock was destroyed while another thread held it";
    release.set_value();
    holder.join();
    destroyer.join();
    EXPECT_TRUE(bSawRelease.load());
}

// Records what the guard does with its lock.
class CRecordingMutex final : public CNSMutex {
public:
    // Counts calls and blocks nobody, so the guard's behaviour can be read from the numbers.
    void Lock(uint32_t nTimeout) override
    {
        ++m_nLocks;
        m_nLastTimeout = nTimeout;
    }
    void Unlock() override { ++m_nUnlocks; }
    int m_nLocks = 0;
    int m_nUnlocks = 0;
    uint32_t m_nLastTimeout = 0;
};

TEST(NSAutoLock, LocksWithoutTimeOutAndUnlocksOnEveryExit)
{
    CRecordingMutex mutex;
    {
        CNSAutoLock guard(&mutex);
        EXPECT_EQ(mutex.m_nLocks, 1);
        EXPECT_EQ(mutex.m_nLastTimeout, 0xFFFFFFFFu);
        EXPECT_EQ(mutex.m_nUnlocks, 0);
    }
    EXPECT_EQ(mutex.m_nUnlocks, 1);

    // Stack unwinding destroys the guard before the handler runs, which brings both counts to 2.
    try {
        CNSAutoLock guard(&mutex);
        throw std::runtime_error("leaves the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(mutex.m_nLocks, 2);
    EXPECT_EQ(mutex.m_nUnlocks, 2);

    {
        CNSAutoLock guard(&mutex);
        // Release unlocks at once, giving 3; the guard's destructor must then leave the count
        // alone.
        guard.Release();
        EXPECT_EQ(mutex.m_nUnlocks, 3);
    }
    EXPECT_EQ(mutex.m_nUnlocks, 3) << "an early release unlocked twice";
}

TEST(NSAutoLock, NullLockIsNeitherLockedNorUnlocked)
{
    // Passes if neither Release nor the destructor goes through the null pointer; there is no
    // state to compare.
    CNSAutoLock guard(nullptr);
    guard.Release();
    SUCCEED();
}

TEST(NSAutoLock, GuardsARealRecursiveLock)
{
    CNSRecMutexInProcess mutex;
    {
        // Both guards lock on one thread, so the count goes 1, 2, 1, 0. The contender gets in just
        // if both destructors unlocked.
        CNSAutoLock outer(&mutex);
        CNSAutoLock inner(&mutex);
    }
    CContender other(&mutex);
    EXPECT_TRUE(other.GotInWithin(kLongWait));
}

}  // namespace
