#include "cspp11/TSKeyMgr/CDevCCID.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <type_traits>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "platform/PlatAccount.h"
#include "platform/PlatSync.h"
#include "platform/PlatTime.h"

namespace {

const u32 kProtocols = plat::PCSC_PROTOCOL_T0 | plat::PCSC_PROTOCOL_T1;
const u32 kAnswerRoom = DEV_RESP_LEN;

// The process's context, established by the first enumeration or connection and kept for
// the later ones. A failed listing retires it: a context that connections still use is
// released when the last of them closes, one that none uses at once.
plat::PCSC_CONTEXT g_hSCardContext = 0;

// Connections per context. The lock is constant-initialised and, on Linux, trivially
// destructible, so the library's detach (which on Linux follows an exiting process's static
// destructors) can still release the context; the map lives on the heap while it has
// entries. Both are used under the lock.
std::recursive_mutex g_mtxContexts;
#if !defined(_WIN32)
static_assert(std::is_trivially_destructible<std::recursive_mutex>::value, "the lock must outlive exit");
#endif
std::map<plat::PCSC_CONTEXT, u32>* g_pContextUsers = nullptr;
int g_nContextLockDepth = 0;  // nesting of the lock by its holder

struct ContextState {
    std::map<plat::PCSC_CONTEXT, u32>& mapUsers;
};

ContextState Contexts()
{
    if (g_pContextUsers == nullptr)
        g_pContextUsers = new std::map<plat::PCSC_CONTEXT, u32>();
    return ContextState{*g_pContextUsers};
}

class CContextLock {
public:
    CContextLock()
    {
        g_mtxContexts.lock();
        ++g_nContextLockDepth;
    }
    ~CContextLock()
    {
        // Only the outermost level frees the empty map: inner ones may run while an outer
        // caller still looks at it.
        if (--g_nContextLockDepth == 0 && g_pContextUsers != nullptr && g_pContextUsers->empty()) {
            delete g_pContextUsers;
            g_pContextUsers = nullptr;
        }
        g_mtxContexts.unlock();
    }
};

bool EqualNoCase(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char ca = a[i], cb = b[i];
        if (ca >= 'a' && ca <= 'z')
            ca = static_cast<char>(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z')
            cb = static_cast<char>(cb - 'a' + 'A');
        if (ca != cb)
            return false;
    }
    return true;
}

// Call with the context lock held.
TSRV EstablishContextLocked()
{
    if (g_hSCardContext != 0)
        return TSR_OK;
    std::string strAccount;
    if (plat::AccountName(&strAccount) != plat::Err::Ok)
        strAccount.clear();
    u32 nScope = plat::PCSC_SCOPE_USER;
    if (EqualNoCase(strAccount, "SYSTEM")) {
        TS_LOG(TS_LOG_INF, " Call SCardEstablishContext-S");
        nScope = plat::PCSC_SCOPE_SYSTEM;
    } else {
        TS_LOG(TS_LOG_INF, " Call SCardEstablishContext-U");
    }
    plat::PCSC_CONTEXT hContext = 0;
    const u32 rv = plat::GetPcsc()->EstablishContext(nScope, &hContext);
    if (rv != plat::PCSC_S_SUCCESS || hContext == 0) {
        TS_LOG(TS_LOG_WRN, " SCardEstablishContext failed. LastError:0x%08x", rv);
        return TSR_FAIL;
    }
    g_hSCardContext = hContext;
    return TSR_OK;
}

// Call with the context lock held.
void RetireContextLocked()
{
    if (g_hSCardContext == 0)
        return;
    auto it = Contexts().mapUsers.find(g_hSCardContext);
    if (it == Contexts().mapUsers.end() || it->second == 0) {
        if (it != Contexts().mapUsers.end())
            Contexts().mapUsers.erase(it);
        plat::GetPcsc()->ReleaseContext(g_hSCardContext);
    }
    g_hSCardContext = 0;
}

// A connection starts using the current context (established when needed).
TSRV AcquireContext(plat::PCSC_CONTEXT* out)
{
    CContextLock lock;
    TSRV tsrv = EstablishContextLocked();
    if (tsrv != TSR_OK)
        return tsrv;
    ++Contexts().mapUsers[g_hSCardContext];
    *out = g_hSCardContext;
    return TSR_OK;
}

// A connection no longer uses its context; a retired context goes with its last user.
void ReleaseContextUse(plat::PCSC_CONTEXT hContext)
{
    CContextLock lock;
    auto it = Contexts().mapUsers.find(hContext);
    if (it == Contexts().mapUsers.end())
        return;
    if (it->second > 0)
        --it->second;
    if (it->second == 0) {
        Contexts().mapUsers.erase(it);
        if (hContext != g_hSCardContext)
            plat::GetPcsc()->ReleaseContext(hContext);
    }
}

}  // namespace

CDevCCID::CDevCCID() : m_hCard(0), m_hContext(0), m_ulProtocol(plat::PCSC_PROTOCOL_T0)
{
    // The service takes reader names as it lists them.
    m_bKeepNameCase = true;
}

CDevCCID::~CDevCCID() { __CloseDevice(); }

TSRV CDevCCID::GetDevType(u32* type)
{
    if (type == nullptr)
        return TSR_INVALID_PARAM;
    *type = DEV_TYPE_CCID;
    return TSR_OK;
}

TSRV CDevCCID::EnumDevice(char names[][TS_DEV_NAME_LEN], u32* count)
{
    if (names == nullptr || count == nullptr)
        return TSR_INVALID_PARAM;
    plat::IPcsc* pPcsc = plat::GetPcsc();

    CContextLock lock;
    std::vector<char> vecReaders;
    for (int nTry = 0;; ++nTry) {
        if (EstablishContextLocked() != TSR_OK)
            return TSR_FAIL;
        // The list is as long as the service says it is.
        const u32 rv = pPcsc->ListReaders(g_hSCardContext, &vecReaders);
        if (rv == plat::PCSC_S_SUCCESS)
            break;
        if (rv == plat::PCSC_E_NO_READERS_AVAILABLE)
            return TSR_OK;
        RetireContextLocked();
        if (rv == plat::PCSC_E_NO_SERVICE || rv == plat::PCSC_E_SERVICE_STOPPED) {
            TS_LOG(TS_LOG_WRN, "  lStatus:%s",
                   rv == plat::PCSC_E_NO_SERVICE ? "SCARD_E_NO_SERVICE" : "SCARD_E_SERVICE_STOPPED");
            *count = 0;
            return TSR_OK;
        }
        if (nTry >= 2)
            return TSR_FAIL;
        plat::SleepMs(100);
    }

    for (const std::string& strReader : plat::SplitMultiString(vecReaders)) {
        if (*count >= TS_MAX_DEV_SUM)
            break;
        if (strReader.size() >= TS_DEV_NAME_LEN || !IsOwnDevicePath(strReader.c_str(), DEV_TYPE_CCID))
            continue;
        // Only a reader with a card that can be shared is listed.
        plat::PCSC_CARD hCard = 0;
        u32 nProtocol = 0;
        const u32 rv =
            pPcsc->Connect(g_hSCardContext, strReader, plat::PCSC_SHARE_SHARED, kProtocols, &hCard, &nProtocol);
        if (rv != plat::PCSC_S_SUCCESS) {
            TS_LOG(TS_LOG_ERR, " SCardConnect %s failed.", strReader.c_str());
            continue;
        }
        pPcsc->Disconnect(hCard, plat::PCSC_LEAVE_CARD);
        std::memcpy(names[*count], strReader.c_str(), strReader.size() + 1);
        ++*count;
    }
    return TSR_OK;
}

void CDevCCID::ReleaseServiceContext()
{
    CContextLock lock;
    RetireContextLocked();
}

TSRV CDevCCID::__OpenDevice(const char* name)
{
    if (name == nullptr)
        return TSR_INVALID_PARAM;
    if (m_hCard != 0) {
        __CloseDevice();
        m_szDevName[0] = '\0';
    }
    plat::IPcsc* pPcsc = plat::GetPcsc();
    plat::PCSC_CONTEXT hContext = 0;
    if (AcquireContext(&hContext) != TSR_OK)
        return TSR_DEVICE_ERROR;

    // The reader as the service lists it, whatever the letter case of the name given.
    std::string strReader = name;
    std::vector<char> vecReaders;
    if (pPcsc->ListReaders(hContext, &vecReaders) == plat::PCSC_S_SUCCESS) {
        for (const std::string& strListed : plat::SplitMultiString(vecReaders)) {
            if (EqualNoCase(strListed, name)) {
                strReader = strListed;
                break;
            }
        }
    }
    if (strReader.size() >= TS_DEV_NAME_LEN) {
        ReleaseContextUse(hContext);
        return TSR_DEVICE_ERROR;
    }

    plat::PCSC_CARD hCard = 0;
    u32 nProtocol = 0;
    if (pPcsc->Connect(hContext, strReader, plat::PCSC_SHARE_SHARED, kProtocols, &hCard, &nProtocol) !=
            plat::PCSC_S_SUCCESS ||
        hCard == 0) {
        ReleaseContextUse(hContext);
        return TSR_DEVICE_ERROR;
    }
    m_hCard = hCard;
    m_hContext = hContext;
    m_ulProtocol = nProtocol;
    std::memcpy(m_szDevName, strReader.c_str(), strReader.size() + 1);
    return TSR_OK;
}

void CDevCCID::__CloseDevice()
{
    if (m_hCard == 0)
        return;
    plat::GetPcsc()->Disconnect(m_hCard, plat::PCSC_LEAVE_CARD);
    m_hCard = 0;
    ReleaseContextUse(m_hContext);
    m_hContext = 0;
}

TSRV CDevCCID::__SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen)
{
    if (cmd == nullptr || cmdLen == nullptr || respLen == nullptr || *cmdLen < 5)
        return TSR_INVALID_PARAM;
    if (m_hCard == 0)
        return TSR_FAIL;
    plat::IPcsc* pPcsc = plat::GetPcsc();
    u8 byAnswer[kAnswerRoom];

    if (cmd[0] == 0 && cmd[1] == 0 && cmd[2] == 0 && cmd[3] == 0) {
        // The reset request: a warm reset, then the reader's answer to reset.
        u32 nProtocol = 0;
        if (pPcsc->Reconnect(m_hCard, plat::PCSC_SHARE_SHARED, kProtocols, plat::PCSC_RESET_CARD, &nProtocol) !=
            plat::PCSC_S_SUCCESS)
            return TSR_FAIL;
        m_ulProtocol = nProtocol;
        std::string strReader;
        u32 nState = 0, nStatusProtocol = 0;
        u32 nAtrLen = *respLen;
        if (pPcsc->Status(m_hCard, &strReader, &nState, &nStatusProtocol, resp, &nAtrLen) != plat::PCSC_S_SUCCESS ||
            nAtrLen > *respLen)
            return TSR_FAIL;
        *respLen = nAtrLen;
        u32 nIgnored = sizeof(byAnswer);
        pPcsc->Transmit(m_hCard, m_ulProtocol, cmd, *cmdLen, byAnswer, &nIgnored);
        return TSR_OK;
    }

    u32 nAnswer = sizeof(byAnswer);
    u32 rv = pPcsc->Transmit(m_hCard, m_ulProtocol, cmd, *cmdLen, byAnswer, &nAnswer);
    if (rv == plat::PCSC_W_RESET_CARD) {
        // Another program reset the card: take the connection up again, reset the card as
        // this connection expects it, and send the command once more.
        u32 nProtocol = 0;
        if (pPcsc->Reconnect(m_hCard, plat::PCSC_SHARE_SHARED, kProtocols, plat::PCSC_LEAVE_CARD, &nProtocol) !=
            plat::PCSC_S_SUCCESS)
            return TSR_FAIL;
        m_ulProtocol = nProtocol;
        const u8 byWarmReset[4] = {static_cast<u8>(plat::PCSC_WARM_RESET), 0, 0, 0};
        u8 byOut[64];
        u32 nReturned = 0;
        if (pPcsc->Control(m_hCard, plat::PCSC_IOCTL_SMARTCARD_POWER, byWarmReset, sizeof(byWarmReset), byOut,
                           sizeof(byOut), &nReturned) != plat::PCSC_S_SUCCESS)
            return TSR_FAIL;
        nAnswer = sizeof(byAnswer);
        rv = pPcsc->Transmit(m_hCard, m_ulProtocol, cmd, *cmdLen, byAnswer, &nAnswer);
    }
    if (rv != plat::PCSC_S_SUCCESS)
        return TSR_FAIL;
    // The answer ends with the status word; anything shorter is no answer.
    if (nAnswer < 2 || nAnswer > sizeof(byAnswer)) {
        TS_LOG(TS_LOG_ERR, "CDevCCID::__SendAPDU answer of %u bytes", nAnswer);
        return TSR_RECV_FAILED;
    }
    const u32 nData = nAnswer - 2;
    if (*respLen < nData)
        return TSR_BUFFER_TOO_SMALL;
    if (nData != 0)
        std::memcpy(resp, byAnswer, nData);
    *respLen = nData;
    return CARD_SW(static_cast<u16>(byAnswer[nData] << 8 | byAnswer[nData + 1]));
}

TSRV CCIDEnumerate(u32 type, std::vector<std::string>* names)
{
    (void)type;
    char(*pNames)[TS_DEV_NAME_LEN] = new (std::nothrow) char[TS_MAX_DEV_SUM][TS_DEV_NAME_LEN];
    if (pNames == nullptr)
        return TSR_NO_MEMORY;
    std::memset(pNames, 0, TS_MAX_DEV_SUM * TS_DEV_NAME_LEN);
    u32 nCount = 0;
    const TSRV tsrv = CDevCCID::EnumDevice(pNames, &nCount);
    for (u32 i = 0; i < nCount && i < TS_MAX_DEV_SUM; ++i)
        names->emplace_back(pNames[i]);
    delete[] pNames;
    return tsrv;
}

CDevice* CCIDCreate(u32 type)
{
    (void)type;
    return new (std::nothrow) CDevCCID();
}
