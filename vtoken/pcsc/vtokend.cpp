// vtokend: serves virtual tokens to the smart-card service through the vpcd reader driver.
//
//   vtokend [--host ADDR] --port N [--port N ...] [--state-dir DIR] [--t0] [--verbose]
//
// One card per port, each on its own connection to the driver, reconnecting whenever the
// driver goes away (a restart of the service). Without --state-dir the cards live in memory;
// with it, card <N> is loaded from DIR/card-<N>.state when that file exists and written back
// after every command and reset. Ends on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtoken/VirtualToken.h"
#include "vtoken/pcsc/VtVpcdClient.h"

namespace {

using namespace vtoken;

// A virtual token whose state is written to a file after every exchange (via a new file
// renamed over the old one, so that a reader never sees half a state).
class CVtStoredCard : public IVtCard {
public:
    CVtStoredCard(CVirtualToken& token, const std::string& strPath, bool bVerbose)
        : m_token(token), m_strPath(strPath), m_bVerbose(bVerbose)
    {
    }

    SVtResponse Transmit(const uint8_t* pCmd, size_t nLen) override
    {
        SVtResponse resp = m_token.Transmit(pCmd, nLen);
        if (m_bVerbose) {
            // The data of PIN, key and authentication commands are not shown.
            size_t nShown = VtLoggableLength(pCmd, nLen);
            fprintf(stderr, "vtokend: >");
            for (size_t i = 0; i < nShown; ++i)
                fprintf(stderr, " %02X", pCmd[i]);
            if (nShown != nLen)
                fprintf(stderr, " (%zu bytes not shown)", nLen - nShown);
            fprintf(stderr, "  < %zu bytes, %04X\n", resp.m_vecData.size(), resp.m_wSW);
        }
        Save();
        return resp;
    }

    std::vector<uint8_t> Reset() override
    {
        std::vector<uint8_t> atr = m_token.Reset();
        if (m_bVerbose)
            fprintf(stderr, "vtokend: reset\n");
        Save();
        return atr;
    }

    bool Save()
    {
        if (m_strPath.empty())
            return true;
        std::vector<uint8_t> vec = m_token.SaveState();
        std::string strTmp = m_strPath + ".new";
        FILE* f = fopen(strTmp.c_str(), "wb");
        if (f == nullptr)
            return false;
        bool bOk = fwrite(vec.data(), 1, vec.size(), f) == vec.size();
        bOk = fclose(f) == 0 && bOk;
        if (!bOk || rename(strTmp.c_str(), m_strPath.c_str()) != 0) {
            fprintf(stderr, "vtokend: cannot write %s\n", m_strPath.c_str());
            return false;
        }
        return true;
    }

private:
    CVirtualToken& m_token;
    std::string m_strPath;
    bool m_bVerbose;
};

struct SCardSlot {
    uint16_t m_wPort = 0;
    std::unique_ptr<CVirtualToken> m_pToken;
    std::unique_ptr<CVtStoredCard> m_pStored;
    std::unique_ptr<CVtVpcdClient> m_pClient;
    std::thread m_thread;
};

void Usage()
{
    fprintf(stderr, "usage: vtokend [--host ADDR] --port N [--port N ...] [--state-dir DIR] [--t0] [--verbose]\n");
}

bool ParsePort(const char* s, uint16_t* pPort)
{
    char* end = nullptr;
    unsigned long v = strtoul(s, &end, 0);
    if (end == s || *end != '\0' || v == 0 || v > 0xFFFF)
        return false;
    *pPort = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string strHost = "127.0.0.1";
    std::string strStateDir;
    std::vector<uint16_t> vecPorts;
    bool bT0 = false;
    bool bVerbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--host" && i + 1 < argc) {
            strHost = argv[++i];
        } else if (a == "--port" && i + 1 < argc) {
            uint16_t w = 0;
            if (!ParsePort(argv[++i], &w)) {
                fprintf(stderr, "vtokend: bad port %s\n", argv[i]);
                return 2;
            }
            vecPorts.push_back(w);
        } else if (a == "--state-dir" && i + 1 < argc) {
            strStateDir = argv[++i];
        } else if (a == "--t0") {
            bT0 = true;
        } else if (a == "--verbose") {
            bVerbose = true;
        } else {
            Usage();
            return 2;
        }
    }
    if (vecPorts.empty()) {
        Usage();
        return 2;
    }

    // Signals are taken by sigwait below; the serving threads inherit the blocked mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::atomic<bool> bStop{false};
    std::vector<SCardSlot> vecSlots(vecPorts.size());
    for (size_t i = 0; i < vecPorts.size(); ++i) {
        SCardSlot& s = vecSlots[i];
        s.m_wPort = vecPorts[i];
        s.m_pToken.reset(new CVirtualToken);
        SVtOptions opt = s.m_pToken->GetOptions();
        opt.m_bT0 = bT0;
        opt.m_bLogApdus = false;  // a long-running card keeps no log
        s.m_pToken->SetOptions(opt);
        std::string strPath;
        if (!strStateDir.empty()) {
            strPath = strStateDir + "/card-" + std::to_string(s.m_wPort) + ".state";
            if (access(strPath.c_str(), F_OK) == 0 && s.m_pToken->LoadStateFromFile(strPath) != TSR_OK) {
                fprintf(stderr, "vtokend: cannot load %s\n", strPath.c_str());
                return 1;
            }
        }
        s.m_pStored.reset(new CVtStoredCard(*s.m_pToken, strPath, bVerbose));
        s.m_pClient.reset(new CVtVpcdClient(*s.m_pStored, strHost, s.m_wPort));
        s.m_pClient->SetVerbose(bVerbose);
    }
    for (SCardSlot& s : vecSlots) {
        CVtVpcdClient* pClient = s.m_pClient.get();
        s.m_thread = std::thread([pClient, &bStop] { pClient->Run(bStop); });
    }
    fprintf(stderr, "vtokend: serving %zu card(s) on %s\n", vecSlots.size(), strHost.c_str());

    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    bStop.store(true);
    for (SCardSlot& s : vecSlots)
        s.m_thread.join();
    int rc = 0;
    for (SCardSlot& s : vecSlots)
        if (!s.m_pStored->Save())
            rc = 1;
    fprintf(stderr, "vtokend: stopped\n");
    return rc;
}
