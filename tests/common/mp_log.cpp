// The file logger across processes: writers of several processes share one set of files
// through the LogMutex and never split each other's lines; a writer that dies in the
// middle of a line does not block the others.
#include <gtest/gtest.h>

// GCC 12 reports a false maybe-uninitialized inside <regex> with the sanitizers on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "platform/PlatTime.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const int kPayloadLen = 150;

std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::string cur;
    for (char c : data) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty())
        lines.push_back(cur);
    return lines;
}

std::string Payload(const std::string& tag) { return std::string(kPayloadLen, tag.empty() ? 'x' : tag[0]); }

// args: folder, module, MaxFileSize, MaxFileNumber, tag, line count.
SKF_CHILD_SCENARIO(log_mp_writer)
{
    if (args.size() < 6)
        return 2;
    CLogManager::GetInstance()->Init(args[0].c_str(), args[1].c_str(), std::stoi(args[2]), std::stoi(args[3]),
                                     TS_LOG_DBG, true);
    const std::string payload = Payload(args[4]);
    const int nLines = std::stoi(args[5]);
    testsupport::ChildSend("ready");
    if (!testsupport::ChildExpect("go"))
        return 3;
    volatile uint32_t nWork = 0;
    for (int i = 0; i < nLines; ++i) {
        TS_LOG(TS_LOG_INF, "writer %s line %05d %s", args[4].c_str(), i, payload.c_str());
        // Some work outside the mutex between lines, so that the other writer gets in.
        for (int k = 0; k < 20000; ++k)
            nWork = nWork + static_cast<uint32_t>(k);
    }
    testsupport::ChildSend("done");
    return 0;
}

// args: folder. Begins a line and waits to be killed while holding the LogMutex.
SKF_CHILD_SCENARIO(log_mp_die_in_line)
{
    if (args.empty())
        return 2;
    CLogManager::GetInstance()->Init(args[0].c_str(), "AB", 0, 2, TS_LOG_DBG, false);
    if (!CLogManager::GetInstance()->GetLogger("")->BeginLine(TS_LOG_ERR, 0, ""))
        return 3;
    testsupport::ChildSend("begun");
    std::string line;
    testsupport::ChildReadLine(&line);
    return 0;
}

class LogMpTest : public ::testing::Test {
protected:
    void SetUp() override { CLogManager::DeleteInstance(); }
    void TearDown() override { CLogManager::DeleteInstance(); }

    // Runs two writers at once; every line of both must arrive whole, in each writer's order.
    void RunWriters(const std::string& module, int32_t nMaxFileSize, int32_t nMaxFileNumber, int nLines)
    {
        testsupport::Child a, b;
        const std::vector<std::string> argsA = {
            m_dir.Path(),          module, std::to_string(nMaxFileSize), std::to_string(nMaxFileNumber), "A",
            std::to_string(nLines)};
        std::vector<std::string> argsB = argsA;
        argsB[4] = "B";
        ASSERT_TRUE(a.Start("log_mp_writer", argsA));
        ASSERT_TRUE(b.Start("log_mp_writer", argsB));
        ASSERT_TRUE(a.Expect("ready"));
        ASSERT_TRUE(b.Expect("ready"));
        ASSERT_TRUE(a.Send("go"));
        ASSERT_TRUE(b.Send("go"));
        EXPECT_TRUE(a.Expect("done", 120000));
        EXPECT_TRUE(b.Expect("done", 120000));
        EXPECT_EQ(a.Wait(), 0);
        EXPECT_EQ(b.Wait(), 0);
        m_pidA = a.Pid();
        m_pidB = b.Pid();
    }

    testsupport::TempDir m_dir;
    uint32_t m_pidA = 0;
    uint32_t m_pidB = 0;
};

// Checks the lines of all files in order and returns how often the writer changed.
int CheckLines(const std::vector<std::string>& lines, int nLines, uint32_t pidA, uint32_t pidB)
{
    const std::regex re(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - (\\d{4,})\\|\\d{4,} -  - INF -'    mp_log.cpp'\\[\\d{3}\\] - "
        "writer ([AB]) line (\\d{5}) ([AB]+)");
    std::map<std::string, int> next = {{"A", 0}, {"B", 0}};
    int nSwitches = 0;
    std::string prev;
    for (const std::string& line : lines) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, re)) << line;
        if (m.empty())
            continue;
        const std::string tag = m[2].str();
        EXPECT_EQ(std::stoul(m[1].str()), tag == "A" ? pidA : pidB) << line;
        EXPECT_EQ(m[4].str(), Payload(tag)) << line;
        EXPECT_EQ(std::stoi(m[3].str()), next[tag]++) << line;
        if (!prev.empty() && prev != tag)
            ++nSwitches;
        prev = tag;
    }
    EXPECT_EQ(next["A"], nLines);
    EXPECT_EQ(next["B"], nLines);
    return nSwitches;
}

TEST_F(LogMpTest, TwoProcessesOneFileNeverSplitALine)
{
    const int kLines = 1000;
    RunWriters("MP", 0, 2, kLines);
    EXPECT_FALSE(fs::exists(fs::u8path(m_dir.File("MP_1.log"))));
    const std::vector<std::string> lines = ReadLines(m_dir.File("MP_0.log"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kLines));
    const int nSwitches = CheckLines(lines, kLines, m_pidA, m_pidB);
    RecordProperty("writer_switches", nSwitches);
}

TEST_F(LogMpTest, TwoProcessesShareTheFileChoice)
{
    const int kLines = 600;
    const int32_t kMaxFileSize = 8192;
    RunWriters("MR", kMaxFileSize, 100, kLines);
    std::vector<std::string> all;
    int n = 0;
    for (;; ++n) {
        const std::string path = m_dir.File("MR_" + std::to_string(n) + ".log");
        if (!fs::exists(fs::u8path(path)))
            break;
        // A file is full once it reaches the size: at most one line goes past it.
        EXPECT_LT(fs::file_size(fs::u8path(path)), static_cast<uintmax_t>(kMaxFileSize + 300)) << path;
        for (const std::string& line : ReadLines(path))
            all.push_back(line);
    }
    EXPECT_GT(n, 10);
    EXPECT_LT(n, 100);
    ASSERT_EQ(all.size(), static_cast<size_t>(2 * kLines));
    CheckLines(all, kLines, m_pidA, m_pidB);
}

// A process killed while it holds the LogMutex for a line: the next writer takes the
// abandoned mutex as its own, notes it and writes.
TEST_F(LogMpTest, WriterKilledInTheMiddleOfALine)
{
    // This process keeps the LogMutex open, so that it outlives the child.
    CLogManager::GetInstance()->Init(m_dir.Path().c_str(), "AB", 0, 2, TS_LOG_DBG, false);
    testsupport::Child child;
    ASSERT_TRUE(child.Start("log_mp_die_in_line", {m_dir.Path()}));
    ASSERT_TRUE(child.Expect("begun"));
    child.Kill();
    child.Wait();

    TS_LOG(TS_LOG_ERR, "after the crash");
    TS_LOG(TS_LOG_ERR, "and again");
    const std::vector<std::string> lines = ReadLines(m_dir.File("AB_0.log"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[lines.size() - 3].find(" - WRN - LogMutex was abandoned by its previous owner"), std::string::npos)
        << lines[lines.size() - 3];
    EXPECT_NE(lines[lines.size() - 2].find(" - ERR - after the crash"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 1].find(" - ERR - and again"), std::string::npos);
}

}  // namespace
