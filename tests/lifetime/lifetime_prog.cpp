// A user's program linked with the shared library (not loaded by path): each scenario ends
// the process in one of the ways a program ends while the library is loaded. The runner
// (test_lifetime.cpp) checks that it ends in time with exit code 0.
//   return_after_enum   SKF_EnumDev, a second's pause, return from main
//   return_after_wait   a thread waits in SKF_WaitForDevEvent until main cancels it, then
//                       main returns (the device-state manager and its watcher run)
//   exit_from_thread    four threads loop on SKF_EnumDev/SKF_ConnectDev; a fifth calls
//                       exit(0) once each of them has been round a few times
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "skf.h"

namespace {

const int kLoopers = 4;
const int kRoundsBeforeExit = 2;

std::atomic<int> g_anRounds[kLoopers];

void EnumAndConnect()
{
    char szList[1024];
    ULONG ulSize = sizeof(szList);
    // The first token listed, or a name no token has.
    if (SKF_EnumDev(TRUE, szList, &ulSize) != SAR_OK || ulSize <= 1 || szList[0] == '\0')
        std::snprintf(szList, sizeof(szList), "%s", "lifetime-no-such-device");
    DEVHANDLE hDev = nullptr;
    if (SKF_ConnectDev(szList, &hDev) == SAR_OK)
        SKF_DisConnectDev(hDev);
}

int ReturnAfterEnum()
{
    ULONG ulSize = 0;
    if (SKF_EnumDev(TRUE, nullptr, &ulSize) != SAR_OK) {
        std::fprintf(stderr, "SKF_EnumDev failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
}

int ReturnAfterWait()
{
    std::atomic<bool> bReturned{false};
    std::thread waiter([&bReturned] {
        char szName[256];
        ULONG ulLen = sizeof(szName), ulEvent = 0;
        (void)SKF_WaitForDevEvent(szName, &ulLen, &ulEvent);
        bReturned = true;
    });
    // A cancel before the waiter is inside finds nobody: it is repeated until the waiter
    // has come back.
    while (!bReturned) {
        (void)SKF_CancelWaitForDevEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    return 0;
}

int ExitFromThread()
{
    std::vector<std::thread> loopers;
    for (int i = 0; i < kLoopers; ++i) {
        loopers.emplace_back([i] {
            for (;;) {
                EnumAndConnect();
                ++g_anRounds[i];
            }
        });
    }
    std::thread exiter([] {
        for (;;) {
            bool bAll = true;
            for (int i = 0; i < kLoopers; ++i)
                bAll = bAll && g_anRounds[i].load() >= kRoundsBeforeExit;
            if (bAll)
                std::exit(0);
            std::this_thread::yield();
        }
    });
    exiter.join();
    for (std::thread& t : loopers)
        t.join();
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s return_after_enum|return_after_wait|exit_from_thread\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "return_after_enum") == 0)
        return ReturnAfterEnum();
    if (std::strcmp(argv[1], "return_after_wait") == 0)
        return ReturnAfterWait();
    if (std::strcmp(argv[1], "exit_from_thread") == 0)
        return ExitFromThread();
    std::fprintf(stderr, "unknown scenario %s\n", argv[1]);
    return 2;
}
