// The ends of a user's program with the library loaded (lifetime_prog.cpp): returning from
// main after SKF_EnumDev or after SKF_WaitForDevEvent, and exit() from a thread while four
// others are inside exported calls. Each run must end within 10 s with exit code 0. With
// SKF_LIFETIME_VALGRIND set (the path of valgrind) every run goes under it, errors failing
// the run, and the repeated scenario runs fewer rounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/PlatProcess.h"
#include "platform/PlatTime.h"
#include "platform/PlatTypes.h"
#include "support/TestSupport.h"

namespace {

const uint32_t kRunBoundMs = 10000;
const uint32_t kValgrindErrorCode = 97;

std::string ProgramPath()
{
    std::string strSelf = testsupport::SelfPath();
    size_t nSep = strSelf.find_last_of("/\\");
    std::string strDir = nSep == std::string::npos ? std::string() : strSelf.substr(0, nSep + 1);
#if defined(_WIN32)
    return strDir + "skf_lifetime_prog.exe";
#else
    return strDir + "skf_lifetime_prog";
#endif
}

bool UnderValgrind() { return !plat::GetEnv("SKF_LIFETIME_VALGRIND").empty(); }

// Runs the program with the scenario; the exit code, or -1 when the watchdog ended it.
int RunScenario(const std::string& strScenario)
{
    std::string strExe = ProgramPath();
    std::vector<std::string> args;
    if (UnderValgrind()) {
        args = {"--error-exitcode=" + std::to_string(kValgrindErrorCode), "--quiet", strExe};
        strExe = plat::GetEnv("SKF_LIFETIME_VALGRIND");
    }
    args.push_back(strScenario);
    plat::ChildProcess child;
    // Under a loaded Wine a start now and then fails at once; what is tested is the end.
    bool bStarted = false;
    uint32_t nError = 0;
    for (int i = 0; i < 3 && !bStarted; ++i) {
        bStarted = plat::SpawnChild(strExe, args, &child) == plat::Err::Ok;
        if (!bStarted)
            nError = plat::LastErrorCode();
    }
    if (!bStarted) {
        ADD_FAILURE() << "cannot start " << strExe << " (error " << nError << ")";
        return -2;
    }
    uint32_t nExit = 0;
    const plat::WaitResult w = plat::WaitChild(&child, kRunBoundMs, &nExit);
    if (w != plat::WaitResult::Acquired) {
        plat::KillChild(&child);
        plat::WaitChild(&child, kRunBoundMs, &nExit);
        plat::CloseChild(&child);
        return -1;
    }
    plat::CloseChild(&child);
    return static_cast<int>(nExit);
}

class ProcessEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No reader service and no configured token: the library runs its threads all the
        // same, and nothing of the machine's own readers is touched.
        testsupport::SetEnv("PCSCLITE_CSOCK_NAME", m_dir.File("no-pcscd.comm"));
        testsupport::SetEnv("ZMT300_REGISTRY", m_dir.File("none.reg"));
    }
    testsupport::TempDir m_dir;
};

TEST_F(ProcessEnd, ReturnFromMainAfterEnumDev)
{
    EXPECT_EQ(RunScenario("return_after_enum"), 0) << "-1: still running after 10 s";
}

TEST_F(ProcessEnd, ReturnFromMainAfterWaitForDevEvent)
{
    EXPECT_EQ(RunScenario("return_after_wait"), 0) << "-1: still running after 10 s";
}

TEST_F(ProcessEnd, ExitFromAThreadWhileOthersAreInExportedCalls)
{
    const int nRounds = UnderValgrind() ? 3 : 20;
    for (int i = 0; i < nRounds; ++i) {
        const int rc = RunScenario("exit_from_thread");
        ASSERT_EQ(rc, 0) << "round " << i << " (-1: still running after 10 s; -2: not started)";
    }
}

}  // namespace
