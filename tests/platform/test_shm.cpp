// Lifetime of named shared memory within one process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/PlatShm.h"
#include "platform/PlatSync.h"
#include "support/TestSupport.h"

namespace {

using plat::Err;
using plat::HANDLE_T;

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

class SharedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strName = std::string("plat_unit_shm_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        plat::UnlinkNamedObjects(m_strName);
    }
    void TearDown() override { plat::UnlinkNamedObjects(m_strName); }
    std::string m_strName;
};

TEST_F(SharedMemoryTest, OpenBeforeCreateIsNotFound)
{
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
    std::memset(va, 0x5A, kSize);

    HANDLE_T b = nullptr;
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
    vc[17] = 0x11;
    EXPECT_EQ(va[17], 0x11);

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
    plat::CloseHandle(a);
    va[kSize - 1] = 0x43;  // still mapped
    EXPECT_EQ(va[0], 0x42);

#ifndef _WIN32
    // On POSIX the view also holds the object, so that no new creator can re-initialise
    // the pages under it.
    HANDLE_T b = nullptr;
    ASSERT_EQ(plat::CreateMapping(m_strName, kSize, &b, &created), Err::Ok);
    EXPECT_FALSE(created);
    unsigned char* vb = static_cast<unsigned char*>(plat::MapView(b, kSize));
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(vb[0], 0x42);
    EXPECT_EQ(vb[kSize - 1], 0x43);
    plat::UnmapView(vb, kSize);
    plat::CloseHandle(b);
#endif
    plat::UnmapView(va, kSize);
    EXPECT_EQ(plat::OpenMapping(m_strName, kSize, &a), Err::NotFound);
}

TEST_F(SharedMemoryTest, BadArgumentsFail)
{
    EXPECT_EQ(plat::MapView(nullptr, kSize), nullptr);
    plat::UnmapView(nullptr, kSize);
    HANDLE_T e = plat::CreateEventObject(true, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(plat::MapView(e, kSize), nullptr);  // not a mapping
    plat::CloseHandle(e);
}

}  // namespace
