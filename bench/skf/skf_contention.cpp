// Several processes signing through one token: the token lives in this process and is
// served over the card proxy; each child reaches it through its own smart-card service
// double and signs with SKF_ECCSignData. The aggregate rate of 8 children over the rate
// of one child alone is printed as "ratio <x>", first with every child in one
// application, then with the children split between two applications of the token (each
// signature then follows another application's). Each figure is the median of three
// runs, with their spread; a run of one child lasts about a second with the default
// count, so that the runs agree. The doubles keep no logs.
//
// Usage: skf_contention [signatures per child, default 1200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"
#include "vtoken/pcsc/VtCardProxy.h"
#include "vtoken/pcsc/VtPcscDouble.h"

#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"
#include "gm/SkfFrame.h"
#include "platform/PlatPcsc.h"
#include "platform/PlatProcess.h"
#include "platform/PlatTime.h"
#include "skf.h"

namespace {

const char kAdminPin[] = "admin-1234";
const char kUserPin[] = "user-123456";
const int kProcs = 8;
// An application holds six containers; the children share them.
const int kContainers = 6;

char* S(const char* s) { return const_cast<char*>(s); }

bool ReadLine(intptr_t fd, std::string* pLine)
{
    pLine->clear();
    char ch = 0;
    while (plat::ReadPipe(fd, &ch, 1, 120000) == 1) {
        if (ch == '\n')
            return true;
        pLine->push_back(ch);
    }
    return false;
}

void Say(const char* s)
{
    std::string line = std::string(s) + "\n";
    plat::WritePipe(plat::StdoutHandle(), line.data(), line.size());
}

// The library's state in this process with one card in the first maker's reader of a
// service double, for the scope of the object.
class CProcessToken {
public:
    explicit CProcessToken(vtoken::IVtCard* pCard) : m_strReader(vtoken::CVtPcscDouble::MakerReaderName(0))
    {
        TSKeyMgrInit();
        m_pcsc.SetCallLogLimit(0);
        m_pcsc.AddReader(m_strReader, pCard);
        plat::SetPcscForTests(&m_pcsc);
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_ATTACH, nullptr);
        g_pTokenMgr = CTokenMgr::GetInstance();
    }
    ~CProcessToken()
    {
        SafeHelperDllMain(nullptr, SAFEHELPER_PROCESS_DETACH, nullptr);
        TSKeyMgrFinal();
        plat::SetPcscForTests(nullptr);
    }
    char* Reader() { return S(m_strReader.c_str()); }

private:
    vtoken::CVtPcscDouble m_pcsc;
    std::string m_strReader;
};

// The child: connect through the proxy, open the application and the container, say
// "ready", wait for "go", sign n times, exit 0.
int Child(uint16_t wPort, int n, int nIndex, const char* pszApp)
{
    vtoken::CVtRemoteCard card(wPort);
    CProcessToken proc(&card);
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hCon = nullptr;
    ULONG retry = 0;
    const std::string strCon = "c" + std::to_string(nIndex % kContainers);
    if (!card.Connected() || SKF_ConnectDev(proc.Reader(), &hDev) != SAR_OK ||
        SKF_OpenApplication(hDev, S(pszApp), &hApp) != SAR_OK ||
        SKF_VerifyPIN(hApp, USER_TYPE, S(kUserPin), &retry) != SAR_OK ||
        SKF_OpenContainer(hApp, S(strCon.c_str()), &hCon) != SAR_OK) {
        Say("error");
        return 1;
    }
    Say("ready");
    char ch = 0;
    while (plat::ReadPipe(plat::StdinHandle(), &ch, 1, 120000) == 1 && ch != '\n') {
    }
    BYTE digest[32] = {7};
    ECCSIGNATUREBLOB sig;
    int nFail = 0;
    for (int i = 0; i < n; ++i)
        nFail += SKF_ECCSignData(hCon, digest, 32, &sig) == SAR_OK ? 0 : 1;
    SKF_CloseContainer(hCon);
    SKF_CloseApplication(hApp);
    SKF_DisConnectDev(hDev);
    return nFail == 0 ? 0 : 1;
}

const char* const kApps[] = {"bench", "bench2"};

// Runs nProcs children of n signatures each from "go" to the last exit, in nApps
// applications (child i in application i mod nApps); seconds, or a negative value on
// failure.
double RunChildren(uint16_t wPort, int nProcs, int n, int nApps)
{
    const std::string self = plat::ExecutablePath();
    std::vector<plat::ChildProcess> kids(static_cast<size_t>(nProcs));
    for (int i = 0; i < nProcs; ++i) {
        if (plat::SpawnChild(self,
                             {"--child", std::to_string(wPort), std::to_string(n), std::to_string(i), kApps[i % nApps]},
                             &kids[static_cast<size_t>(i)]) != plat::Err::Ok)
            return -1;
    }
    bool bOk = true;
    for (plat::ChildProcess& k : kids) {
        std::string line;
        bOk = bOk && ReadLine(k.fromChild, &line) && line == "ready";
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (plat::ChildProcess& k : kids)
        plat::WritePipe(k.toChild, "go\n", 3);
    for (plat::ChildProcess& k : kids) {
        uint32_t code = 1;
        bOk = plat::WaitChild(&k, 300000, &code) == plat::WaitResult::Acquired && code == 0 && bOk;
        if (!bOk)
            plat::KillChild(&k);
        plat::CloseChild(&k);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return bOk ? s : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (std::getenv("ZMT300_IPC_PREFIX") == nullptr) {
        char prefix[32];
        std::snprintf(prefix, sizeof(prefix), "zc%u_", static_cast<unsigned>(plat::ProcessId()));
        setenv("ZMT300_IPC_PREFIX", prefix, 1);
    }
    if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
        return Child(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    const int n = argc > 1 ? std::atoi(argv[1]) : 1200;
    if (n <= 0)
        return 2;

    // The token: two applications of six SM2 containers each, made through the exports
    // of this process behind its own service double.
    vtoken::CVirtualToken token;
    vtoken::SVtFormatParams p;
    p.m_nAppDivisor = 2;
    if (vtoken::VtFormatToken(token, p) != TSR_OK)
        return 1;
    vtoken::SVtOptions opt = token.GetOptions();
    opt.m_bLogApdus = false;
    token.SetOptions(opt);
    {
        CProcessToken proc(&token);
        DEVHANDLE hDev = nullptr;
        bool bOk = SKF_ConnectDev(proc.Reader(), &hDev) == SAR_OK;
        for (const char* pszApp : kApps) {
            HAPPLICATION hApp = nullptr;
            ULONG retry = 0;
            bOk = bOk &&
                  SKF_CreateApplication(hDev, S(pszApp), S(kAdminPin), 10, S(kUserPin), 6, SECURE_ANYONE_ACCOUNT,
                                        &hApp) == SAR_OK &&
                  SKF_VerifyPIN(hApp, USER_TYPE, S(kUserPin), &retry) == SAR_OK;
            for (int i = 0; bOk && i < kContainers; ++i) {
                HCONTAINER hCon = nullptr;
                ECCPUBLICKEYBLOB pub;
                const std::string strCon = "c" + std::to_string(i);
                const ULONG rc = SKF_CreateContainer(hApp, S(strCon.c_str()), &hCon);
                const ULONG rg = rc == SAR_OK ? SKF_GenECCKeyPair(hCon, 0x00020100, &pub) : rc;
                bOk = rg == SAR_OK && SKF_CloseContainer(hCon) == SAR_OK;
                if (!bOk)
                    std::printf("%s container %d: 0x%08x\n", pszApp, i, static_cast<unsigned>(rg));
            }
            if (hApp != nullptr)
                SKF_CloseApplication(hApp);
        }
        SKF_DisConnectDev(hDev);
        if (!bOk) {
            std::printf("setting up the token failed\n");
            return 1;
        }
    }
    vtoken::CVtCardServer server(token);
    if (!server.Start())
        return 1;
    int rc = 0;
    for (int nApps = 1; nApps <= 2 && rc == 0; ++nApps) {
        // Three runs of each; the median and the spread of the ratio.
        std::vector<double> r1s, r8s, ratios;
        for (int rep = 0; rep < 3 && rc == 0; ++rep) {
            const double t1 = RunChildren(server.Port(), 1, n, 1);
            const double t8 = RunChildren(server.Port(), kProcs, n, nApps);
            if (t1 <= 0 || t8 <= 0) {
                std::printf("a run failed\n");
                rc = 1;
                break;
            }
            r1s.push_back(n / t1);
            r8s.push_back(kProcs * n / t8);
            ratios.push_back(r8s.back() / r1s.back());
        }
        if (rc != 0)
            break;
        for (std::vector<double>* v : {&r1s, &r8s, &ratios})
            std::sort(v->begin(), v->end());
        const double spread = (ratios.back() - ratios.front()) / ratios[1] * 100.0;
        std::printf("%s:\n", nApps == 1 ? "one application" : "two applications (children alternate)");
        std::printf("  one process: %.1f signatures/s\n", r1s[1]);
        std::printf("  %d processes: %.1f signatures/s\n", kProcs, r8s[1]);
        std::printf("  ratio %.3f (runs %.3f to %.3f, spread %.1f %%)\n", ratios[1], ratios.front(), ratios.back(),
                    spread);
    }
    server.Stop();
    return rc;
}
