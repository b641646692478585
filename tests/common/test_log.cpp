// The file logger: file choice and rotation, line layout, levels, lost lines, the folder
// fallback, nested and unfinished lines, configuration.
#include <gtest/gtest.h>

// GCC 12 reports a false maybe-uninitialized inside <regex> with the sanitizers on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/log/Logger.h"
#include "platform/PlatFile.h"
#include "platform/PlatSync.h"
#include "platform/PlatTime.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Checks the shape "YYYY-MM-DD HH:MM:SS", which is 19 characters long, the length AfterTime cuts
// off. It tests digits and separators but no ranges, so a month of 99 would match too.
const char kTimeRe[] = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d";

std::string Sep() { return std::string(1, plat::PathSeparator()); }

// Reads in binary and drops each '\r', so expected texts can use a bare '\n' whichever line ending
// the logger writes. A file that can't be opened gives an empty string, just as an empty file
// does, so tests that need the difference also call fs::exists.
std::string ReadText(const std::string& path)
{
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    for (char c : data) {
        if (c != '\r')
            text.push_back(c);
    }
    return text;
}

// Splits at '\n' without an extra empty entry for the final line end: "a\nb\n" gives two lines,
// while "a\n\nb" gives three with an empty one in the middle. Tests compare the count exactly, so
// this decides what they see as one line.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    const std::string text = ReadText(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line end is still returned; start then becomes size + 1 and the
        // loop stops.
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Replaces an existing file. Binary mode keeps the byte count exact, which the rotation table
// needs: 99 and 100 bytes lead to different files there.
void WriteBytes(const std::string& path, const std::string& data)
{
    std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
    out << data;
}

// Zero-padded to at least four digits and not cut when longer: 57 becomes "0057", 123456 stays as
// it is. This must match the padding in the logger's line prefix.
std::string Pid4()
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04ld", static_cast<long>(plat::ProcessId()));
    return buf;
}

// Gives the id of the calling thread, so it has to run on the thread that wrote the line being
// checked. LineOfAnEndedThreadIsEnded calls it inside the worker for this reason.
std::string Tid4()
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04ld", static_cast<long>(plat::ThreadId()));
    return buf;
}

// The text of a line after its 19-character time stamp, which must be well formed.
std::string AfterTime(const std::string& line)
{
    // EXPECT_GE records a failure but goes on, and the ASSERT macros can't be used in a function
    // that returns a value. The early return below is therefore needed: substr(19) throws on a
    // string shorter than 19 characters.
    EXPECT_GE(line.size(), 19u) << line;
    if (line.size() < 19)
        return std::string();
    EXPECT_TRUE(std::regex_match(line.substr(0, 19), std::regex(kTimeRe))) << line;
    return line.substr(19);
}

// Whether another thread can take the LogMutex right now (it is not held by this one).
bool MutexFreeForOtherThreads()
{
    // The probe runs on a thread of its own because a recursive mutex lets its owner in again, so
    // a try by the calling thread could succeed while the line is still open.
    bool bFree = false;
    std::thread t([&bFree] {
        // A timeout of 0 only tests the mutex: if it is held, the result is false at once and the
        // test does not hang.
        const plat::WaitResult wr = plat::WaitMutex(g_hLogMutex, 0);
        // An abandoned mutex also belongs to the thread that got it, so both results need the
        // release. Without it the probe would end as owner and leave the mutex abandoned for the
        // next writer.
        if (wr == plat::WaitResult::Acquired || wr == plat::WaitResult::Abandoned) {
            bFree = true;
            plat::ReleaseMutexHandle(g_hLogMutex);
        }
    });
    // The join must come before bFree is read, since the thread writes it through a reference.
    t.join();
    return bFree;
}

// Fixture for tests that share process-wide state: the manager singleton, g_hLogMutex, the
// lost-line counter and the current directory. SetUp and TearDown both reset the logger state, so
// neither an earlier test nor a failed one affects the next. Each test gets its own m_dir for its
// log files.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CLogManager::DeleteInstance();
        // The counter is a global. A value left over from another test would put a "missing" note
        // into this test's first file and break its line count.
        g_nLogMissingLines = 0;
        m_strOldCwd = fs::current_path().u8string();
    }
    void TearDown() override
    {
        CLogManager::DeleteInstance();
        g_nLogMissingLines = 0;
        // TearDown runs before the fixture's members are destroyed, so the process has left any
        // directory inside m_dir by the time m_dir goes away.
        fs::current_path(fs::u8path(m_strOldCwd));
    }

    // A fresh manager and default logger with these settings.
    CLogger* MakeLogger(const std::string& folder, const char* module, int32_t size, int32_t number, int32_t level,
                        bool fileInfo)
    {
        // The old manager has to go first: a logger keeps the settings it was made with, so
        // calling Init on a living manager would leave the default logger unchanged. Callers take
        // the returned pointer anew after each call.
        CLogManager::DeleteInstance();
        CLogManager::GetInstance()->Init(folder.c_str(), module, size, number, level, fileInfo);
        // The empty name selects the default logger. Its name field in a line is empty too, which
        // is why expected prefixes contain " -  - " with two spaces.
        return CLogManager::GetInstance()->GetLogger("");
    }

    testsupport::TempDir m_dir;
    std::string m_strOldCwd;
};

// ---------------------------------------------------------------------------------------
// File choice and rotation.

struct RotationCase {
    const char* szName;
    // Limit in bytes, compared with the size before the line is written. Zero or a negative value
    // turns rotation off.
    int32_t nMaxFileSize;
    // Values below 2 behave as 2; the rows with 0 and 1 check this.
    int32_t nMaxFileNumber;
    std::map<int, int> files;     // file number -> bytes before the line
    // The keys are also the complete list of files that may exist afterwards, so a file missing
    // here must be gone.
    std::map<int, int> expected;  // file number after the line -> its original number, -1 new
    int nLineIn;                  // file that receives the line
};

// Each file is filled with its own letter, 'a' for file 0, 'b' for file 1 and so on, so its
// content still tells its original number after a rename. There is no line end, so a log line
// added to the file starts right after the filler.
std::string Filler(int n, int bytes) { return std::string(static_cast<size_t>(bytes), static_cast<char>('a' + n)); }

TEST_F(LogTest, FileChoiceAndRotationTable)
{
    // With three files of 200 bytes and a limit of 100, the old file 0 is dropped, 1 becomes 0, 2
    // becomes 1, and the line opens a new file 2. In the last row the number is 2 but a file 2
    // exists: it moves down to 1, and as its 30 bytes are below the limit, the line is added to
    // it.
    const RotationCase cases[] = {
        {"size 0: always file 0", 0, 3, {{0, 500}, {1, 10}}, {{0, 0}, {1, 1}}, 0},
        {"negative size: always file 0", -1, 2, {{0, 500}}, {{0, 0}}, 0},
        {"no files yet", 100, 2, {}, {{0, -1}}, 0},
        {"file 0 has room", 100, 3, {{0, 50}, {1, 10}}, {{0, 0}, {1, 1}}, 0},
        {"a file at the size is full", 100, 3, {{0, 100}}, {{0, 0}, {1, -1}}, 1},
        {"the first absent file is chosen", 100, 3, {{0, 200}, {2, 10}}, {{0, 0}, {1, -1}, {2, 2}}, 1},
        {"number 0 acts as 2", 100, 0, {{0, 200}}, {{0, 0}, {1, -1}}, 1},
        {"number 0 rotates as 2", 100, 0, {{0, 200}, {1, 200}}, {{0, 1}, {1, -1}}, 1},
        {"number 1 rotates as 2", 100, 1, {{0, 200}, {1, 200}}, {{0, 1}, {1, -1}}, 1},
        {"number 3: last file has room", 100, 3, {{0, 200}, {1, 200}, {2, 99}}, {{0, 0}, {1, 1}, {2, 2}}, 2},
        {"number 3: all full rotate", 100, 3, {{0, 200}, {1, 200}, {2, 200}}, {{0, 1}, {1, 2}, {2, -1}}, 2},
        {"a leftover file moves down", 100, 2, {{0, 200}, {1, 200}, {2, 30}}, {{0, 1}, {1, 2}}, 1},
    };

    int nCase = 0;
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // Each case has a new folder, so files of an earlier case can't change the choice or the
        // final listing.
        const std::string folder = m_dir.File("rot" + std::to_string(nCase++));
        fs::create_directory(fs::u8path(folder));
        for (const auto& f : c.files)
            WriteBytes(folder + Sep() + "RT_" + std::to_string(f.first) + ".log", Filler(f.first, f.second));

        CLogger* pLogger = MakeLogger(folder, "RT", c.nMaxFileSize, c.nMaxFileNumber, 2, false);
        ASSERT_TRUE(pLogger->BeginLine(2, 0, ""));
        ASSERT_TRUE(pLogger->Write("rotation line"));

        // Collects the numbers found on disk. The pattern must match the whole name, so a stray
        // file left by the rotation, under any other name, fails the case.
        std::set<int> present;
        for (const auto& entry : fs::directory_iterator(fs::u8path(folder))) {
            const std::string name = entry.path().filename().u8string();
            std::smatch m;
            ASSERT_TRUE(std::regex_match(name, m, std::regex("RT_(\\d+)\\.log"))) << name;
            present.insert(std::stoi(m[1].str()));
        }
        std::set<int> wanted;
        for (const auto& e : c.expected)
            wanted.insert(e.first);
        EXPECT_EQ(present, wanted);

        for (const auto& e : c.expected) {
            const std::string text = ReadText(folder + Sep() + "RT_" + std::to_string(e.first) + ".log");
            // For -1 the filler is empty, so the whole file counts as new text. Otherwise the
            // original size is looked up under the original number, not the present one.
            const std::string filler = e.second >= 0 ? Filler(e.second, c.files.at(e.second)) : std::string();
            ASSERT_GE(text.size(), filler.size()) << "file " << e.first;
            EXPECT_EQ(text.substr(0, filler.size()), filler) << "file " << e.first;
            // What follows the filler was added by the logger: one complete line in file nLineIn,
            // nothing in the others. As '.' does not match a line end, the pattern also rules out
            // a second line.
            const std::string rest = text.substr(filler.size());
            if (e.first == c.nLineIn) {
                ASSERT_FALSE(rest.empty()) << "file " << e.first;
                EXPECT_TRUE(std::regex_match(rest, std::regex(std::string(kTimeRe) + " - .* - ERR - rotation line\n")))
                    << rest;
            } else {
                EXPECT_TRUE(rest.empty()) << "file " << e.first << ": " << rest;
            }
        }
    }
}

// Lines keep going to the chosen files as they fill; the set never grows past MaxFileNumber.
TEST_F(LogTest, RotationKeepsAtMostMaxFileNumberFiles)
{
    // A line here takes at least 52 bytes, so a 200-byte file is full after at most four of them.
    // Sixty lines would need 15 files or more, which forces many rotations with only three files
    // kept.
    CLogger* pLogger = MakeLogger(m_dir.Path(), "RS", 200, 3, 2, false);
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(pLogger->BeginLine(2, 0, ""));
        pLogger->Write("line %03d", i);
    }
    std::vector<std::string> all;
    for (int n = 0; n < 3; ++n) {
        const std::string path = m_dir.File("RS_" + std::to_string(n) + ".log");
        ASSERT_TRUE(fs::exists(fs::u8path(path))) << path;
        for (const std::string& line : ReadLines(path))
            all.push_back(line);
    }
    EXPECT_FALSE(fs::exists(fs::u8path(m_dir.File("RS_3.log"))));
    // The newest lines survive in order, oldest file first; the last one is line 59.
    ASSERT_FALSE(all.empty());
    // -1 means that no line has been seen yet. The number of the first surviving line depends on
    // the length of the process and thread ids, so it is not checked; after it each number must be
    // one higher, which shows up lost, repeated and reordered lines.
    int nPrev = -1;
    for (const std::string& line : all) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex("line (\\d{3})$"))) << line;
        const int n = std::stoi(m[1].str());
        if (nPrev >= 0) {
            EXPECT_EQ(n, nPrev + 1) << line;
        }
        nPrev = n;
    }
    EXPECT_EQ(nPrev, 59);
}

// ---------------------------------------------------------------------------------------
// Line layout and levels.

TEST_F(LogTest, LevelNames)
{
    // Levels 1 to 5 have names of their own; the values tested on either side of that range, up to
    // INT32_MAX, give ERR.
    const std::pair<int32_t, const wchar_t*> names[] = {
        {1, L"CRI"}, {2, L"ERR"}, {3, L"WRN"}, {4, L"INF"},  {5, L"DBG"},
        {0, L"ERR"}, {6, L"ERR"}, {7, L"ERR"}, {-1, L"ERR"}, {INT32_MAX, L"ERR"},
    };
    for (const auto& n : names)
        EXPECT_EQ(CLogger::GetLevelName(n.first), n.second) << n.first;
}

TEST_F(LogTest, LevelFilterAndUnknownLevelName)
{
    CLogger* pLogger = MakeLogger(m_dir.Path(), "LV", 0, 2, 2, false);
    // Above the maximum: no file, no lost line.
    EXPECT_FALSE(pLogger->BeginLine(5, 10, "a.cpp"));
    EXPECT_FALSE(pLogger->Debug("debug %d", 1));
    EXPECT_FALSE(pLogger->Info("info"));
    // Write without a line begun by BeginLine returns false, and the checks below show that it
    // neither creates a file nor counts as a lost line.
    EXPECT_FALSE(pLogger->Write("nothing open"));
    EXPECT_EQ(g_nLogMissingLines.load(), 0);
    EXPECT_FALSE(fs::exists(fs::u8path(m_dir.File("LV_0.log"))));

    // A maximum of 9 lets level 7 through, so the filter compares numbers alone. The name is
    // looked up separately and falls back to ERR.
    pLogger = MakeLogger(m_dir.Path(), "LV", 0, 2, 9, false);
    ASSERT_TRUE(pLogger->BeginLine(7, 0, ""));
    pLogger->Write("seven");
    EXPECT_TRUE(pLogger->Debug("five"));
    const std::vector<std::string> lines = ReadLines(m_dir.File("LV_0.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(AfterTime(lines[0]), " - " + Pid4() + "|" + Tid4() + " -  - ERR - seven");
    EXPECT_EQ(AfterTime(lines[1]), " - " + Pid4() + "|" + Tid4() + " -  - DBG - five");
}

TEST_F(LogTest, LinePrefixes)
{
    struct PrefixCase {
        bool bFileInfo;
        int32_t nLine;
        const char* szFile;
        std::string strExpected;  // after " - pid|tid -  - ERR "
    };
    // The file name is what follows the last '/' or '\\', whichever comes later. It is
    // right-aligned to 14 characters and the line number padded to 3 digits, so "Foo.cpp" gets
    // seven spaces and 42 becomes 042; longer values are kept whole. A line number of 0 or less,
    // an empty name, a path ending in a separator, or the switch being off leaves the whole part
    // out.
    const PrefixCase cases[] = {
        {true, 42, "C:\\src\\gm\\Foo.cpp", "-'       Foo.cpp'[042] - text"},
        {true, 7, "/work/main/src/common/Bar.cpp", "-'       Bar.cpp'[007] - text"},
        {true, 1234, "dir\\sub/AVeryLongSourceName.cpp", "-'AVeryLongSourceName.cpp'[1234] - text"},
        {true, 3, "NoDirs.cpp", "-'    NoDirs.cpp'[003] - text"},
        {true, 0, "C:\\src\\Foo.cpp", "- text"},
        {true, -5, "Foo.cpp", "- text"},
        {true, 10, "", "- text"},
        {true, 10, "C:\\src\\", "- text"},
        {false, 42, "C:\\src\\Foo.cpp", "- text"},
    };
    CLogger* pLogger = nullptr;
    int nCase = 0;
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(nCase);
        // A module name per case gives a log file per case, so each file must hold exactly one
        // line although the folder is shared.
        const std::string module = "PF" + std::to_string(nCase++);
        pLogger = MakeLogger(m_dir.Path(), module.c_str(), 0, 2, 5, c.bFileInfo);
        ASSERT_TRUE(pLogger->BeginLine(2, c.nLine, c.szFile));
        pLogger->Write("%s", "text");
        const std::vector<std::string> lines = ReadLines(m_dir.File(module + "_0.log"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(AfterTime(lines[0]), " - " + Pid4() + "|" + Tid4() + " -  - ERR " + c.strExpected);
    }

    // One-shot lines never carry file information; a named logger shows its name.
    pLogger = MakeLogger(m_dir.Path(), "PFX", 0, 2, 5, true);
    EXPECT_TRUE(pLogger->Error("code 0x%08x", 0xE2000004u));
    CLogger* pNamed = CLogManager::GetInstance()->GetLogger("net");
    // Another name gives another logger, and asking for the same name again returns the same
    // object. Both loggers write to PFX_0.log, because folder and module come from the manager's
    // settings.
    EXPECT_NE(pNamed, pLogger);
    EXPECT_EQ(CLogManager::GetInstance()->GetLogger("net"), pNamed);
    ASSERT_TRUE(pNamed->BeginLine(4, 12, "x\\Net.cpp"));
    pNamed->Write("named");
    const std::vector<std::string> lines = ReadLines(m_dir.File("PFX_0.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(AfterTime(lines[0]), " - " + Pid4() + "|" + Tid4() + " -  - ERR - code 0xe2000004");
    EXPECT_EQ(AfterTime(lines[1]), " - " + Pid4() + "|" + Tid4() + " - net - INF -'       Net.cpp'[012] - named");
}

TEST_F(LogTest, TsLogMacroWritesSourceNameAndLine)
{
    MakeLogger(m_dir.Path(), "MC", 0, 2, 5, true);
    // The macro records its own source line, so this statement must stay directly above the TS_LOG
    // call. Anything put between the two makes the expected number wrong.
    const int nLine = __LINE__ + 1;
    TS_LOG(TS_LOG_DBG, ">>>> Enter %s", "SKF_Test");
    TS_LOG(TS_LOG_DBG + 1, "above the maximum");
    const std::vector<std::string> lines = ReadLines(m_dir.File("MC_0.log"));
    ASSERT_EQ(lines.size(), 1u);
    char expected[128];
    // "test_log.cpp" has 12 characters, so the width of 14 puts two spaces before it.
    std::snprintf(expected, sizeof(expected), "-'%14s'[%03d] - >>>> Enter SKF_Test", "test_log.cpp", nLine);
    EXPECT_EQ(AfterTime(lines[0]), " - " + Pid4() + "|" + Tid4() + " -  - DBG " + expected);
    EXPECT_TRUE(MutexFreeForOtherThreads());
}

TEST_F(LogTest, HeaderLine)
{
    MakeLogger(m_dir.Path(), "HD", 0, 2, 2, false);
    WriteLogHeader();  // level 4 above the maximum 2
    EXPECT_FALSE(fs::exists(fs::u8path(m_dir.File("HD_0.log"))));

    MakeLogger(m_dir.Path(), "HD", 0, 2, 4, true);
    WriteLogHeader();
    const std::vector<std::string> lines = ReadLines(m_dir.File("HD_0.log"));
    ASSERT_EQ(lines.size(), 1u);
    // Keeps the part after the last separator. If there is none, find_last_of gives npos, and npos
    // + 1 wraps to 0, which keeps the whole string.
    std::string exe = plat::ExecutablePath();
    exe = exe.substr(exe.find_last_of("\\/") + 1);
    // Dots in the program name are escaped to match literally. The compile time has the form of
    // __DATE__ and __TIME__, where a day below 10 is padded with a space, hence "[ 1-3]" for its
    // first character.
    const std::string re = " - " + Pid4() + "\\|" + Tid4() + " -  - INF - ----- PID : " + Pid4() +
                           " \\| ProcessName : " + std::regex_replace(exe, std::regex("[.]"), "\\.") +
                           " \\[x64\\] \\| CompileTime : [A-Z][a-z]{2} [ 1-3]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d"
                           " \\| OS:\\d+\\.\\d+ Build:\\d+---------";
    EXPECT_TRUE(std::regex_match(AfterTime(lines[0]), std::regex(re))) << lines[0];
}

// ---------------------------------------------------------------------------------------
// Lost lines.

TEST_F(LogTest, MissingLinesSequenceAndNote)
{
    // A directory where the log file should be: the file cannot be opened.
    const std::string blocker = m_dir.File("ML_0.log");
    // Opening a directory for writing fails on any platform and for any user, which makes it a
    // dependable way to lose lines.
    fs::create_directory(fs::u8path(blocker));
    CLogger* pLogger = MakeLogger(m_dir.Path(), "ML", 0, 2, 2, false);

    for (int i = 1; i <= 5; ++i)
        EXPECT_FALSE(pLogger->Error("lost %d", i));
    EXPECT_EQ(g_nLogMissingLines.load(), 5);
    EXPECT_FALSE(pLogger->Error("lost 6"));
    EXPECT_EQ(g_nLogMissingLines.load(), 6);
    // A failed open must give the mutex back, or other threads would be stuck after a line that
    // was not even written.
    EXPECT_TRUE(MutexFreeForOtherThreads());

    // From now on lines 7 to 100 are counted without an attempt: even an openable file
    // stays untouched.
    fs::remove(fs::u8path(blocker));
    // Each call must raise the counter by exactly one; a real attempt would now succeed and return
    // true, so the false results show that none is made.
    for (int i = 7; i <= 100; ++i) {
        EXPECT_FALSE(pLogger->BeginLine(2, 0, ""));
        EXPECT_EQ(g_nLogMissingLines.load(), i);
    }
    EXPECT_FALSE(fs::exists(fs::u8path(blocker)));

    // The hundredth lost line lets the next one try; it opens and reports the count.
    ASSERT_TRUE(pLogger->BeginLine(2, 0, ""));
    pLogger->Write("back again");
    // Writing the note resets the counter, so the next line comes without a second note.
    EXPECT_EQ(g_nLogMissingLines.load(), 0);
    ASSERT_TRUE(pLogger->Error("and once more"));

    const std::vector<std::string> lines = ReadLines(blocker);
    ASSERT_EQ(lines.size(), 3u);
    // The note has a layout of its own: a plain process id without padding, and no thread id,
    // logger name or level. It stands before the line that managed to open the file.
    EXPECT_EQ(AfterTime(lines[0]),
              " - " + std::to_string(plat::ProcessId()) +
                  " - : ...ERROR: This file could not be opened. 100 logging line(s) are missing...");
    EXPECT_EQ(AfterTime(lines[1]), " - " + Pid4() + "|" + Tid4() + " -  - ERR - back again");
    EXPECT_EQ(AfterTime(lines[2]), " - " + Pid4() + "|" + Tid4() + " -  - ERR - and once more");
}

TEST_F(LogTest, NoteAfterFewLostLines)
{
    const std::string blocker = m_dir.File("NL_0.log");
    fs::create_directory(fs::u8path(blocker));
    CLogger* pLogger = MakeLogger(m_dir.Path(), "NL", 0, 2, 2, false);
    // With only two lines lost, the next call still tries to open the file, unlike the
    // counted-only stretch in MissingLinesSequenceAndNote. "c" is therefore written at once, after
    // a note that reports 2.
    EXPECT_FALSE(pLogger->Error("a"));
    EXPECT_FALSE(pLogger->Error("b"));
    fs::remove(fs::u8path(blocker));
    EXPECT_TRUE(pLogger->Error("c"));
    const std::vector<std::string> lines = ReadLines(blocker);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("2 logging line(s) are missing..."), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" - ERR - c"), std::string::npos) << lines[1];
}

// A wait that fails writes nothing, owns nothing and releases nothing; the line counts as lost.
TEST_F(LogTest, FailedWaitLosesTheLineOnly)
{
    CLogger* pLogger = MakeLogger(m_dir.Path(), "FW", 0, 2, 2, false);
    // The handle is set aside and replaced by null to make the wait fail. It has to be put back
    // before the mutex is used again, both by the probe below and by the next line.
    const plat::HANDLE_T hMutex = g_hLogMutex;
    ASSERT_NE(hMutex, nullptr);
    g_hLogMutex = nullptr;
    EXPECT_FALSE(pLogger->BeginLine(2, 0, ""));
    EXPECT_FALSE(pLogger->Write("not begun"));
    g_hLogMutex = hMutex;
    // The failed BeginLine counts once; the refused Write after it adds nothing.
    EXPECT_EQ(g_nLogMissingLines.load(), 1);
    EXPECT_FALSE(fs::exists(fs::u8path(m_dir.File("FW_0.log"))));
    EXPECT_TRUE(MutexFreeForOtherThreads());
    EXPECT_TRUE(pLogger->Error("after"));
    // Two lines are the note about the lost one and "after".
    const std::vector<std::string> lines = ReadLines(m_dir.File("FW_0.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("1 logging line(s) are missing..."), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Folder fallback and the manager's lifetime.

TEST_F(LogTest, RemovedFolderSendsLinesToCurrentDirectory)
{
    const std::string folder = m_dir.File("logs");
    const std::string cwd = m_dir.File("cwd");
    fs::create_directory(fs::u8path(folder));
    fs::create_directory(fs::u8path(cwd));
    // The fallback is the process's current directory, so it is moved to a folder of its own where
    // the redirected lines can be told from those in "logs".
    fs::current_path(fs::u8path(cwd));

    CLogger* pLogger = MakeLogger(folder, "ZMT300_GM", 100000, 2, 2, false);
    ASSERT_TRUE(pLogger->Error("in the folder"));
    EXPECT_EQ(ReadLines(folder + Sep() + "ZMT300_GM_0.log").size(), 1u);

    // The folder disappears after a line was already written there, so the logger has to notice
    // the loss on a later line, not just when it is made.
    fs::remove_all(fs::u8path(folder));
    ASSERT_TRUE(pLogger->Error("in the current directory"));
    // The logger stays with the current directory even when the folder comes back.
    fs::create_directory(fs::u8path(folder));
    ASSERT_TRUE(pLogger->Error("still here"));

    const std::vector<std::string> lines = ReadLines(cwd + Sep() + "ZMT300_GM_0.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("in the current directory"), std::string::npos);
    EXPECT_NE(lines[1].find("still here"), std::string::npos);
    // An empty folder shows that "still here" was not written to the restored place as well.
    EXPECT_TRUE(fs::is_empty(fs::u8path(folder)));
}

TEST_F(LogTest, AfterDeleteInstanceTheDefaultsApply)
{
    // Without Init the log goes to the current directory, so that is pointed at the test's own
    // folder first.
    fs::current_path(fs::u8path(m_dir.Path()));
    MakeLogger(m_dir.File("nowhere"), "X", 0, 2, 5, false);
    EXPECT_NE(g_hLogMutex, nullptr);
    CLogManager::DeleteInstance();
    // The mutex handle lives as long as the manager: deleting the instance clears it, and the next
    // TS_LOG makes both again.
    EXPECT_EQ(g_hLogMutex, nullptr);

    // Must stay directly above the TS_LOG call whose line number it predicts.
    const int nLine = __LINE__ + 1;
    TS_LOG(TS_LOG_ERR, "after detach %d", 1);
    EXPECT_NE(g_hLogMutex, nullptr);
    TS_LOG(TS_LOG_WRN, "above the default maximum");
    // The default settings show in the result: module "QL", errors written but warnings filtered
    // out, and file information switched on.
    const std::vector<std::string> lines = ReadLines(m_dir.File("QL_0.log"));
    ASSERT_EQ(lines.size(), 1u);
    char expected[128];
    std::snprintf(expected, sizeof(expected), "-'%14s'[%03d] - after detach 1", "test_log.cpp", nLine);
    EXPECT_EQ(AfterTime(lines[0]), " - " + Pid4() + "|" + Tid4() + " -  - ERR " + expected);
}

// Settings are taken when a logger is made: Init afterwards changes only new loggers.
TEST_F(LogTest, LoggersKeepTheirSettings)
{
    CLogger* pLogger = MakeLogger(m_dir.Path(), "KS", 0, 2, 2, false);
    // The second Init changes module and maximum level. The existing default logger keeps writing
    // errors to KS and still refuses level 5, while the logger "new", made afterwards, writes
    // debug lines to KT.
    CLogManager::GetInstance()->Init(m_dir.Path().c_str(), "KT", 0, 2, 5, false);
    EXPECT_EQ(CLogManager::GetInstance()->GetLogger(""), pLogger);
    EXPECT_FALSE(pLogger->Debug("not written"));
    EXPECT_TRUE(pLogger->Error("to KS"));
    EXPECT_TRUE(CLogManager::GetInstance()->GetLogger("new")->Debug("to KT"));
    EXPECT_EQ(ReadLines(m_dir.File("KS_0.log")).size(), 1u);
    EXPECT_EQ(ReadLines(m_dir.File("KT_0.log")).size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Nested and unfinished lines: the LogMutex is never left held.

std::string InnerLogs()
{
    // Logs once through the macro and once directly, then returns a string, so that it can serve
    // as a format argument. What becomes of the two lines depends on whether the caller has a line
    // open, and how it was opened.
    TS_LOG(TS_LOG_ERR, "inner line");
    CLogManager::GetInstance()->GetLogger("")->Error("inner one-shot");
    return "value";
}

TEST_F(LogTest, FormatArgumentThatLogsIsDropped)
{
    MakeLogger(m_dir.Path(), "NS", 0, 2, 5, false);
    // The argument is evaluated after the outer line has begun and before its text is written.
    // Both inner lines are dropped at that point, and the counter checked at the end shows that
    // they are not taken for lost ones.
    TS_LOG(TS_LOG_ERR, "outer %s", InnerLogs().c_str());
    EXPECT_TRUE(MutexFreeForOtherThreads());
    TS_LOG(TS_LOG_ERR, "next");
    // Outside a line the inner function logs normally.
    InnerLogs();
    const std::vector<std::string> lines = ReadLines(m_dir.File("NS_0.log"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(AfterTime(lines[0]), " - " + Pid4() + "|" + Tid4() + " -  - ERR - outer value");
    EXPECT_EQ(AfterTime(lines[1]), " - " + Pid4() + "|" + Tid4() + " -  - ERR - next");
    EXPECT_EQ(AfterTime(lines[2]), " - " + Pid4() + "|" + Tid4() + " -  - ERR - inner line");
    EXPECT_EQ(AfterTime(lines[3]), " - " + Pid4() + "|" + Tid4() + " -  - ERR - inner one-shot");
    EXPECT_EQ(g_nLogMissingLines.load(), 0);
}

TEST_F(LogTest, BegunButUnwrittenLineIsEnded)
{
    CLogger* pLogger = MakeLogger(m_dir.Path(), "BU", 0, 2, 5, false);
    ASSERT_TRUE(pLogger->BeginLine(2, 0, ""));
    // The line holds the mutex, as BeginLine promises.
    EXPECT_FALSE(MutexFreeForOtherThreads());
    // The thread's next line ends the forgotten one and is written on its own line.
    TS_LOG(TS_LOG_ERR, "next line");
    EXPECT_TRUE(MutexFreeForOtherThreads());
    // The forgotten line was ended by the TS_LOG above, so this Write has no line to add to and
    // returns false.
    EXPECT_FALSE(pLogger->Write("too late"));

    // The hand-written pattern with a logging argument: the inner line ends the outer one.
    if (pLogger->BeginLine(2, 0, ""))
        CLogManager::GetInstance()->GetLogger("")->Write("outer %s", InnerLogs().c_str());
    EXPECT_TRUE(MutexFreeForOtherThreads());

    // The five lines in order: the forgotten one with its prefix alone, "next line", the outer one
    // again with its prefix alone, then the two inner lines. The text "outer value" appears
    // nowhere, because its line had ended by the time Write was called.
    const std::vector<std::string> lines = ReadLines(m_dir.File("BU_0.log"));
    const std::string prefix = " - " + Pid4() + "|" + Tid4() + " -  - ERR - ";
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(AfterTime(lines[0]), prefix);
    EXPECT_EQ(AfterTime(lines[1]), prefix + "next line");
    EXPECT_EQ(AfterTime(lines[2]), prefix);
    EXPECT_EQ(AfterTime(lines[3]), prefix + "inner line");
    EXPECT_EQ(AfterTime(lines[4]), prefix + "inner one-shot");
}

// A thread that ends in the middle of a line leaves the mutex abandoned and the file open:
// the next writer takes the mutex, ends the dead thread's line and writes its own.
TEST_F(LogTest, LineOfAnEndedThreadIsEnded)
{
    CLogger* pLogger = MakeLogger(m_dir.Path(), "ET", 0, 2, 5, false);
    std::string strTid;
    std::thread t([&] {
        // Taken on the worker itself, since the first line in the file carries that thread's id,
        // while the other two carry the id of the test's thread.
        strTid = Tid4();
        pLogger->BeginLine(2, 0, "");
    });
    t.join();
    ASSERT_FALSE(strTid.empty());
    EXPECT_TRUE(pLogger->Error("survivor"));
    EXPECT_TRUE(MutexFreeForOtherThreads());
    const std::vector<std::string> lines = ReadLines(m_dir.File("ET_0.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(AfterTime(lines[0]), " - " + Pid4() + "|" + strTid + " -  - ERR - ");
    // The writer that takes over an abandoned mutex first reports this as a WRN line of its own.
    // It is visible here because the maximum level is 5; the actual message follows it.
    EXPECT_EQ(AfterTime(lines[1]),
              " - " + Pid4() + "|" + Tid4() + " -  - WRN - LogMutex was abandoned by its previous owner");
    EXPECT_EQ(AfterTime(lines[2]), " - " + Pid4() + "|" + Tid4() + " -  - ERR - survivor");
}

std::string Throws() { throw std::runtime_error("argument failed"); }

TEST_F(LogTest, ArgumentThatThrowsEndsTheLine)
{
    MakeLogger(m_dir.Path(), "TH", 0, 2, 5, false);
    // The exception leaves the argument after the line has begun, so the text is never written.
    // The macro must still end the line and release the mutex on the way out, and let the
    // exception reach the caller.
    EXPECT_THROW(TS_LOG(TS_LOG_ERR, "never %s", Throws().c_str()), std::runtime_error);
    EXPECT_TRUE(MutexFreeForOtherThreads());
    TS_LOG(TS_LOG_ERR, "fine");
    const std::vector<std::string> lines = ReadLines(m_dir.File("TH_0.log"));
    // The broken line has its own line end, so "fine" starts on a second line and is not joined to
    // the first.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(AfterTime(lines[1]), " - " + Pid4() + "|" + Tid4() + " -  - ERR - fine");
}

// Write belongs to the thread that began the line.
TEST_F(LogTest, WriteFromAnotherThreadDoesNothing)
{
    CLogger* pLogger = MakeLogger(m_dir.Path(), "WT", 0, 2, 5, false);
    ASSERT_TRUE(pLogger->BeginLine(2, 0, ""));
    // Starts as true, so that false afterwards can only come from the call in the thread.
    bool bWritten = true;
    std::thread t([&] { bWritten = pLogger->Write("foreign"); });
    t.join();
    EXPECT_FALSE(bWritten);
    // The foreign attempt left the open line untouched: its owner can still finish it, and the
    // file holds one line.
    EXPECT_TRUE(pLogger->Write("own"));
    EXPECT_TRUE(MutexFreeForOtherThreads());
    const std::vector<std::string> lines = ReadLines(m_dir.File("WT_0.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" - ERR - own"), std::string::npos);
}

TEST_F(LogTest, ThreadsNeverSplitLines)
{
    MakeLogger(m_dir.Path(), "TT", 0, 2, 5, true);
    const int kThreads = 4;
    const int kLines = 200;
    // A long payload makes a line that is written in pieces more likely to be mixed with another.
    const std::string payload(120, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The payload can be captured
        // by reference, as the threads are joined before it goes out of scope.
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i)
                TS_LOG(TS_LOG_INF, "thread %d line %04d %s", t, i, payload.c_str());
        });
    }
    for (auto& th : threads)
        th.join();
    const std::vector<std::string> lines = ReadLines(m_dir.File("TT_0.log"));
    // Size 0 turns rotation off, so all 4 * 200 = 800 lines must be in file 0.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // The pattern expects a three-digit source line for the TS_LOG call above and a one-digit
    // thread number, so it has to change if either grows longer.
    const std::regex re(std::string(kTimeRe) +
                        " - \\d{4,}\\|\\d{4,} -  - INF -'  test_log.cpp'\\[\\d{3}\\] - thread (\\d) line (\\d{4}) " +
                        payload);
    // next[t] is the number expected from thread t. The threads may interleave freely, but the
    // lines of each one must appear in the order it wrote them.
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, re)) << line;
        const int t = std::stoi(m[1].str());
        EXPECT_EQ(std::stoi(m[2].str()), next[t]++);
    }
}

// ---------------------------------------------------------------------------------------
// Configuration.

TEST(LogConfigTest, DefaultFolder)
{
    // With the flag set, "Low" is added unless the last folder of the path already has that name
    // in any letter case. The whole folder name counts: "Slow" ends in the same letters and still
    // gets "Low" below it.
    const std::string s = Sep();
    const std::string temp = s + "tmp" + s;
    EXPECT_EQ(LogDefaultFolder(temp, false), temp + "ZMT300Log");
    EXPECT_EQ(LogDefaultFolder(temp + "Low" + s, false), temp + "Low" + s + "ZMT300Log");
    EXPECT_EQ(LogDefaultFolder(temp, true), temp + "Low" + s + "ZMT300Log");
    EXPECT_EQ(LogDefaultFolder(temp + "Low" + s, true), temp + "Low" + s + "ZMT300Log");
    EXPECT_EQ(LogDefaultFolder(temp + "lOW" + s, true), temp + "lOW" + s + "ZMT300Log");
    EXPECT_EQ(LogDefaultFolder(temp + "Slow" + s, true), temp + "Slow" + s + "Low" + s + "ZMT300Log");
}

TEST(LogConfigTest, StringConversionsKeepBytes)
{
    // The literal has 13 bytes, so a length of 14 takes in its ending zero byte too. The round
    // trip must keep that byte as well as those above 0x7F, whatever the character set.
    const std::string narrow("Log\xB2\xE2\xCA\xD4 dir\x7F\xFF", 14);
    EXPECT_EQ(WideToAnsi(AnsiToWide(narrow)), narrow);
    EXPECT_EQ(AnsiToWide("ZMT300_GM"), L"ZMT300_GM");
    EXPECT_EQ(WideToAnsi(L"ERR"), "ERR");
    EXPECT_TRUE(AnsiToWide("").empty());
    EXPECT_TRUE(WideToAnsi(L"").empty());
}

// The registry is read in a child process, so that the configuration file it is pointed
// at is the first one the process sees.
SKF_CHILD_SCENARIO(log_read_config)
{
    LogConfig config;
    ReadLogConfig(&config);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "|%d|%d|%d|%d", static_cast<int>(config.nMaxFileSize),
                  static_cast<int>(config.nMaxFileNumber), static_cast<int>(config.nMaxLogLevel),
                  config.bIsLogFileInfo ? 1 : 0);
    // Sends one line in the form folder|size|number|level|info, which the parent compares as a
    // single string.
    testsupport::ChildSend(config.strFolder + buf);
    return 0;
}

SKF_CHILD_SCENARIO(log_init_and_write)
{
    InitLogConfig();
    WriteLogHeader();
    for (int i = 0; i < 20; ++i)
        TS_LOG(TS_LOG_DBG, "configured line %02d", i);
    // Sent after the last log line, so the parent looks at the files when they are finished.
    testsupport::ChildSend("done");
    return 0;
}

// The child inherits the environment, so ZMT300_REGISTRY must be set before this call. Failures
// come back as a text in place of the configuration, which makes the caller's comparison fail and
// show the reason.
std::string ReadConfigInChild()
{
    testsupport::Child child;
    if (!child.Start("log_read_config"))
        return "start failed";
    std::string line;
    if (!child.ReadLine(&line))
        line = "no answer";
    EXPECT_EQ(child.Wait(), 0);
    return line;
}

TEST(LogConfigTest, AbsentKeyGivesDefaults)
{
    testsupport::TempDir dir;
    testsupport::SetEnv("ZMT300_REGISTRY", dir.File("absent.reg"));
    const std::string line = ReadConfigInChild();
    // Unset before the comparison, so later tests don't inherit the path. The defaults expected
    // next are 10485760 bytes (10 * 1024 * 1024), 2 files, level 2 and no file information.
    testsupport::UnsetEnv("ZMT300_REGISTRY");
    EXPECT_EQ(line, LogDefaultFolder(plat::TempPath(), false) + "|10485760|2|2|0");
}

#ifndef _WIN32
// Builds a registry export with a single key. The values are inserted as they are, so each entry
// brings its own "\r\n", and an empty string gives a key that exists but holds nothing.
std::string RegFile(const std::string& values)
{
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessarin\\ZMT300\\LOG_CONFIG\\GM]\r\n" +
           values + "\r\n";
}

TEST(LogConfigTest, RegistryValues)
{
    // The leading slash counts: 1 + 258 = 259 characters is the longest folder accepted, and one
    // more gives the default folder.
    const std::string longFolder259 = "/" + std::string(258, 'f');
    const std::string longFolder260 = "/" + std::string(259, 'f');
    struct ConfigCase {
        const char* szName;
        std::string strValues;
        std::string strExpected;  // "" folder means the default folder
    };
    const std::string def = LogDefaultFolder(plat::TempPath(), false);
    // For numbers the registry type is ignored: hex 00,01,00,00,ff reads as 0x00000100 = 256 with
    // the fifth byte left out, and the text "3456" as its character codes 33 34 35 36, giving
    // 0x36353433. No range check follows, so 0x80000000 becomes INT32_MIN and a file number of 0
    // stays 0. The switch is true for any nonzero value, such as 0x100.
    const ConfigCase cases[] = {
        {"all values",
         "\"LogFolder\"=\"/var/log/zmt\"\r\n\"MaxFileNumber\"=dword:00000005\r\n\"MaxFileSize\"=dword:00001000\r\n"
         "\"MaxLogLevel\"=dword:00000005\r\n\"IsLogFileInfo\"=dword:00000001\r\n",
         "/var/log/zmt|4096|5|5|1"},
        {"empty key", "", def + "|10485760|2|2|0"},
        {"numbers in other types: first four bytes, little-endian",
         "\"MaxFileSize\"=hex:00,01,00,00,ff\r\n\"MaxFileNumber\"=\"3456\"\r\n\"MaxLogLevel\"=hex:02,00\r\n"
         "\"IsLogFileInfo\"=hex:00,00,00,00,01\r\n",
         def + "|256|" + std::to_string(0x36353433) + "|2|0"},
        {"top bit set and zero kept as read",
         "\"MaxFileSize\"=dword:80000000\r\n\"MaxFileNumber\"=dword:00000000\r\n\"IsLogFileInfo\"=dword:00000100\r\n",
         def + "|" + std::to_string(INT32_MIN) + "|0|2|1"},
        {"folder of 259 characters", "\"LogFolder\"=\"" + longFolder259 + "\"\r\n", longFolder259 + "|10485760|2|2|0"},
        {"folder of 260 characters", "\"LogFolder\"=\"" + longFolder260 + "\"\r\n", def + "|10485760|2|2|0"},
        {"empty folder", "\"LogFolder\"=\"\"\r\n", def + "|10485760|2|2|0"},
    };
    testsupport::TempDir dir;
    int nCase = 0;
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.szName);
        const std::string path = dir.File("reg" + std::to_string(nCase++) + ".reg");
        WriteBytes(path, RegFile(c.strValues));
        // Each case has its own file and starts a new child, as the path must be in place before
        // the process first reads its configuration.
        testsupport::SetEnv("ZMT300_REGISTRY", path);
        EXPECT_EQ(ReadConfigInChild(), c.strExpected);
    }
    testsupport::UnsetEnv("ZMT300_REGISTRY");
}

TEST(LogConfigTest, InitLogConfigFromRegistry)
{
    testsupport::TempDir dir;
    const std::string folder = dir.File("ZMT300Log");
    const std::string path = dir.File("log.reg");
    // The sizes are hexadecimal: 0x200 is 512 bytes per file, with three files and level 5. The
    // folder does not exist yet; creating it is part of what is tested.
    WriteBytes(path, RegFile("\"LogFolder\"=\"" + folder +
                             "\"\r\n\"MaxFileNumber\"=dword:00000003\r\n\"MaxFileSize\"=dword:00000200\r\n"
                             "\"MaxLogLevel\"=dword:00000005\r\n\"IsLogFileInfo\"=dword:00000001\r\n"));
    testsupport::SetEnv("ZMT300_REGISTRY", path);
    testsupport::Child child;
    ASSERT_TRUE(child.Start("log_init_and_write"));
    EXPECT_TRUE(child.Expect("done"));
    EXPECT_EQ(child.Wait(), 0);
    testsupport::UnsetEnv("ZMT300_REGISTRY");

    // The folder was created; lines of 512-byte files rotate over three files.
    ASSERT_TRUE(fs::is_directory(fs::u8path(folder)));
    EXPECT_FALSE(fs::exists(fs::u8path(folder + "/ZMT300_GM_3.log")));
    std::vector<std::string> all;
    for (int n = 0; n < 3; ++n) {
        const std::string file = folder + "/ZMT300_GM_" + std::to_string(n) + ".log";
        ASSERT_TRUE(fs::exists(fs::u8path(file))) << file;
        // A file is chosen while it is below 512 bytes, so the last line may carry it past the
        // limit; 200 bytes are allowed for that line.
        EXPECT_LT(fs::file_size(fs::u8path(file)), 512u + 200u);
        for (const std::string& line : ReadLines(file))
            all.push_back(line);
    }
    // The header and early lines may have been rotated away, so just the newest line is checked.
    // It is the last entry because the files are read from 0 upwards, oldest first.
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(std::regex_search(all.back(), std::regex("DBG -'  test_log.cpp'\\[\\d{3}\\] - configured line 19$")))
        << all.back();
}
#endif

}  // namespace
