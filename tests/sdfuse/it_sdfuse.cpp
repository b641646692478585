// The SD-card channel over a real FUSE mount: vtsdfused serves a formatted virtual token
// as "PlaceHolder.key" on a directory that ZMT300_DRIVES names E:, the real POSIX drives
// backend lists it and the host's SD transport runs the token command suite through
// unbuffered sector I/O, with a communication offset other than the default; then two
// processes run the suite on E: at once. The token's state, saved by vtsdfused when it is
// unmounted, is checked through the inspection interface, and the server's strict checks
// must have found nothing.
//
// Without a usable FUSE the tests are skipped, unless SKF_REQUIRE_FUSE=1 (CI), where they
// fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/pcsc/VtPcscDouble.h"

#include "it_suite_util.h"
#include "support/TestSupport.h"

#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatFile.h"
#include "platform/PlatPcsc.h"
#include "platform/PlatProcess.h"

namespace {

bool FuseRequired()
{
    const char* p = std::getenv("SKF_REQUIRE_FUSE");
    return p != nullptr && std::string(p) == "1";
}

// One vtsdfused process serving a token on a mount point of a temporary directory.
class CFuseServer {
public:
    ~CFuseServer() { Stop(); }

    // False (with the reason) when the file system could not be mounted.
    bool Start(const testsupport::TempDir& dir, const std::vector<std::string>& extra, std::string* why)
    {
        m_strMount = dir.File("mnt");
        m_strReport = dir.File("report");
        plat::CreateDir(m_strMount);
        std::vector<std::string> args = {"--mount", m_strMount, "--report", m_strReport};
        args.insert(args.end(), extra.begin(), extra.end());
        if (plat::SpawnChild(VTSDFUSED_PATH, args, &m_child) != plat::Err::Ok) {
            *why = "vtsdfused did not start";
            return false;
        }
        m_bRunning = true;
        std::string line;
        char c = 0;
        while (line != "ready") {
            const int64_t n = plat::ReadPipe(m_child.fromChild, &c, 1, 20000);
            if (n != 1) {
                *why = "vtsdfused did not mount (is /dev/fuse usable?)";
                return false;
            }
            if (c == '\n') {
                if (line == "ready")
                    break;
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        m_bMounted = true;
        return true;
    }
    const std::string& Mount() const { return m_strMount; }

    // Unmounts and waits for the server's end: 0 when it ended cleanly.
    int Stop()
    {
        if (!m_bRunning)
            return m_nExit;
        if (m_bMounted)
            std::system(("fusermount3 -u '" + m_strMount + "' 2>/dev/null || fusermount3 -u -z '" + m_strMount +
                         "' 2>/dev/null")
                            .c_str());
        m_bMounted = false;
        uint32_t nExit = 0;
        if (plat::WaitChild(&m_child, 20000, &nExit) != plat::WaitResult::Acquired) {
            plat::KillChild(&m_child);
            nExit = 99;
        }
        plat::CloseChild(&m_child);
        m_bRunning = false;
        m_nExit = static_cast<int>(nExit);
        return m_nExit;
    }
    // The strict checks' findings and the number of commands the token carried out.
    std::vector<std::string> Findings(unsigned* pCommands) const
    {
        std::vector<std::string> out;
        std::ifstream f(m_strReport);
        std::string line;
        while (std::getline(f, line)) {
            unsigned n = 0;
            if (std::sscanf(line.c_str(), "commands %u", &n) == 1)
                *pCommands = n;
            else
                out.push_back(line);
        }
        return out;
    }

private:
    plat::ChildProcess m_child;
    std::string m_strMount, m_strReport;
    bool m_bRunning = false, m_bMounted = false;
    int m_nExit = -1;
};

class SdFuseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A formatted token for the server to load.
        vtoken::CVirtualToken token;
        ASSERT_EQ(vtoken::VtFormatToken(token, vtoken::SVtFormatParams()), TSR_OK);
        m_strState = m_dir.File("state");
        ASSERT_EQ(token.SaveStateToFile(m_strState), TSR_OK);
        std::string why;
        if (!m_server.Start(m_dir, {"--state", m_strState, "--comm-offset", "0x3E00", "--busy-reads", "1"}, &why)) {
            if (FuseRequired())
                FAIL() << why;
            GTEST_SKIP() << why;
        }
        testsupport::SetEnv("ZMT300_DRIVES", "E:=" + m_server.Mount() + ",removable");
        // No smart-card service: only the SD card is listed.
        plat::SetPcscForTests(&m_pcsc);
        TSKeyMgrInit();
    }
    void TearDown() override
    {
        TSKeyMgrFinal();
        plat::SetPcscForTests(nullptr);
        testsupport::UnsetEnv("ZMT300_DRIVES");
        m_server.Stop();
    }
    // Stops the server and checks what it saw and what the token holds.
    void CheckToken(const std::vector<suitetest::SSuiteRecord>& recs)
    {
        EXPECT_EQ(m_server.Stop(), 0);
        unsigned nCommands = 0;
        EXPECT_EQ(m_server.Findings(&nCommands), std::vector<std::string>()) << "the server's strict checks";
        EXPECT_GT(nCommands, 30u);
        vtoken::CVirtualToken token;
        ASSERT_EQ(token.LoadStateFromFile(m_strState), TSR_OK);
        for (const suitetest::SSuiteRecord& rec : recs)
            EXPECT_EQ(suitetest::CheckTokenSuite(token, rec), "") << std::hex << rec.m_wApp;
    }

    testsupport::TempDir m_dir;
    CFuseServer m_server;
    vtoken::CVtPcscDouble m_pcsc;
    std::string m_strState;
};

// Lists with the usual mask and runs the suite on E:; "" or the first failure.
std::string ListAndRunSuite(suitetest::SSuiteRecord* rec)
{
    DeviceEnumRecord recs[12];
    u32 nMask = DEV_ENUM_MASK, nCount = 12;
    TSRV rv = IDevice::EnumDevice(&nMask, recs, nullptr, &nCount);
    if (rv != TSR_OK || nCount != 1 || std::string(recs[0].szName) != "E:" || recs[0].ulType != DEV_TYPE_SD)
        return "E: is not listed";
    IDevice* pDev = nullptr;
    rv = IDevice::CreateIDevice("E:", 0, &pDev);
    if (rv != TSR_OK)
        return "E: does not open";
    const std::string strFailure = suitetest::RunTokenSuite(pDev, rec);
    pDev->Release();
    return strFailure;
}

TEST_F(SdFuseTest, TheCommandSuiteThroughTheRealDrivesBackend)
{
    suitetest::SSuiteRecord rec;
    EXPECT_EQ(ListAndRunSuite(&rec), "");
    TSKeyMgrFinal();
    TSKeyMgrInit();
    CheckToken({rec});
}

TEST_F(SdFuseTest, TwoProcessesExchangeOnEAtOnce)
{
    testsupport::Child a, b;
    ASSERT_TRUE(a.Start("sd_suite", {"4F02"}));
    ASSERT_TRUE(b.Start("sd_suite", {"4F03"}));
    // Both are ready before either starts, so that their exchanges overlap.
    ASSERT_TRUE(a.Expect("ready"));
    ASSERT_TRUE(b.Expect("ready"));
    ASSERT_TRUE(a.Send("go"));
    ASSERT_TRUE(b.Send("go"));
    std::vector<suitetest::SSuiteRecord> recs(2);
    std::string line;
    for (int i = 0; i < 2; ++i) {
        testsupport::Child& c = i == 0 ? a : b;
        ASSERT_TRUE(c.ReadLine(&line, 120000));
        ASSERT_TRUE(suitetest::ParseRecordLine(line, &recs[i])) << line;
        EXPECT_EQ(c.Wait(60000), 0);
    }
    CheckToken(recs);
}

}  // namespace

// A child that runs the suite on E: with its own application.
SKF_CHILD_SCENARIO(sd_suite)
{
    if (args.size() != 1)
        return 2;
    vtoken::CVtPcscDouble pcsc;
    plat::SetPcscForTests(&pcsc);
    TSKeyMgrInit();
    suitetest::SSuiteRecord rec;
    rec.m_wApp = static_cast<u16>(std::strtoul(args[0].c_str(), nullptr, 16));
    testsupport::ChildSend("ready");
    if (!testsupport::ChildExpect("go"))
        return 3;
    const std::string strFailure = ListAndRunSuite(&rec);
    if (!strFailure.empty()) {
        testsupport::ChildSend("failed: " + strFailure);
        return 1;
    }
    testsupport::ChildSend(suitetest::RecordLine(rec));
    TSKeyMgrFinal();
    plat::SetPcscForTests(nullptr);
    return 0;
}
