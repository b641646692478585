// Named mutexes and shared memory across processes. Children are this executable run
// with a scenario; every step is ordered through their pipes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlatShm.h"
#include "platform/PlatSync.h"
#include "platform/PlatTime.h"
#include "support/TestSupport.h"

namespace {

using plat::Err;
using plat::HANDLE_T;
using plat::WaitResult;
using testsupport::Child;

const char* ResultName(WaitResult r)
{
    switch (r) {
    case WaitResult::Acquired: return "acquired";
    case WaitResult::Abandoned: return "abandoned";
    case WaitResult::Timeout: return "timeout";
    default: return "failed";
    }
}

// Mutexes and mappings share one namespace on Windows: the mutex guarding a mapping has
// a name of its own.
std::string MutexName(const std::string& mapping) { return mapping + "Mutex"; }

// A child that opens the mutex args[0] and then obeys the parent:
//   "lock" / "try" -> waits without / with a zero time-out, answers the result;
//   "release"      -> answers "released" or "notowner"; "exit" ends it.
SKF_CHILD_SCENARIO(mutex_agent)
{
    if (args.empty())
        return 2;
    HANDLE_T m = nullptr;
    bool created = false;
    if (plat::CreateNamedMutex(args[0], false, &m, &created) != Err::Ok) {
        testsupport::ChildSend("error create");
        return 1;
    }
    testsupport::ChildSend(created ? "ready created" : "ready opened");
    std::string cmd;
    while (testsupport::ChildReadLine(&cmd)) {
        if (cmd == "lock") {
            testsupport::ChildSend(ResultName(plat::WaitMutex(m, plat::WAIT_FOREVER)));
        } else if (cmd == "try") {
            testsupport::ChildSend(ResultName(plat::WaitMutex(m, 0)));
        } else if (cmd == "release") {
            testsupport::ChildSend(plat::ReleaseMutexHandle(m) ? "released" : "notowner");
        } else if (cmd == "exit") {
            break;
        } else {
            testsupport::ChildSend("unknown " + cmd);
        }
    }
    plat::CloseHandle(m);
    return 0;
}

// Opens the mapping args[0] and its mutex and, after "go", does args[1] rounds of a locked
// read-increment-write on the counter at offset 0. Offset 4 is set while a process is
// inside the lock, so that two holders at once are seen, not only lost increments.
SKF_CHILD_SCENARIO(counter)
{
    if (args.size() < 2)
        return 2;
    const int rounds = std::atoi(args[1].c_str());
    HANDLE_T m = nullptr, map = nullptr;
    bool created = false;
    if (plat::CreateNamedMutex(MutexName(args[0]), false, &m, &created) != Err::Ok ||
        plat::OpenMapping(args[0], 64, &map) != Err::Ok) {
        testsupport::ChildSend("error open");
        return 1;
    }
    volatile uint32_t* view = static_cast<volatile uint32_t*>(plat::MapView(map, 64));
    if (view == nullptr) {
        testsupport::ChildSend("error map");
        return 1;
    }
    testsupport::ChildSend("ready");
    if (!testsupport::ChildExpect("go"))
        return 1;
    int overlaps = 0;
    for (int i = 0; i < rounds; ++i) {
        WaitResult r = plat::WaitMutex(m, plat::WAIT_FOREVER);
        if (r != WaitResult::Acquired) {
            testsupport::ChildSend(std::string("error wait ") + ResultName(r));
            return 1;
        }
        if (view[1] != 0)
            ++overlaps;
        view[1] = 1;
        uint32_t v = view[0];
        if ((i & 7) == 0)
            plat::SleepMs(0);  // give others a chance to interleave
        view[0] = v + 1;
        view[1] = 0;
        plat::ReleaseMutexHandle(m);
    }
    testsupport::ChildSend("done " + std::to_string(overlaps));
    plat::UnmapView(const_cast<uint32_t*>(view), 64);
    plat::CloseHandle(map);
    plat::CloseHandle(m);
    return 0;
}

// Waits for "go", then creates the mapping args[0] and its mutex, counts itself in the
// mapping and tells which it made: "made <mutex 0|1> <mapping 0|1>"; holds both until
// "exit".
SKF_CHILD_SCENARIO(create_race)
{
    if (args.empty())
        return 2;
    testsupport::ChildSend("ready");
    if (!testsupport::ChildExpect("go"))
        return 1;
    HANDLE_T m = nullptr, map = nullptr;
    bool madeMutex = false, madeMap = false;
    if (plat::CreateNamedMutex(MutexName(args[0]), false, &m, &madeMutex) != Err::Ok ||
        plat::CreateMapping(args[0], 256, &map, &madeMap) != Err::Ok) {
        testsupport::ChildSend("error create");
        return 1;
    }
    unsigned char* v = static_cast<unsigned char*>(plat::MapView(map, 256));
    if (v == nullptr) {
        testsupport::ChildSend("error map");
        return 1;
    }
    plat::WaitMutex(m, plat::WAIT_FOREVER);
    v[0]++;
    plat::ReleaseMutexHandle(m);
    testsupport::ChildSend(std::string("made ") + (madeMutex ? "1" : "0") + " " + (madeMap ? "1" : "0"));
    testsupport::ChildExpect("exit");
    plat::UnmapView(v, 256);
    plat::CloseHandle(map);
    plat::CloseHandle(m);
    return 0;
}

class MultiProcessMutex : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strName = std::string("plat_mp_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        plat::UnlinkNamedObjects(m_strName);
        plat::UnlinkNamedObjects(MutexName(m_strName));
    }
    void TearDown() override
    {
        plat::UnlinkNamedObjects(m_strName);
        plat::UnlinkNamedObjects(MutexName(m_strName));
    }

    HANDLE_T OpenMutex(bool* created = nullptr)
    {
        HANDLE_T m = nullptr;
        bool c = false;
        EXPECT_EQ(plat::CreateNamedMutex(MutexName(m_strName), false, &m, &c), Err::Ok);
        if (created != nullptr)
            *created = c;
        return m;
    }
    // Starts a mutex agent and checks its first line.
    void StartAgent(Child* child, const char* firstLine)
    {
        ASSERT_TRUE(child->Start("mutex_agent", {MutexName(m_strName)}));
        ASSERT_TRUE(child->Expect(firstLine));
    }
    std::string m_strName;
};

TEST_F(MultiProcessMutex, LockedCountingFromManyProcessesLosesNothing)
{
    const int kChildren = 4, kRounds = 2000;
    HANDLE_T m = OpenMutex();
    ASSERT_NE(m, nullptr);
    HANDLE_T map = nullptr;
    bool created = false;
    ASSERT_EQ(plat::CreateMapping(m_strName, 64, &map, &created), Err::Ok);
    uint32_t* view = static_cast<uint32_t*>(plat::MapView(map, 64));
    ASSERT_NE(view, nullptr);

    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kChildren; ++i) {
        children.emplace_back(new Child);
        ASSERT_TRUE(children.back()->Start("counter", {m_strName, std::to_string(kRounds)}));
    }
    for (auto& c : children)
        ASSERT_TRUE(c->Expect("ready"));
    for (auto& c : children)
        ASSERT_TRUE(c->Send("go"));
    for (auto& c : children)
        ASSERT_TRUE(c->Expect("done 0", 120000));
    for (auto& c : children)
        EXPECT_EQ(c->Wait(), 0);

    ASSERT_EQ(plat::WaitMutex(m, 0), WaitResult::Acquired);
    EXPECT_EQ(view[0], static_cast<uint32_t>(kChildren * kRounds));
    EXPECT_EQ(view[1], 0u);
    plat::ReleaseMutexHandle(m);
    plat::UnmapView(view, 64);
    plat::CloseHandle(map);
    plat::CloseHandle(m);
}

TEST_F(MultiProcessMutex, OwnerKilledWhileHoldingLeavesItAbandonedToTheNextWaiter)
{
    HANDLE_T m = OpenMutex();
    ASSERT_NE(m, nullptr);
    Child child;
    StartAgent(&child, "ready opened");
    ASSERT_TRUE(child.Send("lock"));
    ASSERT_TRUE(child.Expect("acquired"));
    EXPECT_EQ(plat::WaitMutex(m, 0), WaitResult::Timeout);
    child.Kill();

    EXPECT_EQ(plat::WaitMutex(m, 30000), WaitResult::Abandoned);
    // The waiter owns it now, like any owner.
    EXPECT_TRUE(plat::ReleaseMutexHandle(m));
    EXPECT_FALSE(plat::ReleaseMutexHandle(m));
    EXPECT_EQ(plat::WaitMutex(m, 0), WaitResult::Acquired);
    EXPECT_TRUE(plat::ReleaseMutexHandle(m));

    // Another process sees an ordinary mutex afterwards.
    Child next;
    StartAgent(&next, "ready opened");
    ASSERT_TRUE(next.Send("try"));
    EXPECT_TRUE(next.Expect("acquired"));
    ASSERT_TRUE(next.Send("release"));
    EXPECT_TRUE(next.Expect("released"));
    ASSERT_TRUE(next.Send("exit"));
    EXPECT_EQ(next.Wait(), 0);
    plat::CloseHandle(m);
}

TEST_F(MultiProcessMutex, WaitsOnAMutexHeldElsewhereTimeOut)
{
    HANDLE_T m = OpenMutex();
    ASSERT_NE(m, nullptr);
    Child child;
    StartAgent(&child, "ready opened");
    ASSERT_TRUE(child.Send("lock"));
    ASSERT_TRUE(child.Expect("acquired"));

    EXPECT_EQ(plat::WaitMutex(m, 0), WaitResult::Timeout);
    EXPECT_EQ(plat::WaitMutex(m, 300), WaitResult::Timeout);
    EXPECT_FALSE(plat::ReleaseMutexHandle(m));  // held by the child, not by us

    ASSERT_TRUE(child.Send("release"));
    ASSERT_TRUE(child.Expect("released"));
    EXPECT_EQ(plat::WaitMutex(m, 30000), WaitResult::Acquired);
    // Now the child times out.
    ASSERT_TRUE(child.Send("try"));
    EXPECT_TRUE(child.Expect("timeout"));
    EXPECT_TRUE(plat::ReleaseMutexHandle(m));
    ASSERT_TRUE(child.Send("exit"));
    EXPECT_EQ(child.Wait(), 0);
    plat::CloseHandle(m);
}

TEST_F(MultiProcessMutex, RecursiveOwnerReleasesOnlyAtTheLastRelease)
{
    HANDLE_T m = OpenMutex();
    ASSERT_NE(m, nullptr);
    Child child;
    StartAgent(&child, "ready opened");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(child.Send("lock"));
        ASSERT_TRUE(child.Expect("acquired"));
    }
    EXPECT_EQ(plat::WaitMutex(m, 0), WaitResult::Timeout);
    ASSERT_TRUE(child.Send("release"));
    ASSERT_TRUE(child.Expect("released"));
    EXPECT_EQ(plat::WaitMutex(m, 0), WaitResult::Timeout);
    ASSERT_TRUE(child.Send("release"));
    ASSERT_TRUE(child.Expect("released"));
    ASSERT_TRUE(child.Send("release"));
    ASSERT_TRUE(child.Expect("notowner"));
    EXPECT_EQ(plat::WaitMutex(m, 30000), WaitResult::Acquired);
    EXPECT_TRUE(plat::ReleaseMutexHandle(m));
    ASSERT_TRUE(child.Send("exit"));
    EXPECT_EQ(child.Wait(), 0);
    plat::CloseHandle(m);
}

TEST_F(MultiProcessMutex, MutexOfAKilledLastHolderIsMadeAnew)
{
    Child child;
    StartAgent(&child, "ready created");
    ASSERT_TRUE(child.Send("lock"));
    ASSERT_TRUE(child.Expect("acquired"));
    child.Kill();

    // Nobody holds the object any more: the next creator makes a fresh, free mutex.
    bool created = false;
    HANDLE_T m = OpenMutex(&created);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(created);
    EXPECT_EQ(plat::WaitMutex(m, 0), WaitResult::Acquired);
    EXPECT_TRUE(plat::ReleaseMutexHandle(m));
    plat::CloseHandle(m);
}

TEST_F(MultiProcessMutex, ConcurrentCreatorsMakeEachObjectOnce)
{
    const int kChildren = 6;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kChildren; ++i) {
        children.emplace_back(new Child);
        ASSERT_TRUE(children.back()->Start("create_race", {m_strName}));
    }
    for (auto& c : children)
        ASSERT_TRUE(c->Expect("ready"));
    for (auto& c : children)
        ASSERT_TRUE(c->Send("go"));
    int mutexes = 0, mappings = 0;
    for (auto& c : children) {
        std::string line;
        ASSERT_TRUE(c->ReadLine(&line));
        int mm = -1, mp = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "made %d %d", &mm, &mp), 2) << line;
        mutexes += mm;
        mappings += mp;
    }
    EXPECT_EQ(mutexes, 1);
    EXPECT_EQ(mappings, 1);

    // All of them reached one mapping, and nobody cleared it after others had written.
    HANDLE_T map = nullptr;
    ASSERT_EQ(plat::OpenMapping(m_strName, 256, &map), Err::Ok);
    unsigned char* v = static_cast<unsigned char*>(plat::MapView(map, 256));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], kChildren);
    plat::UnmapView(v, 256);
    plat::CloseHandle(map);

    for (auto& c : children)
        ASSERT_TRUE(c->Send("exit"));
    for (auto& c : children)
        EXPECT_EQ(c->Wait(), 0);
}

}  // namespace
