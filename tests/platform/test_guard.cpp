// The guard that keeps exceptions inside a layer: results pass, every escape becomes
// TSR_NO_MEMORY, and a thread whose procedure throws ends without ending the process.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "common/base/NoThrowGuard.h"
#include "platform/PlatSync.h"

namespace {

TEST(GuardedCall, PassesResultsAndMapsEveryEscapeToNoMemory)
{
    EXPECT_EQ(GuardedCall([] { return TSR_DATA_ERROR; }), TSR_DATA_ERROR);
    bool bRan = false;
    EXPECT_EQ(GuardedCall([&] { bRan = true; }), TSR_OK);
    EXPECT_TRUE(bRan);

    EXPECT_EQ(GuardedCall([]() -> TSRV { throw std::bad_alloc(); }), TSR_NO_MEMORY);
    EXPECT_EQ(GuardedCall([]() -> TSRV { throw std::runtime_error("other"); }), TSR_NO_MEMORY);
    EXPECT_EQ(GuardedCall([] { throw 7; }), TSR_NO_MEMORY);
}

uint32_t ThrowingThread(void* arg)
{
    *static_cast<bool*>(arg) = true;
    throw std::bad_alloc();
}

TEST(GuardedCall, AThreadWhoseProcedureThrowsEndsQuietly)
{
    bool bStarted = false;
    plat::HANDLE_T t = plat::StartThread(&ThrowingThread, &bStarted, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(plat::WaitThread(t, 30000), plat::WaitResult::Acquired);
    plat::CloseHandle(t);
    EXPECT_TRUE(bStarted);
}

}  // namespace
