// Files, directories and system information.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/PlatFile.h"
#include "platform/PlatSync.h"
#include "platform/PlatTime.h"
#include "support/TestSupport.h"

namespace {

using plat::Err;

// Checks the platform layer's file, directory, thread, environment and clock calls against the
// running system, without fakes. The file tests work in a TempDir of their own and look at the
// state left on disk as well as the returned Err, so a call that reports one thing and does
// another is caught. Read is their shared way to fetch content: a failed read is recorded with the
// path, yet the function still returns, so the caller's comparison runs too.
std::string Read(const std::string& path)
{
    std::string s;
    EXPECT_EQ(plat::ReadWholeFile(path, &s), Err::Ok) << path;
    return s;
}

TEST(Files, RenameNeverReplacesAnExistingTarget)
{
    testsupport::TempDir dir;
    const std::string a = dir.File("a.log"), b = dir.File("b.log"), c = dir.File("c.log");
    ASSERT_EQ(plat::WriteWholeFile(a, "first"), Err::Ok);
    ASSERT_EQ(plat::WriteWholeFile(b, "second"), Err::Ok);

    // A refusal has to leave both files alone: the two reads below would show an overwritten
    // target or a source already moved away.
    EXPECT_EQ(plat::RenameNoReplace(a, b), Err::Exists);
    EXPECT_EQ(Read(a), "first");
    EXPECT_EQ(Read(b), "second");

    EXPECT_EQ(plat::RenameNoReplace(a, c), Err::Ok);
    // The null result pointer asks only whether the path exists; after a move the old name has to
    // be gone.
    EXPECT_EQ(plat::StatPath(a, nullptr), Err::NotFound);
    EXPECT_EQ(Read(c), "first");

    EXPECT_EQ(plat::RenameNoReplace(a, dir.File("d.log")), Err::NotFound);
}

TEST(Files, DirectoriesAndStat)
{
    testsupport::TempDir dir;
    const std::string sub = dir.File("sub");
    plat::FileStat st{};
    EXPECT_EQ(plat::StatPath(sub, &st), Err::NotFound);
    EXPECT_EQ(plat::StatPath(sub + plat::PathSeparator() + "x", &st), Err::NotFound);

    ASSERT_EQ(plat::CreateDir(sub), Err::Ok);
    EXPECT_EQ(plat::CreateDir(sub), Err::Exists);
    ASSERT_EQ(plat::StatPath(sub, &st), Err::Ok);
    EXPECT_TRUE(st.isDirectory);

    const std::string file = sub + plat::PathSeparator() + "f.bin";
    ASSERT_EQ(plat::WriteWholeFile(file, "12345"), Err::Ok);
    ASSERT_EQ(plat::StatPath(file, &st), Err::Ok);
    EXPECT_FALSE(st.isDirectory);
    EXPECT_EQ(st.size, 5);

    EXPECT_NE(plat::RemoveDir(sub), Err::Ok);  // not empty
    EXPECT_EQ(plat::DeleteFilePath(file), Err::Ok);
    EXPECT_EQ(plat::DeleteFilePath(file), Err::NotFound);
    EXPECT_EQ(plat::RemoveDir(sub), Err::Ok);
    EXPECT_EQ(plat::StatPath(sub, &st), Err::NotFound);
}

TEST(Files, WholeFileKeepsEveryByte)
{
    testsupport::TempDir dir;
    const std::string f = dir.File("data.bin");
    // The explicit length 9 is needed because the constructor would otherwise stop at the embedded
    // zero and keep only "a". Win32 text mode would alter the line ends and take 0x1A as end of
    // file, so both calls have to work in binary.
    const std::string data("a\0b\r\nc\n\xff\x1a", 9);
    ASSERT_EQ(plat::WriteWholeFile(f, data), Err::Ok);
    EXPECT_EQ(Read(f), data);
    ASSERT_EQ(plat::WriteWholeFile(f, "x"), Err::Ok);  // truncates
    EXPECT_EQ(Read(f), "x");
    std::string out = "stale";
    EXPECT_EQ(plat::ReadWholeFile(dir.File("absent"), &out), Err::NotFound);
}

TEST(Files, AppendTextAppends)
{
    testsupport::TempDir dir;
    const std::string f = dir.File("log.txt");
    for (const char* line : {"one", "two"}) {
        FILE* fp = nullptr;
        ASSERT_EQ(plat::OpenAppendText(f, &fp), Err::Ok);
        ASSERT_NE(fp, nullptr);
        std::fprintf(fp, "%s\n", line);
        std::fclose(fp);
    }
    std::string s = Read(f);
    std::string lf;
    for (char ch : s) {
        if (ch != '\r')
            lf += ch;  // text mode writes CR LF on Win32
    }
    EXPECT_EQ(lf, "one\ntwo\n");

    // Starts as a non-null dummy, so the check below proves that a failed open resets it. The open
    // fails because the directory "no" was not created.
    FILE* fp = reinterpret_cast<FILE*>(1);
    EXPECT_NE(plat::OpenAppendText(dir.File("no") + plat::PathSeparator() + "log.txt", &fp), Err::Ok);
    EXPECT_EQ(fp, nullptr);
}

uint32_t ReportThreadId(void* arg)
{
    *static_cast<uint32_t*>(arg) = plat::ThreadId();
    return 0;
}

TEST(System, IdentityPathsAndVersion)
{
    EXPECT_NE(plat::ProcessId(), 0u);
    // The new thread writes `other`; it is read here only after WaitThread has reported the
    // thread's end, so the accesses cannot overlap.
    uint32_t other = 0, started = 0;
    plat::HANDLE_T t = plat::StartThread(&ReportThreadId, &other, &started);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(plat::WaitThread(t, 30000), plat::WaitResult::Acquired);
    plat::CloseHandle(t);
    EXPECT_EQ(other, started);
    EXPECT_NE(other, plat::ThreadId());

    std::string exe = plat::ExecutablePath();
    plat::FileStat st{};
    ASSERT_EQ(plat::StatPath(exe, &st), Err::Ok) << exe;
    EXPECT_FALSE(st.isDirectory);

    std::string tmp = plat::TempPath();
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(tmp.back(), plat::PathSeparator());
    ASSERT_EQ(plat::StatPath(tmp, &st), Err::Ok);
    EXPECT_TRUE(st.isDirectory);

    plat::OsVersion v = plat::GetOsVersion();
    EXPECT_EQ(v.platformId, 2u);
    EXPECT_GT(v.major, 0u);

    EXPECT_EQ(plat::GetEnv("ZMT300_SURELY_UNSET_VARIABLE"), "");
    testsupport::SetEnv("ZMT300_TEST_VARIABLE", "v1");
    EXPECT_EQ(plat::GetEnv("ZMT300_TEST_VARIABLE"), "v1");
    testsupport::UnsetEnv("ZMT300_TEST_VARIABLE");
    EXPECT_EQ(plat::GetEnv("ZMT300_TEST_VARIABLE"), "");

    EXPECT_EQ(plat::FormatLocalTime("%Y", 16).size(), 4u);
    // The full text would be 19 characters, so the limit of 4 applies; whether the result is cut
    // or empty is left open.
    EXPECT_LE(plat::FormatLocalTime("%Y-%m-%d %H:%M:%S", 4).size(), 4u);
    plat::LocalTime lt = plat::GetLocalTime();
    EXPECT_GE(lt.month, 1);
    EXPECT_LE(lt.month, 12);
}

TEST(System, ClocksDoNotGoBack)
{
    uint64_t m1 = plat::MonotonicMs();
    uint32_t t1 = plat::TickCount();
    plat::SleepMs(2);
    uint64_t m2 = plat::MonotonicMs();
    uint32_t t2 = plat::TickCount();
    EXPECT_GE(m2, m1);
    // Unsigned subtraction survives the 32-bit wrap: t1 = 0xFFFFFFFF and t2 = 1 give 2, while a
    // step back by 1 gives 0xFFFFFFFF and fails.
    EXPECT_LT(static_cast<uint32_t>(t2 - t1), 0x80000000u);  // forward, modulo 2^32
}

}  // namespace
