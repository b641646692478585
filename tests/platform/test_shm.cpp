// Lifetime of named shared memory within one process, and mappings private to the user.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/PlatShm.h"
#include "platform/PlatSync.h"
#include "support/ShmObjectFile.h"
#include "support/TestSupport.h"

namespace {

using plat::Err;
using plat::HANDLE_T;

// Size asked for in each create, open, map and unmap below. The tests touch index kSize - 1, which
// is 4035, so that the last byte of a view is checked as well as the first.
const size_t kSize = 4036;

bool AllZero(const void* p, size_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0)
            return false;
    }
    return true;
}

// Gives each test a shared-memory name of its own and clears that name before and after the body.
// The tests check the created flag, which is only meaningful if no object of that name is left
// from an earlier run.
class SharedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The running test's name becomes the suffix, so BadArgumentsFail works on
        // plat_unit_shm_BadArgumentsFail and tests of this fixture don't meet in one object.
        m_strName = std::string("plat_unit_shm_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        plat::UnlinkNamedObjects(m_strName);
    }
    void TearDown() override { plat::UnlinkNamedObjects(m_strName); }
    std::string m_strName;
};

TEST_F(SharedMemoryTest, OpenBeforeCreateIsNotFound)
{
    // Starts as a non-null dummy, so the null check below proves that a failed open overwrites the
    // caller's handle. The dummy is never used as a handle.
    HANDLE_T h = reinterpret_cast<HANDLE_T>(1);
    EXPECT_EQ(plat::OpenMapping(m_strName, kSize, &h), Err::NotFound);
    EXPECT_EQ(h, nullptr);
}

TEST_F(SharedMemoryTest, HandlesShareOneZeroedObjectWhileHeld)
{
    HANDLE_T a = nullptr;
    bool created = false;
    ASSERT_EQ(plat::CreateMapping(m_strName, kSize, &a, &created), Err::Ok);
    EXPECT_TRUE(created);
    unsigned char* va = static_cast<unsigned char*>(plat::MapView(a, kSize));
    ASSERT_NE(va, nullptr);
    EXPECT_TRUE(AllZero(va, kSize));
    // Fills the object with a non-zero pattern. It serves twice: the later handles must see it,
    // and the object created after the last close must not.
    std::memset(va, 0x5A, kSize);

    HANDLE_T b = nullptr;
    // created is still true from the first call, so the false expected next has to be written by
    // this one.
    ASSERT_EQ(plat::CreateMapping(m_strName, kSize, &b, &created), Err::Ok);
    EXPECT_FALSE(created);
    HANDLE_T c = nullptr;
    ASSERT_EQ(plat::OpenMapping(m_strName, kSize, &c), Err::Ok);
    unsigned char* vb = static_cast<unsigned char*>(plat::MapView(b, kSize));
    unsigned char* vc = static_cast<unsigned char*>(plat::MapView(c, kSize));
    ASSERT_NE(vb, nullptr);
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(vb[0], 0x5A);
    EXPECT_EQ(vc[kSize - 1], 0x5A);
    // The write goes in through the handle that was opened and is read through the view of the
    // first creator, so the views must share memory and not hold copies.
    vc[17] = 0x11;
    EXPECT_EQ(va[17], 0x11);

    // Views and handles must all go before the NotFound check below, since on POSIX a view alone
    // keeps the object alive, as AViewOutlivesItsHandle shows.
    plat::UnmapView(va, kSize);
    plat::UnmapView(vb, kSize);
    plat::UnmapView(vc, kSize);
    plat::CloseHandle(a);
    plat::CloseHandle(b);
    plat::CloseHandle(c);

    // The last holder is gone: the object is no more, and the next creator starts anew.
    HANDLE_T d = nullptr;
    EXPECT_EQ(plat::OpenMapping(m_strName, kSize, &d), Err::NotFound);
    ASSERT_EQ(plat::CreateMapping(m_strName, kSize, &d, &created), Err::Ok);
    EXPECT_TRUE(created);
    unsigned char* vd = static_cast<unsigned char*>(plat::MapView(d, kSize));
    ASSERT_NE(vd, nullptr);
    // Zeroes here mean that the 0x5A fill did not survive into the new object.
    EXPECT_TRUE(AllZero(vd, kSize));
    plat::UnmapView(vd, kSize);
    plat::CloseHandle(d);
}

TEST_F(SharedMemoryTest, AViewOutlivesItsHandle)
{
    HANDLE_T a = nullptr;
    bool created = false;
    ASSERT_EQ(plat::CreateMapping(m_strName, kSize, &a, &created), Err::Ok);
    unsigned char* va = static_cast<unsigned char*>(plat::MapView(a, kSize));
    ASSERT_NE(va, nullptr);
    va[0] = 0x42;
    // From here on only the view va refers to the object; the accesses that follow depend on the
    // mapping alone.
    plat::CloseHandle(a);
    va[kSize - 1] = 0x43;  // still mapped
    EXPECT_EQ(va[0], 0x42);

#ifndef _WIN32
    // On POSIX the view also holds the object, so that no new creator can re-initialise
    // the pages under it.
    HANDLE_T b = nullptr;
    // With the handle closed but va still mapped, this create has to join the existing object.
    // Were it to start a new one, created would stay true and the bytes 0x42 and 0x43 would be
    // missing from vb.
    ASSERT_EQ(plat::CreateMapping(m_strName, kSize, &b, &created), Err::Ok);
    EXPECT_FALSE(created);
    unsigned char* vb = static_cast<unsigned char*>(plat::MapView(b, kSize));
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(vb[0], 0x42);
    EXPECT_EQ(vb[kSize - 1], 0x43);
    plat::UnmapView(vb, kSize);
    plat::CloseHandle(b);
#endif
    // Dropping the last view is what ends the object, so the open after it finds nothing.
    plat::UnmapView(va, kSize);
    EXPECT_EQ(plat::OpenMapping(m_strName, kSize, &a), Err::NotFound);
}

TEST_F(SharedMemoryTest, BadArgumentsFail)
{
    EXPECT_EQ(plat::MapView(nullptr, kSize), nullptr);
    // There is no result to check; the step passes by returning.
    plat::UnmapView(nullptr, kSize);
    // An event gives a valid handle of the wrong kind, so MapView has to tell kinds apart and not
    // just test for null.
    HANDLE_T e = plat::CreateEventObject(true, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(plat::MapView(e, kSize), nullptr);  // not a mapping
    plat::CloseHandle(e);
}

// ---- Mappings private to the user ----------------------------------------------------

class UserMappingTest : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        // The base goes first because it sets m_strName, from which the user's name is derived.
        // Two names are then cleared, the bare one and the user's, because the tests create
        // objects under both.
        SharedMemoryTest::SetUp();
        plat::UnlinkNamedObjects(plat::UserMappingName(m_strName));
    }
    void TearDown() override
    {
        plat::UnlinkNamedObjects(plat::UserMappingName(m_strName));
        SharedMemoryTest::TearDown();
    }
};

#ifndef _WIN32

// Creates the mapping under several umasks and reads the owner and mode back from the object
// itself. Mode bits given at creation are masked: 0600 under umask 0777 would leave 0, and 0666
// under 0077 would leave 0600. The expected modes therefore hold only if the umask has no say in
// the result.
TEST_F(UserMappingTest, TheObjectIsTheUsersOwnWithMode0600WhateverTheUmask)
{
    EXPECT_EQ(plat::UserMappingName(m_strName), m_strName + ".uid" + std::to_string(geteuid()));
    struct Case {
        plat::MapScope scope;
        mode_t umask;
        int nMode;
    };
    const Case cases[] = {
        {plat::MapScope::User, 0000, 0600},     {plat::MapScope::User, 0022, 0600},
        {plat::MapScope::User, 0077, 0600},     {plat::MapScope::User, 0777, 0600},
        {plat::MapScope::Everyone, 0077, 0666}, {plat::MapScope::Everyone, 0777, 0666},
    };
    for (const Case& c : cases) {
        // std::to_string prints the mask in decimal, so a failure under 0022 is reported as umask
        // 18 and one under 0777 as umask 511.
        SCOPED_TRACE("umask " + std::to_string(c.umask) + (c.scope == plat::MapScope::User ? " user" : " everyone"));
        // The umask belongs to the whole process. It is put back before the first ASSERT, which
        // would leave the test early and pass the changed mask on to later tests.
        const mode_t old = umask(c.umask);
        HANDLE_T h = nullptr;
        bool created = false;
        const Err err = plat::CreateMapping(m_strName, kSize, &h, &created, c.scope);
        umask(old);
        ASSERT_EQ(err, Err::Ok);
        EXPECT_TRUE(created);
        const bool bUser = c.scope == plat::MapScope::User;
        testsupport::CShmObjectFile file(bUser ? plat::UserMappingName(m_strName) : m_strName);
        ASSERT_TRUE(file.Ok());
        EXPECT_EQ(file.Owner(), static_cast<long>(geteuid()));
        EXPECT_EQ(file.Mode(), c.nMode);

        // The user's mapping is one object for both calls, apart from the bare name's.
        HANDLE_T other = nullptr;
        // Opens with the opposite scope while h is held. NotFound shows that the two scopes lead
        // to different names and that neither falls back to the other.
        EXPECT_EQ(plat::OpenMapping(m_strName, kSize, &other, bUser ? plat::MapScope::Everyone : plat::MapScope::User),
                  Err::NotFound);
        ASSERT_EQ(plat::OpenMapping(m_strName, kSize, &other, c.scope), Err::Ok);
        unsigned char* va = static_cast<unsigned char*>(plat::MapView(h, kSize));
        unsigned char* vb = static_cast<unsigned char*>(plat::MapView(other, kSize));
        ASSERT_TRUE(va != nullptr && vb != nullptr);
        va[9] = 0x99;
        EXPECT_EQ(vb[9], 0x99);
        plat::UnmapView(va, kSize);
        plat::UnmapView(vb, kSize);
        plat::CloseHandle(other);
        plat::CloseHandle(h);
        // The next case expects created to be true under the same name, so nothing of this one may
        // remain.
        file.Unlink();
    }
}

// Prepares an object under the user's name that doesn't meet the rule of own uid and no access for
// others, then checks that open and create both refuse it without changing it. The first four
// modes each have a bit within 077, for example 0640 & 077 = 040; the last case has a proper mode
// but a foreign owner.
TEST_F(UserMappingTest, AnObjectAnotherUserOwnsOrMayOpenIsRefusedAndLeftAlone)
{
    struct Case {
        const char* szWhat;
        unsigned nMode;
        bool bOtherOwner;
    };
    const Case cases[] = {
        {"mode 0666", 0666, false}, {"mode 0640", 0640, false},           {"mode 0604", 0604, false},
        {"mode 0610", 0610, false}, {"another user's, 0600", 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // Skips before anything is created, so there is nothing to clean up.
        if (c.bOtherOwner && geteuid() != 0)
            continue;  // only root can give an object away
        // Held by a process (a handle of the open form) and, after that, stale.
        HANDLE_T holder = nullptr;
        bool created = false;
        // The finished user name is passed without a scope argument, which places the object
        // exactly where the User scope will look for it.
        ASSERT_EQ(plat::CreateMapping(plat::UserMappingName(m_strName), kSize, &holder, &created), Err::Ok);
        // 65534 only has to differ from 0, the effective uid that this case requires.
        const int nOwner = c.bOtherOwner ? 65534 : -1;
        testsupport::CShmObjectFile file(plat::UserMappingName(m_strName));
        // Mode and owner are changed after creation, so holder is already open when access is
        // narrowed. The 0x5A byte is the witness that a refused create did not zero the memory.
        ASSERT_TRUE(file.SetModeAndOwner(c.nMode, nOwner, nOwner) && file.PutFirstByte(0x5A));
        // The order matters: the held pass needs holder open, and the stale pass closes it and
        // then meets the same object with no handle left. The handle is closed once, in the second
        // pass.
        for (bool bHeld : {true, false}) {
            SCOPED_TRACE(bHeld ? "held" : "stale");
            if (!bHeld)
                plat::CloseHandle(holder);
            HANDLE_T h = reinterpret_cast<HANDLE_T>(1);
            EXPECT_EQ(plat::OpenMapping(m_strName, kSize, &h, plat::MapScope::User), Err::AccessDenied);
            EXPECT_EQ(h, nullptr);
            // Set to true on purpose, as h is set to non-null above, so that the checks see the
            // refused calls clear both outputs.
            created = true;
            EXPECT_EQ(plat::CreateMapping(m_strName, kSize, &h, &created, plat::MapScope::User), Err::AccessDenied);
            EXPECT_EQ(h, nullptr);
            EXPECT_FALSE(created);
            EXPECT_EQ(file.FirstByte(), 0x5A);
            EXPECT_EQ(file.Mode(), static_cast<int>(c.nMode));
        }
        file.Unlink();
    }
}

#else

// Creates with the User scope and opens without one. The shared byte proves that both calls reach
// the same object, which follows from UserMappingName returning the name unchanged here.
TEST_F(UserMappingTest, TheScopeIsIgnoredOnWindows)
{
    EXPECT_EQ(plat::UserMappingName(m_strName), m_strName);
    HANDLE_T a = nullptr;
    bool created = false;
    ASSERT_EQ(plat::CreateMapping(m_strName, kSize, &a, &created, plat::MapScope::User), Err::Ok);
    EXPECT_TRUE(created);
    HANDLE_T b = nullptr;
    ASSERT_EQ(plat::OpenMapping(m_strName, kSize, &b), Err::Ok);
    unsigned char* va = static_cast<unsigned char*>(plat::MapView(a, kSize));
    unsigned char* vb = static_cast<unsigned char*>(plat::MapView(b, kSize));
    ASSERT_TRUE(va != nullptr && vb != nullptr);
    va[3] = 0x33;
    EXPECT_EQ(vb[3], 0x33);
    plat::UnmapView(va, kSize);
    plat::UnmapView(vb, kSize);
    plat::CloseHandle(b);
    plat::CloseHandle(a);
}

#endif

}  // namespace
