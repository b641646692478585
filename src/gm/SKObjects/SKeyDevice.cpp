/*
 * Connects to a token, reads its serial number and brings the caches shared between processes into
 * line with the token. Cache records are found by the serial number, so ConnectDev reads it before
 * any refresh. The flag set by CheckInitState then decides whether the format information, the
 * device state and the session-key slots are refreshed at all. Each refresher works under its
 * cache's lock and drops the token's record when it fails. The device name has its own mutex, and
 * the connection state is atomic, negative while disconnected.
 */
#include "gm/SKObjects/SKeyDevice.h"

#include <cstring>

#include "common/log/Logger.h"
#include "common/sharedmem/ShortDevNameManager.h"
#include "cspp11/TSCache/ICache.h"
#include "gm/SKObjects/SKLinks.h"
#include "gm/SKObjects/SKRecords.h"
#include "platform/PlatWipe.h"

// A state of -1 means not connected; ConnectDev sets it to 0. No device is opened here.
CSKeyDevice::CSKeyDevice()
    : CSKeyObject(SK_TYPE_DEVICE),
      m_pIDevice(nullptr),
      m_bDevInit(0),
      m_ulSNLen(0),
      m_nState(-1),
      m_ulDevCacheOffset(CACHE_INVALID_OFFSET)
{
    std::memset(m_szSN, 0, sizeof(m_szSN));
    std::memset(m_abDevOption, 0, sizeof(m_abDevOption));
    m_abDevOption[SK_DEV_OPTION_ROOTCERT] = 1;
    std::memset(&m_FormatHead, 0, sizeof(m_FormatHead));
}

// Disconnect resets only the state and the name, so the device interface is released separately,
// whether or not the connection was still up.
CSKeyDevice::~CSKeyDevice()
{
    if (m_nState.load() >= 0 && m_pIDevice != nullptr)
        Disconnect();
    if (m_pIDevice != nullptr) {
        m_pIDevice->Release();
        m_pIDevice = nullptr;
    }
    SecureZero(&m_FormatHead, sizeof(m_FormatHead));
}

std::string CSKeyDevice::GetDevName() const
{
    std::lock_guard<std::mutex> guard(m_mtxName);
    return m_strDevName;
}

// The exchange reads and resets the state in one step, so of two concurrent calls only one is told
// that it ended the connection. The device interface is kept until the destructor or the next
// ConnectDev releases it.
u32 CSKeyDevice::Disconnect()
{
    const bool bWasConnected = m_nState.exchange(-1) >= 0;
    {
        std::lock_guard<std::mutex> guard(m_mtxName);
        m_strDevName.clear();
    }
    return bWasConnected ? 0u : 0x0A00000Du;
}

// szOut must have room for SK_SN_BUF_LEN bytes, since that many are cleared whatever the length of
// the serial number. *pulLen is output only and is not read as a capacity. A stored length of 0
// means that no serial number has been read yet.
TSRV CSKeyDevice::GetDeviceSerialNumberAndLen(char* szOut, u32* pulLen) const
{
    if (szOut == nullptr || pulLen == nullptr)
        return TSR_INVALID_PARAM;
    const u32 ulLen = m_ulSNLen;
    if (ulLen == 0) {
        TS_LOG(TS_LOG_ERR, "SerialNumber is wrong!");
        return TSR_DEVICE_REMOVED;
    }
    if (ulLen > SK_SN_MAX_LEN) {
        TS_LOG(TS_LOG_ERR, "Buffer is too small!");
        return TSR_BUFFER_TOO_SMALL;
    }
    std::memset(szOut, 0, SK_SN_BUF_LEN);
    std::memcpy(szOut, m_szSN, ulLen);
    *pulLen = ulLen;
    return TSR_OK;
}

// The old name and device are dropped first, so a failed attempt does not leave the earlier name
// behind. The order after that matters: serial number, initialised flag, caches, name and finally
// the state.
u32 CSKeyDevice::ConnectDev(const char* szName)
{
    static const char* const kFunc = "CSKeyDevice::ConnectDev";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (szName == nullptr)
        return TSR_INVALID_PARAM;
    {
        std::lock_guard<std::mutex> guard(m_mtxName);
        m_strDevName.clear();
    }
    if (m_pIDevice != nullptr) {
        m_pIDevice->Release();
        m_pIDevice = nullptr;
    }
    SecureZero(&m_FormatHead, sizeof(m_FormatHead));

    // A short name of the table stands for its device path; anything else is a path or a
    // reader name already.
    std::string strLong = szName;
    // With no table, no mapping or an unknown name, szName is used as it came.
    CShortDevNameManager* pNames = CShortDevNameManager::GetInstance();
    if (pNames != nullptr && pNames->IsMapped()) {
        std::string strPath;
        if (pNames->QueryDevPath(szName, &strPath))
            strLong = strPath;
    }

    TSRV rv = IDevice::CreateIDevice(strLong.c_str(), 0, &m_pIDevice);
    if (rv != TSR_OK) {
        m_pIDevice = nullptr;
        TS_LOG(TS_LOG_ERR, "IDevice::CreateIDevice failed. shortDevName: %s longDevName: %s, usrv = 0x%08x", szName,
               strLong.c_str(), rv);
        return rv;
    }

    char szSN[DEV_SN_TEXT_LEN + 1];
    std::memset(szSN, 0, sizeof(szSN));
    rv = m_pIDevice->GetSNEx(szSN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetSNEx failed. usrv = 0x%08x", rv);
        return rv;
    }
    // The limit is one above the longest serial number, so one that is too long gives a count
    // above SK_SN_MAX_LEN and is refused instead of being cut.
    const size_t nSN = SKFieldLen(szSN, SK_SN_MAX_LEN + 1);
    if (nSN == 0 || nSN > SK_SN_MAX_LEN) {
        TS_LOG(TS_LOG_ERR, "SerialNumber is wrong!");
        return TSR_DEVICE_ERROR;
    }
    // Cleared first, so that a shorter serial number does not keep the tail of an earlier one.
    std::memset(m_szSN, 0, sizeof(m_szSN));
    std::memcpy(m_szSN, szSN, nSN);
    m_ulSNLen = static_cast<u32>(nSN);
    TS_LOG(TS_LOG_DBG, "   ConDev-DevName:%s, SN:%s", strLong.c_str(), m_szSN);

    // Must come before UpdateAllShareMem, which does nothing while m_bDevInit is 0. The return
    // value is 0 in either case, so the outcome is in the flag alone.
    CheckInitState();
    rv = UpdateAllShareMem(0);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "UpdateAllShareMem Failed. usrv = 0x%08x", rv);
        return rv;
    }
    ICache* pDevCache = SKGetCache(CACHE_KIND_DEV);
    // UpdateDeviceShareMem also looks up this offset, but it does not run for a token that is not
    // initialised.
    if (pDevCache != nullptr) {
        u32 nOff = CACHE_INVALID_OFFSET;
        pDevCache->FindOffset(m_szSN, m_ulSNLen, &nOff);
        m_ulDevCacheOffset = nOff;
    }
    {
        std::lock_guard<std::mutex> guard(m_mtxName);
        m_strDevName = strLong;
    }
    // Set last, after the caches and the name are in place.
    m_nState.store(0);
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Asks first for the current directory, and a nonzero id is proof enough. Only otherwise is the
// master file selected, which changes the token's current selection. Without a device the flag
// becomes 0.
u32 CSKeyDevice::CheckInitState()
{
    u16 wCur = 0;
    if (m_pIDevice != nullptr && m_pIDevice->GetCurrentDFFid(&wCur) == TSR_OK && wCur != 0) {
        m_bDevInit.store(1);
        return 0;
    }
    u16 wMF = SK_FID_MF;
    m_bDevInit.store(m_pIDevice != nullptr && m_pIDevice->SelectFile(&wMF) == TSR_OK ? 1u : 0u);
    return 0;
}

// A token that is not initialised has nothing to cache, and that counts as success. Otherwise the
// three caches are refreshed in turn, and bForce rebuilds them even when their records look good.
u32 CSKeyDevice::UpdateAllShareMem(u32 bForce)
{
    if (m_bDevInit.load() == 0)
        return 0;
    TSRV rv = UpdateFormatInfoShareMem(bForce);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "UpdateFormatInfoShareMem Failed. usrv = 0x%08x", rv);
        // This failure is not returned: it only clears the flag, and the other two refreshes still
        // run and decide the result.
        m_bDevInit.store(0);
    }
    rv = UpdateDeviceShareMem(bForce);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "UpdateDeviceShareMem Failed. usrv = 0x%08x", rv);
        return rv;
    }
    rv = UpdateSessionKeyShareMem(bForce);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "UpdateSessionKeyShareMem Failed. usrv = 0x%08x", rv);
    return rv;
}

namespace {

// Holds a cache's cross-process lock for a refresher's whole sequence; removes the
// token's record when the sequence failed, after the lock is released.
class CRefreshScope {
public:
    // The serial number is kept by pointer and must outlive the scope. The lock may be refused, so
    // Locked has to be asked before the cache is used.
    CRefreshScope(ICache* pCache, const char* szSN, u32 ulSNLen) : m_pCache(pCache), m_szSN(szSN), m_ulSNLen(ulSNLen)
    {
        m_bLocked = m_pCache->Lock() == TSR_OK;
    }
    bool Locked() const { return m_bLocked; }
    // Returns rv unchanged, so it can close a return statement. Clearing m_bLocked keeps the
    // destructor from unlocking a second time.
    TSRV End(TSRV rv)
    {
        if (m_bLocked)
            m_pCache->Unlock();
        m_bLocked = false;
        if (rv != TSR_OK) {
            u32 n = m_ulSNLen;
            m_pCache->RemoveInfo(m_szSN, &n);
        }
        return rv;
    }
    // Covers a return without End: the lock is released, but the record stays.
    ~CRefreshScope()
    {
        if (m_bLocked)
            m_pCache->Unlock();
    }

private:
    ICache* m_pCache;
    const char* m_szSN;
    u32 m_ulSNLen;
    bool m_bLocked = false;
};

}  // namespace

// Uses the cached record if it was validated and no refresh is forced; otherwise it reads the
// format file from the token. Both ways end in the same usability test, and only a record that
// passes reaches m_FormatHead.
u32 CSKeyDevice::UpdateFormatInfoShareMem(u32 bForce)
{
    ICache* pCache = SKOpenCache(CACHE_KIND_FORMATINFO);
    if (pCache == nullptr)
        return TSR_FAIL;
    CRefreshScope scope(pCache, m_szSN, m_ulSNLen);
    if (!scope.Locked())
        return TSR_FAIL;

    FormatInfoBytes fi;
    std::memset(&fi, 0, sizeof(fi));
    u32 nLen = m_ulSNLen;
    TSRV rvRead = pCache->GetInfo(m_szSN, &nLen, fi.ab);
    TSRV rv = TSR_OK;
    if (rvRead == TSR_OK && fi.ab[SK_FI_VALIDATED] == 1 && bForce == 0) {
        if ((fi.ab[SK_FI_IFMASK] & SK_FI_IF_SKF) == 0)
            rv = TSR_NOT_SUPPORTED;
    } else {
        if (rvRead != TSR_OK)
            std::memset(&fi, 0, sizeof(fi));
        // The record is stored as not validated before the token is read. If the process ends
        // midway, the next one finds the mark and reads the token again.
        fi.ab[SK_FI_VALIDATED] = 0;
        nLen = m_ulSNLen;
        rv = pCache->SetInfo(m_szSN, &nLen, fi.ab);
        u16 wFid = SK_FID_MF;
        if (rv == TSR_OK)
            rv = m_pIDevice->SelectFile(&wFid);
        if (rv == TSR_OK) {
            wFid = SK_FID_FORMATINFO;
            u16 wOff = 0;
            u32 nWant = SK_FORMATINFO_LEN, nMode = FILE_TRANSFER_PLAIN;
            rv = m_pIDevice->ReadFile(&wFid, &wOff, fi.ab, &nWant, &nMode);
            // A short read counts as an unformatted token, since the fields are taken from fixed
            // places in the full length.
            if (rv == TSR_OK && nWant != SK_FORMATINFO_LEN)
                rv = TSR_NOT_FORMATTED;
        }
        if (rv == TSR_OK) {
            if ((fi.ab[SK_FI_IFMASK] & SK_FI_IF_SKF) != 0) {
                fi.ab[SK_FI_VALIDATED] = 1;
                nLen = m_ulSNLen;
                rv = pCache->SetInfo(m_szSN, &nLen, fi.ab);
            } else {
                // The error makes End remove the record stored above, so no half-finished entry
                // stays in the cache.
                rv = TSR_NOT_SUPPORTED;
            }
        }
    }
    if (rv == TSR_OK && !SKFormatInfoUsable(fi.ab))
        rv = TSR_NOT_FORMATTED;
    scope.End(rv);
    // fi is a local copy, so the lock is no longer needed here. After a failure m_FormatHead keeps
    // its earlier content.
    if (rv == TSR_OK)
        std::memcpy(&m_FormatHead, fi.ab, sizeof(m_FormatHead));
    SecureZero(&fi, sizeof(fi));
    return rv;
}

// Rebuilds the record when it is missing, marked invalid or forced. The valid mark is cleared
// first and set again only after the current directory and the application list are stored, so an
// interrupted rebuild is not taken for a complete one.
u32 CSKeyDevice::UpdateDeviceShareMem(u32 bForce)
{
    static const char* const kFunc = "CSKeyDevice::UpdateDeviceShareMem";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    ICache* pCache = SKOpenCache(CACHE_KIND_DEV);
    if (pCache == nullptr)
        return TSR_FAIL;
    CRefreshScope scope(pCache, m_szSN, m_ulSNLen);
    if (!scope.Locked())
        return TSR_FAIL;

    u32 nItem = DEV_CACHE_ITEM_VALID;
    u32 dwValid = 0;
    u32 nLen = m_ulSNLen;
    TSRV rv = pCache->GetInfo(m_szSN, &nLen, &dwValid, &nItem);
    if (rv != TSR_OK || dwValid == 0 || bForce != 0) {
        dwValid = 0;
        // The item selector is passed by pointer, so it is set afresh before each call, as is the
        // length.
        nItem = DEV_CACHE_ITEM_VALID;
        nLen = m_ulSNLen;
        rv = pCache->SetInfo(m_szSN, &nLen, &dwValid, &nItem);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "SetInfo Failed. usrv = 0x%08x", rv);
        if (rv == TSR_OK) {
            u16 wMF = SK_FID_MF;
            rv = m_pIDevice->SelectFile(&wMF);
            if (rv != TSR_OK)
                TS_LOG(TS_LOG_ERR, "SelectFile Failed. usrv = 0x%08x", rv);
        }
        if (rv == TSR_OK) {
            // Stored only after the master file was really selected, so that the cached directory
            // matches the token's.
            u16 wCur = SK_FID_MF;
            nItem = DEV_CACHE_ITEM_CUR_DF;
            nLen = m_ulSNLen;
            rv = pCache->SetInfo(m_szSN, &nLen, &wCur, &nItem);
            if (rv != TSR_OK)
                TS_LOG(TS_LOG_ERR, "GetInfo Failed. usrv = 0x%08x", rv);
        }
        u8 abList[SK_APPINFO_LEN];
        if (rv == TSR_OK) {
            rv = ReadTokenAppList(abList);
            if (rv != TSR_OK)
                TS_LOG(TS_LOG_ERR, "ReadFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_APPINFO, rv);
        }
        if (rv == TSR_OK) {
            rv = WriteCachedAppList(abList);
            if (rv != TSR_OK)
                TS_LOG(TS_LOG_ERR, "GetInfo Failed. usrv = 0x%08x", rv);
        }
        if (rv == TSR_OK) {
            dwValid = 1;
            nItem = DEV_CACHE_ITEM_VALID;
            nLen = m_ulSNLen;
            rv = pCache->SetInfo(m_szSN, &nLen, &dwValid, &nItem);
            if (rv != TSR_OK)
                TS_LOG(TS_LOG_ERR, "GetInfo Failed. usrv = 0x%08x", rv);
        }
    }
    scope.End(rv);
    if (rv == TSR_OK) {
        u32 nOff = CACHE_INVALID_OFFSET;
        pCache->FindOffset(m_szSN, m_ulSNLen, &nOff);
        m_ulDevCacheOffset = nOff;
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// An existing record is left alone unless bForce is set, so slots already in use survive another
// connection. A new or forced record starts with all slots empty.
u32 CSKeyDevice::UpdateSessionKeyShareMem(u32 bForce)
{
    ICache* pCache = SKOpenCache(CACHE_KIND_SESSIONKEY);
    if (pCache == nullptr)
        return TSR_FAIL;
    CRefreshScope scope(pCache, m_szSN, m_ulSNLen);
    if (!scope.Locked())
        return TSR_FAIL;
    u8 abSlots[SESSION_KEY_SLOTS_LEN];
    u32 nLen = m_ulSNLen;
    TSRV rv = pCache->GetInfo(m_szSN, &nLen, abSlots);
    if (rv != TSR_OK || bForce != 0) {
        std::memset(abSlots, 0, sizeof(abSlots));
        nLen = m_ulSNLen;
        rv = pCache->SetInfo(m_szSN, &nLen, abSlots);
        if (rv == TSR_OK) {
            // Empty slots in the cache must not stand for keys still alive on the token, so each
            // slot's key is destroyed. The results are ignored: one slot that fails does not fail
            // the refresh.
            for (u16 i = 0; i < SESSION_KEY_SLOT_COUNT; ++i) {
                u16 wId = i;
                (void)m_pIDevice->DestroySessionKey(&wId);
            }
        }
    }
    return scope.End(rv);
}

// Looks the record up on each call and stores the answer, instead of relying on the offset found
// earlier. Without a cache the stored offset is left unchanged.
u32 CSKeyDevice::DevCacheOffset()
{
    ICache* pCache = SKGetCache(CACHE_KIND_DEV);
    if (pCache == nullptr)
        return CACHE_INVALID_OFFSET;
    u32 nOff = CACHE_INVALID_OFFSET;
    pCache->FindOffset(m_szSN, m_ulSNLen, &nOff);
    m_ulDevCacheOffset = nOff;
    return nOff;
}

// Records the directory in the cache only; nothing is selected on the token here.
u32 CSKeyDevice::SetAppIDInShareMemory(u16 wDFID)
{
    ICache* pCache = SKGetCache(CACHE_KIND_DEV);
    if (pCache == nullptr)
        return TSR_INVALID_HANDLE;
    u32 nItem = DEV_CACHE_ITEM_CUR_DF;
    u32 nLen = m_ulSNLen;
    return pCache->SetInfo(m_szSN, &nLen, &wDFID, &nItem);
}

// Answers from m_FormatHead, which stays zeroed after ConnectDev until UpdateFormatInfoShareMem
// has succeeded.
bool CSKeyDevice::IsNotifyApplication(const char* szName, u16 wIndex) const
{
    return SKIsNotifyApplication(m_FormatHead, szName, wIndex);
}
