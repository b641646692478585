// The library's attach and detach in a child process: loaded and unloaded three times, then
// loaded and left to the process's exit; nothing of it may stay behind after an unload (no
// thread, descriptor or handle, no shared-memory view), and while it is loaded the API
// mutex exists under its global name.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include "ProcessCensus.h"
#include "platform/PlatShm.h"
#include "platform/PlatSync.h"
#include "support/TestSupport.h"

namespace {

using entrytest::SCensus;

std::string Describe(const SCensus& c)
{
    return "threads " + std::to_string(c.nThreads) + " handles " + std::to_string(c.nHandles) + " shm " +
           std::to_string(c.nShmViews);
}

// True while some process holds a mutex of that name open (it is then opened, not made).
bool MutexExists(const std::string& strName)
{
    plat::HANDLE_T h = nullptr;
    bool bCreated = true;
    if (plat::CreateNamedMutex(strName, false, &h, &bCreated) != plat::Err::Ok)
        return false;
    plat::CloseHandle(h);
    return !bCreated;
}

// args[0]: the library. Reports each step; ends with exit() while the library is loaded.
SKF_CHILD_SCENARIO(load_unload)
{
    if (args.empty())
        return 2;
    // One round first, so that what the system keeps after the first load of any library
    // (the loader's own state) is in the baseline.
    std::string strError;
    void* h = entrytest::LoadLibraryByPath(args[0], &strError);
    if (h == nullptr) {
        testsupport::ChildSend("error " + strError);
        return 1;
    }
    entrytest::FreeLibraryHandle(h);
    const SCensus base = entrytest::TakeCensus();
    for (int i = 0; i < 3; ++i) {
        h = entrytest::LoadLibraryByPath(args[0], &strError);
        if (h == nullptr) {
            testsupport::ChildSend("error " + strError);
            return 1;
        }
        if (!MutexExists("Global\\PM_DP_PCUO3B1Z79X6-YLYY25022V16")) {
            testsupport::ChildSend("error no API mutex while loaded");
            return 1;
        }
        if (!entrytest::FreeLibraryHandle(h)) {
            testsupport::ChildSend("error unload");
            return 1;
        }
#if defined(_WIN32)
        // Wine counts no handles; a named object that outlives the unload shows a handle
        // the library kept (the kernel frees such objects with their last handle).
        if (MutexExists("Global\\PM_DP_PCUO3B1Z79X6-YLYY25022V16")) {
            testsupport::ChildSend("leak after round " + std::to_string(i) + ": the API mutex is still open");
            return 1;
        }
        for (const char* szMapping : {"TSRN7E3C86A3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemory",
                                      "TSRN7E3C86A3-C53A-45bc-826A-81F3BDA5284PKCSObjectChangeEventShareMemory"}) {
            plat::HANDLE_T hMap = nullptr;
            if (plat::OpenMapping(szMapping, 16, &hMap) != plat::Err::NotFound) {
                plat::CloseHandle(hMap);
                testsupport::ChildSend("leak after round " + std::to_string(i) + ": " + szMapping + " is still open");
                return 1;
            }
        }
#endif
        const SCensus now = entrytest::TakeCensus();
        if (now.nThreads != base.nThreads || now.nHandles != base.nHandles || now.nShmViews != base.nShmViews) {
            testsupport::ChildSend("leak after round " + std::to_string(i) + ": " + Describe(now) + " vs " +
                                   Describe(base));
            return 1;
        }
    }
    h = entrytest::LoadLibraryByPath(args[0], &strError);
    testsupport::ChildSend(h != nullptr ? "clean " + Describe(base) : "error " + strError);
    // Exit with the library loaded: its detach runs after the exit-time destructors.
    std::exit(h != nullptr ? 0 : 1);
}

#if defined(_WIN32)
#define ENTRY_API __stdcall
#else
#define ENTRY_API
#endif
typedef uint32_t(ENTRY_API* PFN_Wait)(char*, uint32_t*, uint32_t*);

// One round: the library is loaded, a thread waits in SKF_WaitForDevEvent (a second caller
// refused), the library is unloaded and every caller joined. False with *pstrError when the
// library cannot be loaded or unloaded.
bool UnloadWhileWaitingRound(const std::string& strPath, uint32_t* pnWaiter, uint32_t* pnSecond, std::string* pstrError)
{
    void* h = entrytest::LoadLibraryByPath(strPath, pstrError);
    if (h == nullptr)
        return false;
    PFN_Wait pfnWait = reinterpret_cast<PFN_Wait>(entrytest::LibrarySymbol(h, "SKF_WaitForDevEvent"));
    if (pfnWait == nullptr) {
        *pstrError = "no SKF_WaitForDevEvent";
        return false;
    }
    // The manager serves one waiter and refuses a second caller at once. Callers are started
    // until one is refused; whichever call is still blocked then is the waiter, so a probe
    // that got in before the first caller can never block the scenario.
    struct CCall {
        std::atomic<uint32_t> rv{0xFFFFFFFFu};
        std::atomic<bool> bDone{false};
        std::thread thread;
    };
    auto start = [pfnWait](CCall& c) {
        c.thread = std::thread([pfnWait, &c] {
            char name[128];
            uint32_t len = sizeof(name), ev = 0;
            c.rv = pfnWait(name, &len, &ev);
            c.bDone = true;
        });
    };
    auto refused = [](uint32_t rv) { return rv != 0x0A00000Cu && rv != 0 && rv != 0xFFFFFFFFu; };
    std::deque<CCall> calls;
    calls.emplace_back();
    start(calls.back());
    CCall* pWaiter = nullptr;
    uint32_t rvSecond = 0;
    for (int i = 0; i < 100000 && pWaiter == nullptr; ++i) {
        calls.emplace_back();
        start(calls.back());
        // Wait until this call has returned or has been blocked a while.
        for (int k = 0; k < 200 && !calls.back().bDone; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        CCall* pBlocked = nullptr;
        size_t nBlocked = 0;
        for (CCall& c : calls) {
            if (c.bDone && refused(c.rv))
                rvSecond = c.rv;
            if (!c.bDone) {
                pBlocked = &c;
                ++nBlocked;
            }
        }
        if (rvSecond != 0 && nBlocked == 1)
            pWaiter = pBlocked;
    }
    if (!entrytest::FreeLibraryHandle(h)) {
        *pstrError = "unload";
        return false;
    }
    for (CCall& c : calls)
        c.thread.join();
    *pnWaiter = pWaiter != nullptr ? pWaiter->rv.load() : 0xFFFFFFFFu;
    *pnSecond = rvSecond;
    return true;
}

// The thread count once it equals nWanted, or the last count after a few seconds: a thread
// that has left the library's code may still be ending in the system.
long ThreadsSettledAt(long nWanted)
{
    long n = entrytest::TakeCensus().nThreads;
    for (int i = 0; i < 5000 && n != nWanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = entrytest::TakeCensus().nThreads;
    }
    return n;
}

// args[0]: the library. Two rounds of a thread waiting in SKF_WaitForDevEvent while the
// library is unloaded: each unload releases the waiter with SAR_FAIL, and the second round
// ends with the threads of the first (the system's own helpers, made once, included): the
// library's monitor and watcher threads are gone.
SKF_CHILD_SCENARIO(unload_while_waiting)
{
    if (args.empty())
        return 2;
    std::string strError;
    uint32_t nWaiter = 0, nSecond = 0;
    if (!UnloadWhileWaitingRound(args[0], &nWaiter, &nSecond, &strError)) {
        testsupport::ChildSend("error " + strError);
        return 1;
    }
    const long nThreads = ThreadsSettledAt(entrytest::TakeCensus().nThreads);
    uint32_t nWaiter2 = 0, nSecond2 = 0;
    if (!UnloadWhileWaitingRound(args[0], &nWaiter2, &nSecond2, &strError)) {
        testsupport::ChildSend("error " + strError);
        return 1;
    }
    const long nThreads2 = ThreadsSettledAt(nThreads);
    testsupport::ChildSend("waiter " + std::to_string(nWaiter) + " second " + std::to_string(nSecond) + " waiter " +
                           std::to_string(nWaiter2) + " threads " + std::to_string(nThreads2 - nThreads));
    return 0;
}

TEST(LibraryEntry, UnloadWhileAThreadWaitsForAnEvent)
{
    testsupport::Child child;
    ASSERT_TRUE(child.Start("unload_while_waiting", {SKF_LIBRARY_PATH}));
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line, 60000));
    EXPECT_EQ(line.substr(0, 17), "waiter 167772161 ") << line << " (SAR_FAIL after the unload)";
    EXPECT_NE(line.find(" waiter 167772161 threads 0"), std::string::npos)
        << line << " (the second round alike, and no thread more than after the first)";
    EXPECT_EQ(child.Wait(60000), 0);
}

TEST(LibraryEntry, LoadUnloadThreeTimesThenExitLoaded)
{
    testsupport::Child child;
    ASSERT_TRUE(child.Start("load_unload", {SKF_LIBRARY_PATH}));
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line, 60000));
    EXPECT_EQ(line.substr(0, 6), "clean ") << line;
    std::printf("child after three rounds: %s\n", line.c_str());
    EXPECT_EQ(child.Wait(60000), 0) << "the exit with the library loaded ends cleanly";
}

}  // namespace
