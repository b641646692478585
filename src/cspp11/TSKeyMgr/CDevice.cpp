#include "cspp11/TSKeyMgr/CDevice.h"

#include <cstdio>
#include <cstring>

#include "common/log/Logger.h"
#include "common/security/TSSecurity.h"
#include "crypto/SoftHash.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "platform/PlatSync.h"
#include "platform/PlatWipe.h"

namespace {

const char* const kHexDigits = "0123456789ABCDEF";

void UpperAscii(char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text >= 'a' && *text <= 'z')
            *text = static_cast<char>(*text - 'a' + 'A');
    }
}

// "TS_Ukey_Mutex_<name>", upper-cased as a whole (the letters a to z only).
std::string DeviceMutexText(const char* name)
{
    std::string strText = "TS_Ukey_Mutex_";
    strText += name;
    for (char& c : strText) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return strText;
}

inline bool IsChainStatus(TSRV rv, u16 sw1) { return IS_CARD_SW(rv) && (CARD_SW_VALUE(rv) & 0xFF00u) == sw1; }

}  // namespace

u32 BytesToHexString(std::string& text, const u8* bytes, u32* count)
{
    if (bytes != nullptr && count != nullptr) {
        text.reserve(text.size() + 2u * *count);
        for (u32 i = 0; i < *count; ++i) {
            text.push_back(kHexDigits[bytes[i] >> 4]);
            text.push_back(kHexDigits[bytes[i] & 0x0F]);
        }
    }
    return static_cast<u32>(text.size());
}

CDevice::CDevice()
    : m_hMutex(nullptr),
      m_ulSlotID(0),
      m_ulDigestAlgID(0),
      m_ulEccSignForm(3),
      m_nLockDepth(0),
      m_bKeepNameCase(false),
      m_ulExchangeLockMs(DEV_LOCK_TIMEOUT_MS)
{
    std::memset(m_szDevName, 0, sizeof(m_szDevName));
    std::memset(m_byConfigInfo, 0, sizeof(m_byConfigInfo));
    OpenPinCache();
}

CDevice::~CDevice()
{
    if (m_hMutex == nullptr)
        return;
    // Take the mutex without waiting: when this thread gets it, nobody else is inside an
    // exchange on this device, and whatever LockDev nesting this object still holds is
    // this thread's. Give that back too, so that a released object never leaves the
    // token locked for everyone else.
    plat::WaitResult w = plat::WaitMutex(m_hMutex, 0);
    if (w == plat::WaitResult::Acquired || w == plat::WaitResult::Abandoned) {
        int32_t nHeld = m_nLockDepth.exchange(0);
        if (w == plat::WaitResult::Abandoned)
            nHeld = 0;  // the nesting belonged to the thread that ended
        for (int32_t i = 0; i < nHeld; ++i)
            plat::ReleaseMutexHandle(m_hMutex);
        plat::ReleaseMutexHandle(m_hMutex);
    }
    plat::CloseHandle(m_hMutex);
    m_hMutex = nullptr;
}

void CDevice::Release() { delete this; }

void CDevice::FreeBuffer(void* buf) { delete[] static_cast<u8*>(buf); }

TSRV CDevice::GetDevType(u32* type)
{
    (void)type;
    return TSR_NOT_SUPPORTED;
}

TSRV CDevice::GetATR(char* out)
{
    if (out == nullptr)
        return TSR_INVALID_PARAM;
    u8 byCmd[5] = {0x00, 0x00, 0x00, 0x00, 0x00};
    u8 byResp[DEV_RESP_LEN];
    u32 nLen = sizeof(byResp);
    TSRV tsrv = SendCommand(byCmd, sizeof(byCmd), false, byResp, &nLen);
    if (tsrv != TSR_OK)
        return tsrv;
    // The caller's buffer is sized for the longest answer to reset; a longer answer is
    // not one, and is refused before anything is written.
    if (nLen > DEV_ATR_MAX_LEN) {
        TS_LOG(TS_LOG_ERR, "CDevice::GetATR answer of %u bytes refused", nLen);
        return TSR_DATA_ERROR;
    }
    for (u32 i = 0; i < nLen; ++i) {
        out[2 * i] = kHexDigits[byResp[i] >> 4];
        out[2 * i + 1] = kHexDigits[byResp[i] & 0x0F];
    }
    out[2 * nLen] = '\0';
    return TSR_OK;
}

TSRV CDevice::LockDev(u32* timeoutMs)
{
    if (m_hMutex == nullptr)
        return TSR_INVALID_HANDLE;
    if (timeoutMs == nullptr)
        return TSR_INVALID_PARAM;
    plat::WaitResult w = plat::WaitMutex(m_hMutex, *timeoutMs);
    if (w == plat::WaitResult::Abandoned) {
        // The previous owner ended while holding it: this thread owns it now, and the
        // token is used as after any other acquisition. Nesting recorded for a thread of
        // this process that ended is gone with it.
        TS_LOG(TS_LOG_WRN, "CDevice::LockDev %s: device mutex abandoned by its owner; taken over", m_szDevName);
        m_nLockDepth.store(1);
        return TSR_OK;
    }
    if (w != plat::WaitResult::Acquired)
        return TSR_FAIL;
    m_nLockDepth.fetch_add(1);
    return TSR_OK;
}

TSRV CDevice::UnlockDev()
{
    if (m_hMutex == nullptr)
        return TSR_INVALID_HANDLE;
    // The count goes down while this thread still owns the mutex; a refused release
    // (the thread did not own it) puts it back.
    m_nLockDepth.fetch_sub(1);
    if (!plat::ReleaseMutexHandle(m_hMutex)) {
        m_nLockDepth.fetch_add(1);
        return TSR_FAIL;
    }
    return TSR_OK;
}

TSRV CDevice::Reserved() { return TSR_NOT_IMPLEMENTED; }

TSRV CDevice::GetDevName(char* out)
{
    if (out == nullptr)
        return TSR_INVALID_PARAM;
    std::memcpy(out, m_szDevName, std::strlen(m_szDevName) + 1);
    return TSR_OK;
}

TSRV CDevice::GetSlotID(u32* out)
{
    if (out == nullptr)
        return TSR_INVALID_PARAM;
    *out = m_ulSlotID;
    return TSR_OK;
}

TSRV CDevice::Exchange(const u8* cmd, u32 cmdLen, u8* resp, u32 room, u32* got)
{
    u32 nCmdLen = cmdLen;
    u32 nLen = room;
    TSRV tsrv = __SendAPDU(cmd, &nCmdLen, resp, &nLen);
    if (tsrv == TSR_OK || IS_CARD_SW(tsrv)) {
        if (nLen > room) {
            TS_LOG(TS_LOG_ERR, "CDevice::SendAPDU %s: transport reported %u bytes for a room of %u", m_szDevName, nLen,
                   room);
            return TSR_RECV_FAILED;
        }
        *got = nLen;
    } else {
        *got = 0;
    }
    return tsrv;
}

TSRV CDevice::SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen)
{
    if (cmd == nullptr || cmdLen == nullptr || respLen == nullptr || *cmdLen < 5)
        return TSR_INVALID_PARAM;
    if (resp == nullptr && *respLen != 0)
        return TSR_INVALID_PARAM;

    const u32 nRoom = *respLen;
    u32 nTimeout = m_ulExchangeLockMs;
    // Without the device lock nothing is sent: the exchange must never interleave with
    // another holder's.
    TSRV tsrv = LockDev(&nTimeout);
    if (tsrv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CDevice::SendAPDU %s: device lock not obtained (0x%08x)", m_szDevName, tsrv);
        return tsrv;
    }

    u32 nGot = 0;
    tsrv = Exchange(cmd, *cmdLen, resp, nRoom, &nGot);

    if (IsChainStatus(tsrv, 0x6C00)) {
        // Wrong length: send the header again with the length the card named.
        u8 byRetry[5] = {cmd[0], cmd[1], cmd[2], cmd[3], static_cast<u8>(tsrv & 0xFF)};
        tsrv = Exchange(byRetry, sizeof(byRetry), resp, nRoom, &nGot);
    }

    if (tsrv == TSR_OK) {
        *respLen = nGot;
    } else if (IsChainStatus(tsrv, 0x6100)) {
        // More data: collect them with GET RESPONSE from the start of the buffer (the
        // data of the 61xx answer itself are not kept).
        u32 nOffset = 0;
        for (;;) {
            u8 byGetResponse[5] = {0x00, 0xC0, 0x00, 0x00, static_cast<u8>(tsrv & 0xFF)};
            tsrv = Exchange(byGetResponse, sizeof(byGetResponse), resp == nullptr ? nullptr : resp + nOffset,
                            nRoom - nOffset, &nGot);
            nOffset += nGot;
            if (!IsChainStatus(tsrv, 0x6100))
                break;
            if (nGot == 0) {
                // A card that announces more data and delivers none would keep the
                // device locked for ever.
                TS_LOG(TS_LOG_ERR, "CDevice::SendAPDU %s: 61xx without data", m_szDevName);
                tsrv = TSR_RECV_FAILED;
                break;
            }
        }
        if (tsrv == TSR_OK)
            *respLen = nOffset;
    }

    UnlockDev();
    return tsrv;
}

TSRV CDevice::SendCommand(u8* cmd, u32 cmdLen, bool bWipe, u8* resp, u32* respLen)
{
    u8 byScratch[DEV_RESP_LEN];
    u32 nScratch = sizeof(byScratch);
    if (resp == nullptr) {
        resp = byScratch;
        respLen = &nScratch;
    }
    u32 nCmdLen = cmdLen;
    const TSRV tsrv = SendAPDU(cmd, &nCmdLen, resp, respLen);
    if (bWipe) {
        SecureZero(cmd, cmdLen);
        if (resp == byScratch)
            SecureZeroObject(byScratch);
    }
    return tsrv;
}

TSRV CDevice::CopyReply(const u8* reply, u32 length, u8* out, u32* outLength)
{
    if (out == nullptr) {
        *outLength = length;
        return TSR_OK;
    }
    if (*outLength < length)
        return TSR_BUFFER_TOO_SMALL;
    if (length != 0)
        std::memcpy(out, reply, length);
    *outLength = length;
    return TSR_OK;
}

TSRV CDevice::DeviceMutexName(const char* name, char out[65])
{
    out[0] = '\0';
    const std::string strText = DeviceMutexText(name);
    const u32 nAlg = ALGID_SM3;
    ISoftHash* pHash = nullptr;
    TSRV tsrv = DeviceMutexHash()(&nAlg, &pHash);
    if (tsrv == TSR_OK && pHash == nullptr)
        tsrv = TSR_NO_MEMORY;
    if (tsrv != TSR_OK)
        return tsrv;
    u8 byDigest[SM3_DIGEST_LEN];
    pHash->Update(reinterpret_cast<const u8*>(strText.data()), static_cast<u32>(strText.size()));
    pHash->Final(byDigest);
    pHash->Release();
    std::string strHex;
    u32 nCount = SM3_DIGEST_LEN;
    BytesToHexString(strHex, byDigest, &nCount);
    std::memcpy(out, strHex.c_str(), 65);
    return TSR_OK;
}

bool CDevice::_CreateDeviceMutex(const char* name, plat::HANDLE_T* out)
{
    char szName[65];
    const TSRV tsrv = DeviceMutexName(name, szName);
    if (tsrv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CDevice::_CreateDeviceMutex %s: name not hashed. rv = 0x%08x",
               DeviceMutexText(name).c_str(), tsrv);
        *out = nullptr;
        return false;
    }
    plat::HANDLE_T hMutex = TSCreateMutexAdv(nullptr, false, szName);
    if (hMutex == nullptr) {
        const uint32_t nError = plat::LastErrorCode();
        TS_LOG(TS_LOG_ERR, "CDevice::_CreateDeviceMutex %s failed. LastError:0x%08x", DeviceMutexText(name).c_str(),
               nError);
        *out = nullptr;
        return false;
    }
    *out = hMutex;
    return true;
}

TSRV CDevice::_CreateDevice(const char* name, u32* slotId)
{
    if (name == nullptr || slotId == nullptr)
        return TSR_INVALID_PARAM;
    const size_t nNameLen = std::strlen(name);
    if (nNameLen == 0 || nNameLen >= TS_DEV_NAME_LEN)
        return TSR_INVALID_PARAM;
    if (*slotId > TS_MAX_DEV_SUM) {
        TS_LOG(TS_LOG_ERR, "SlotID > TS_MAX_DEV_SUM(%d)", static_cast<int>(TS_MAX_DEV_SUM));
        return TSR_INVALID_PARAM;
    }

    OpenPinCache();

    if (!_CreateDeviceMutex(name, &m_hMutex)) {
        TS_LOG(TS_LOG_ERR, "_CreateDeviceMutex failed.");
        return TSR_MUTEX_FAILED;
    }

    // The open exchanges no command, so it proceeds whatever the wait's outcome; only a
    // lock that was obtained is released.
    u32 nTimeout = DEV_OPEN_LOCK_TIMEOUT_MS;
    const TSRV lockrv = LockDev(&nTimeout);
    TSRV tsrv = __OpenDevice(name);
    if (tsrv == TSR_OK) {
        if (!m_bKeepNameCase || m_szDevName[0] == '\0') {
            std::memcpy(m_szDevName, name, nNameLen + 1);
            if (!m_bKeepNameCase)
                UpperAscii(m_szDevName);
        }
        m_ulSlotID = *slotId;
    }
    if (lockrv == TSR_OK)
        UnlockDev();

    if (tsrv != TSR_OK) {
        plat::CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
    return tsrv;
}
