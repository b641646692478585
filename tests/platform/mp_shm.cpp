// Shared memory across processes: visibility, the Windows lifetime and isolation by prefix.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/PlatShm.h"
#include "platform/PlatSync.h"
#include "platform/PlatTime.h"
#include "support/TestSupport.h"

namespace {

using plat::Err;
using plat::HANDLE_T;
using testsupport::Child;

// Passes one mapping name between processes and checks what each of them finds in its bytes. The
// map_agent child opens or creates the mapping, reports the result as a number and then serves
// reads and writes over its pipes, while the tests in the parent hold views of their own. A write
// is answered before the parent looks at the bytes, so the pipe also gives the order. The tests
// rely on the mapping living just as long as some process holds it, so who has it open at each
// step matters.
const size_t kSize = 1193;

// Opens (args[1] == "open") or creates the mapping args[0], answers "open <err>" or
// "create <err> <created>", then obeys: "read" -> "value <u32 at 0>" and "zero <0|1>"
// for the rest; "write <n>" -> "written"; "exit".
SKF_CHILD_SCENARIO(map_agent)
{
    if (args.size() < 2)
        return 2;
    HANDLE_T map = nullptr;
    if (args[1] == "open") {
        Err e = plat::OpenMapping(args[0], kSize, &map);
        testsupport::ChildSend("open " + std::to_string(static_cast<int>(e)));
        // A refused open is a result the tests ask for, not a failure of the child: it exits with
        // 0, and the parent checks that after "open 1".
        if (e != Err::Ok)
            return 0;
    } else {
        bool created = false;
        Err e = plat::CreateMapping(args[0], kSize, &map, &created);
        testsupport::ChildSend("create " + std::to_string(static_cast<int>(e)) + " " + (created ? "1" : "0"));
        if (e != Err::Ok)
            return 0;
    }
    unsigned char* v = static_cast<unsigned char*>(plat::MapView(map, kSize));
    if (v == nullptr) {
        testsupport::ChildSend("error map");
        return 1;
    }
    std::string cmd;
    // The loop also ends when no further line can be read, so the cleanup below runs without an
    // "exit". An unknown command gets no answer.
    while (testsupport::ChildReadLine(&cmd)) {
        if (cmd == "read") {
            uint32_t x = 0;
            // Goes from the highest byte down, so the value is little-endian: 78 56 34 12 builds
            // up as 0x12, 0x1234, 0x123456, 0x12345678.
            for (int i = 3; i >= 0; --i)
                x = (x << 8) | v[i];
            bool zero = true;
            for (size_t i = 4; i < kSize; ++i)
                zero = zero && v[i] == 0;
            testsupport::ChildSend("value " + std::to_string(x) + " zero " + (zero ? "1" : "0"));
        } else if (cmd.compare(0, 6, "write ") == 0) {
            uint32_t x = static_cast<uint32_t>(std::strtoul(cmd.c_str() + 6, nullptr, 10));
            for (int i = 0; i < 4; ++i)
                v[i] = static_cast<unsigned char>(x >> (8 * i));
            // Marks the far end too, which shows that the full size is shared and makes a later
            // "read" answer "zero 0".
            v[kSize - 1] = 0xEE;
            testsupport::ChildSend("written");
        } else if (cmd == "exit") {
            break;
        }
    }
    plat::UnmapView(v, kSize);
    plat::CloseHandle(map);
    return 0;
}

// The little-endian counterpart of the agent's "write". Each byte is widened before its shift, so
// that a top byte of 0x80 or more does not shift into the sign bit of an int.
uint32_t ReadU32(const unsigned char* v)
{
    return static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 | static_cast<uint32_t>(v[2]) << 16 |
           static_cast<uint32_t>(v[3]) << 24;
}

class MultiProcessShm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The running test's name keeps the tests off each other's objects; children get the same
        // name as their first argument.
        m_strName = std::string("plat_mp_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Cleared before the test as well as after it, since a leftover object would turn the
        // expected "created" into false.
        plat::UnlinkNamedObjects(m_strName);
    }
    void TearDown() override { plat::UnlinkNamedObjects(m_strName); }
    std::string m_strName;
};

TEST_F(MultiProcessShm, AMappingIsSharedWithAnotherProcess)
{
    HANDLE_T map = nullptr;
    bool created = false;
    ASSERT_EQ(plat::CreateMapping(m_strName, kSize, &map, &created), Err::Ok);
    ASSERT_TRUE(created);
    unsigned char* v = static_cast<unsigned char*>(plat::MapView(map, kSize));
    ASSERT_NE(v, nullptr);
    // 0x12345678 with its low byte first, which is 305419896 in the child's decimal answer. Four
    // different bytes make a wrong order show.
    v[0] = 0x78;
    v[1] = 0x56;
    v[2] = 0x34;
    v[3] = 0x12;

    // The second process opens what the first made and clears nothing.
    Child opener;
    ASSERT_TRUE(opener.Start("map_agent", {m_strName, "open"}));
    ASSERT_TRUE(opener.Expect("open 0"));
    ASSERT_TRUE(opener.Send("read"));
    EXPECT_TRUE(opener.Expect("value 305419896 zero 1"));
    ASSERT_TRUE(opener.Send("write 7"));
    ASSERT_TRUE(opener.Expect("written"));
    EXPECT_EQ(ReadU32(v), 7u);
    EXPECT_EQ(v[kSize - 1], 0xEE);

    // Creating a name that exists succeeds with created 0 and keeps the contents: the 7 is still
    // there, and the 0xEE in the last byte gives "zero 0".
    Child creator;
    ASSERT_TRUE(creator.Start("map_agent", {m_strName, "create"}));
    ASSERT_TRUE(creator.Expect("create 0 0"));
    ASSERT_TRUE(creator.Send("read"));
    EXPECT_TRUE(creator.Expect("value 7 zero 0"));

    for (Child* c : {&opener, &creator}) {
        ASSERT_TRUE(c->Send("exit"));
        EXPECT_EQ(c->Wait(), 0);
    }
    plat::UnmapView(v, kSize);
    plat::CloseHandle(map);
}

TEST_F(MultiProcessShm, AfterTheLastHolderEndsTheNextOpenerStartsFromZero)
{
    // Both rounds use the same name, so the first must end with no holder left, or the second
    // would not get "create 0 1".
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "holder killed" : "holder exited");
        Child holder;
        ASSERT_TRUE(holder.Start("map_agent", {m_strName, "create"}));
        ASSERT_TRUE(holder.Expect("create 0 1"));
        ASSERT_TRUE(holder.Send("write 99"));
        ASSERT_TRUE(holder.Expect("written"));
        if (kill) {
            // A killed child never reaches its UnmapView and CloseHandle, so this round shows that
            // the lifetime does not depend on them.
            holder.Kill();
        } else {
            ASSERT_TRUE(holder.Send("exit"));
            ASSERT_EQ(holder.Wait(), 0);
        }

        HANDLE_T map = nullptr;
        EXPECT_EQ(plat::OpenMapping(m_strName, kSize, &map), Err::NotFound);
        Child next;
        ASSERT_TRUE(next.Start("map_agent", {m_strName, "open"}));
        // The agent ends by itself after a failed open, so no "exit" is sent before the Wait.
        EXPECT_TRUE(next.Expect("open 1"));  // Err::NotFound
        EXPECT_EQ(next.Wait(), 0);

        bool created = false;
        ASSERT_EQ(plat::CreateMapping(m_strName, kSize, &map, &created), Err::Ok);
        EXPECT_TRUE(created);
        unsigned char* v = static_cast<unsigned char*>(plat::MapView(map, kSize));
        ASSERT_NE(v, nullptr);
        bool zero = true;
        // Starts at offset 0, so it covers both the 99 and the 0xEE that the holder wrote.
        for (size_t i = 0; i < kSize; ++i)
            zero = zero && v[i] == 0;
        EXPECT_TRUE(zero);
        plat::UnmapView(v, kSize);
        plat::CloseHandle(map);
    }
}

TEST_F(MultiProcessShm, ProcessesOfAnotherPrefixDoNotShareObjects)
{
    // Held until the end of the test, so that the stranger's "not found" comes from its prefix and
    // not from a mapping that is gone.
    HANDLE_T map = nullptr;
    bool created = false;
    ASSERT_EQ(plat::CreateMapping(m_strName, kSize, &map, &created), Err::Ok);
    ASSERT_TRUE(created);

    // The child takes its prefix from the environment it is started with. The old value is put
    // back before the ASSERT, which would leave the test on failure with the wrong prefix still
    // set.
    const std::string mine = testsupport::IpcPrefix();
    testsupport::SetEnv("ZMT300_IPC_PREFIX", mine + "other_");
    Child stranger;
    bool started = stranger.Start("map_agent", {m_strName, "open"});
    testsupport::SetEnv("ZMT300_IPC_PREFIX", mine);
    ASSERT_TRUE(started);
    EXPECT_TRUE(stranger.Expect("open 1"));
    EXPECT_EQ(stranger.Wait(), 0);

    // The control case: under the restored prefix the same name opens.
    Child neighbour;
    ASSERT_TRUE(neighbour.Start("map_agent", {m_strName, "open"}));
    EXPECT_TRUE(neighbour.Expect("open 0"));
    ASSERT_TRUE(neighbour.Send("exit"));
    EXPECT_EQ(neighbour.Wait(), 0);
    plat::CloseHandle(map);
}

}  // namespace
