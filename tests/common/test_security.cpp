// Named mutex creation: the global name, refusal of names that do not fit, and that two
// creations of one name reach one object.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/security/TSSecurity.h"
#include "platform/PlatSync.h"
#include "support/TestSupport.h"

namespace {

std::string UniqueName(const char* szTag) { return std::string("TSSecurityTest-") + szTag; }

TEST(TSCreateMutexAdv, CreatesTheMutexInTheGlobalNamespace)
{
    const std::string strName = UniqueName("global");
    plat::HANDLE_T hFirst = TSCreateMutexAdv(nullptr, false, strName.c_str());
    ASSERT_NE(hFirst, nullptr);

    // The object exists under "Global\" plus the name.
    plat::HANDLE_T hDirect = nullptr;
    bool bCreated = true;
    ASSERT_EQ(plat::CreateNamedMutex("Global\\" + strName, false, &hDirect, &bCreated), plat::Err::Ok);
    EXPECT_FALSE(bCreated) << "the mutex was not made under the global name";

    // A second creation opens the same object: a holder on one handle excludes the other.
    plat::HANDLE_T hSecond = TSCreateMutexAdv(nullptr, false, strName.c_str());
    ASSERT_NE(hSecond, nullptr);
    ASSERT_EQ(plat::WaitMutex(hFirst, plat::WAIT_FOREVER), plat::WaitResult::Acquired);
    plat::WaitResult otherThread = plat::WaitResult::Failed;
    std::thread t([&] { otherThread = plat::WaitMutex(hSecond, 0); });
    t.join();
    EXPECT_EQ(otherThread, plat::WaitResult::Timeout);
    EXPECT_TRUE(plat::ReleaseMutexHandle(hFirst));

    plat::CloseHandle(hDirect);
    plat::CloseHandle(hSecond);
    plat::CloseHandle(hFirst);
    plat::UnlinkNamedObjects(strName);
}

TEST(TSCreateMutexAdv, InitialOwnerHoldsTheNewMutex)
{
    const std::string strName = UniqueName("owner");
    plat::HANDLE_T hMutex = TSCreateMutexAdv(nullptr, true, strName.c_str());
    ASSERT_NE(hMutex, nullptr);
    plat::WaitResult otherThread = plat::WaitResult::Failed;
    std::thread t([&] { otherThread = plat::WaitMutex(hMutex, 0); });
    t.join();
    EXPECT_EQ(otherThread, plat::WaitResult::Timeout);
    EXPECT_TRUE(plat::ReleaseMutexHandle(hMutex));
    plat::CloseHandle(hMutex);
    plat::UnlinkNamedObjects(strName);
}

TEST(TSCreateMutexAdv, RefusesNamesThatDoNotFitInsteadOfCuttingThem)
{
    EXPECT_EQ(TSCreateMutexAdv(nullptr, false, nullptr), nullptr);
    const std::string strTooLong(TS_MAX_MUTEX_NAME_LEN + 1, 'm');
    EXPECT_EQ(TSCreateMutexAdv(nullptr, false, strTooLong.c_str()), nullptr);

    // Nothing was created under the shortened name either.
    const std::string strCut = strTooLong.substr(0, TS_MAX_MUTEX_NAME_LEN);
    plat::HANDLE_T hCut = nullptr;
    bool bCreated = false;
    if (plat::CreateNamedMutex("Global\\" + strCut, false, &hCut, &bCreated) == plat::Err::Ok) {
        EXPECT_TRUE(bCreated);
        plat::CloseHandle(hCut);
        plat::UnlinkNamedObjects(strCut);
    }
}

TEST(TSSecurity, NullArgumentsAreRefused)
{
    EXPECT_FALSE(SetKernelObjectLowIntegrity(nullptr, TS_KERNEL_OBJECT_TYPE));
    EXPECT_EQ(GetObjectIntegrityRID(nullptr), 0u);
    if (!IsVistaOrLater()) {
        EXPECT_FALSE(IsLowIntegrityProcess());
        EXPECT_EQ(GetObjectIntegrityRID("."), 0u);
    }
}

TEST(TSSecurity, NewMutexIsLabelledWithoutComplaint)
{
    plat::HANDLE_T hMutex = TSCreateMutexAdv(nullptr, false, UniqueName("label").c_str());
    ASSERT_NE(hMutex, nullptr);
    // Labelling an object again is allowed and succeeds for an object this process made.
    EXPECT_TRUE(SetKernelObjectLowIntegrity(hMutex, TS_KERNEL_OBJECT_TYPE));
    plat::CloseHandle(hMutex);
    plat::UnlinkNamedObjects(UniqueName("label"));
}

}  // namespace
