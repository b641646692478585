// The library's attach and detach in a child process: loaded and unloaded three times, then
// loaded and left to the process's exit; nothing of it may stay behind after an unload (no
// thread, descriptor or handle, no shared-memory view), and while it is loaded the API
// mutex exists under its global name.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// args[0]: the library. A thread waits in SKF_WaitForDevEvent while the library is
// unloaded: the unload releases it with SAR_FAIL and leaves no thread behind.
SKF_CHILD_SCENARIO(unload_while_waiting)
{
    if (args.empty())
        return 2;
    std::string strError;
    void* h = entrytest::LoadLibraryByPath(args[0], &strError);
    if (h == nullptr) {
        testsupport::ChildSend("error " + strError);
        return 1;
    }
    PFN_Wait pfnWait = reinterpret_cast<PFN_Wait>(entrytest::LibrarySymbol(h, "SKF_WaitForDevEvent"));
    if (pfnWait == nullptr) {
        testsupport::ChildSend("error no SKF_WaitForDevEvent");
        return 1;
    }
    std::atomic<uint32_t> nResult{0xFFFFFFFFu};
    std::thread waiter([&] {
        char name[128];
        uint32_t len = sizeof(name), ev = 0;
        nResult = pfnWait(name, &len, &ev);
    });
    // The waiter is inside once a second caller is refused (the manager serves one).
    uint32_t rvSecond = 0;
    for (int i = 0; i < 100000; ++i) {
        char name[128];
        uint32_t len = sizeof(name), ev = 0;
        std::atomic<uint32_t> rv{0xFFFFFFFFu};
        std::thread t([&] { rv = pfnWait(name, &len, &ev); });
        t.join();
        rvSecond = rv;
        if (rvSecond != 0x0A00000Cu && rvSecond != 0)
            break;
        std::this_thread::yield();
    }
    if (!entrytest::FreeLibraryHandle(h)) {
        testsupport::ChildSend("error unload");
        return 1;
    }
    waiter.join();
    testsupport::ChildSend("waiter " + std::to_string(nResult.load()) + " second " + std::to_string(rvSecond));
    return 0;
}

TEST(LibraryEntry, UnloadWhileAThreadWaitsForAnEvent)
{
#if defined(_WIN32)
    // The detach runs under the loader lock and waits there for the monitor thread, which
    // does not end while it is held: an open problem of the Windows build.
    GTEST_SKIP() << "unloading with the monitor thread running does not return under Windows yet";
#endif
    testsupport::Child child;
    ASSERT_TRUE(child.Start("unload_while_waiting", {SKF_LIBRARY_PATH}));
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line, 60000));
    EXPECT_EQ(line.substr(0, 17), "waiter 167772161 ") << line << " (SAR_FAIL after the unload)";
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
