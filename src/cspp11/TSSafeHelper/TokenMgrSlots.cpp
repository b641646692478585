// The token manager's slot list and token creation: the slot table kept in step with the
// suitable tokens present, the token's cached state brought up to date (format information,
// device information, application directory) and the token objects of the slots.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "cspp11/TSCache/ICache.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "cspp11/TSKeyMgr/TokenLayout.h"
#include "cspp11/TSSafeHelper/IToken.h"
#include "cspp11/TSSafeHelper/SafeHelper.h"
#include "cspp11/TSSafeHelper/SlotInfoShareMemory.h"
#include "cspp11/TSSafeHelper/Token.h"
#include "cspp11/TSSafeHelper/TokenMgr.h"

namespace {

using CCSGuard = plat::CsGuard;

// Holds the slot table's cross-process lock for a scope.
class CSlotLock {
public:
    // A null table or a failed lock leaves m_bHeld false, so the destructor unlocks only what was
    // really locked. Callers have to ask Held() before they rely on the table.
    explicit CSlotLock(CSlotInfoShareMemory* p) : m_p(p), m_bHeld(p != nullptr && p->SharedMemoryRecursiveLock() == 0)
    {
    }
    ~CSlotLock()
    {
        if (m_bHeld)
            m_p->Unlock();
    }
    bool Held() const { return m_bHeld; }

private:
    CSlotInfoShareMemory* m_p;
    bool m_bHeld;
};

// Scoped lock of a cache. The pointer is used without a test, so callers check the cache for null
// before they build one.
class CCacheLock {
public:
    explicit CCacheLock(ICache* p) : m_p(p), m_bHeld(p->Lock() == TSR_OK) {}
    ~CCacheLock()
    {
        if (m_bHeld)
            m_p->Unlock();
    }
    bool Held() const { return m_bHeld; }

private:
    ICache* m_p;
    bool m_bHeld;
};

const u16 kFidFormatInfo = 0x0001;
const u16 kFidAppInfo = 0x000A;
const u16 kFidSafeApp = 0xDF01;
const u32 kAppRecordLen = 44;
const u32 kAppRecords = 4;
const u32 kEnumRoom = 12;
const u32 kEnumMask = 0x1A;

// Format information bytes.
const u32 kFiUsable0 = 0, kFiUsable1 = 1, kFiMask = 2, kFiModel = 3, kFiSafeApp = 4, kFiRead = 7, kFiName = 8;
const u32 kFiNameLen = 32;

// Either byte is enough: the pair 1,1 is usable and so is 0,0, while 0,1 is not.
bool FormatUsable(const u8* fi) { return fi[kFiUsable0] == 1 || fi[kFiUsable1] == 0; }

// An application record counts as unused when its 44 bytes are all 0xFF or all 0x00. A single
// differing byte makes it used.
bool IsAppRecordUsed(const u8* rec)
{
    bool bAllFF = true, bAll00 = true;
    for (u32 i = 0; i < kAppRecordLen; ++i) {
        bAllFF = bAllFF && rec[i] == 0xFF;
        bAll00 = bAll00 && rec[i] == 0x00;
    }
    return !bAllFF && !bAll00;
}

// Folds only the letters a to z, independent of the locale. The length is compared first, so b
// needs no terminator and is not read past nLen.
bool SameTextNoCase(const std::string& a, const char* b, u32 nLen)
{
    if (a.size() != nLen)
        return false;
    for (u32 i = 0; i < nLen; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

size_t CTokenMgr::TokenCount()
{
    CCSGuard g(m_cs);
    return m_mapTokens.size();
}

// ---- cached token state --------------------------------------------------------------

TSRV CTokenMgr::__UpdateFormatShareMem(IDevice* pDev, const char* szSerial, u32 nSerialLen, u8* pOut)
{
    // Fills the format information of one serial from the token on the first request and from the
    // cache afterwards. TSR_NOT_SUPPORTED is an answer about the token, not a failure: the entry
    // and pOut are filled in that case too.
    ICache* pCache = OpenFormatInfoCache();
    if (pCache == nullptr)
        return TSR_FAIL;
    TSRV rv = TSR_OK;
    {
        CCacheLock lock(pCache);
        u8 buf[FORMAT_INFO_LEN];
        std::memset(buf, 0, sizeof(buf));
        u32 n = nSerialLen;
        // An entry alone is not enough: its read mark must be set as well. The length goes in by
        // pointer, so n is set anew before each cache call.
        if (pCache->GetInfo(szSerial, &n, buf) != TSR_OK || buf[kFiRead] == 0) {
            std::memset(buf, 0, sizeof(buf));
            n = nSerialLen;
            // A blank entry is stored before the token is read. Its read mark is 0, which
            // __OpenApp takes as nothing known yet.
            rv = pCache->SetInfo(szSerial, &n, buf);
            if (rv == TSR_OK) {
                u16 wMf = FID_MASTER_FILE;
                rv = pDev->SelectFile(&wMf);
            }
            if (rv == TSR_OK) {
                u16 wFid = kFidFormatInfo, wOff = 0;
                u32 nLen = FORMAT_INFO_LEN, nMode = 1;
                rv = pDev->ReadFile(&wFid, &wOff, buf, &nLen, &nMode);
            }
            if (rv == TSR_OK) {
                // The mark is set after the read because ReadFile fills the whole buffer, this
                // byte included.
                buf[kFiRead] = 1;
                n = nSerialLen;
                rv = pCache->SetInfo(szSerial, &n, buf);
            }
        }
        if (rv == TSR_OK && buf[kFiRead] == 1) {
            if (pOut != nullptr)
                std::memcpy(pOut, buf, FORMAT_INFO_LEN);
            // The two low bits are the ones CheckDeviceSupportPKCS11AndCSP tests, 0x01 and 0x02. A
            // mask of 0x04 has neither, so the token is reported as not supported.
            if ((buf[kFiMask] & 0x03) == 0)
                rv = TSR_NOT_SUPPORTED;
        }
    }
    // A failed read must not leave the blank entry behind, so it is removed and the next call
    // starts over.
    if (rv != TSR_OK && rv != TSR_NOT_SUPPORTED) {
        u32 n = nSerialLen;
        pCache->RemoveInfo(szSerial, &n);
    }
    return rv;
}

TSRV CTokenMgr::__UpdateAllShareMem(IDevice* pDev, const char* szSerial, u32 nSerialLen)
{
    // Brings the device information of one serial into the cache: the application directory, the
    // current directory and a valid flag that vouches for both.
    ICache* pCache = OpenDevInfoCache();
    if (pCache == nullptr)
        return TSR_FAIL;
    TSRV rv = TSR_OK;
    {
        CCacheLock lock(pCache);
        u32 nValid = 0, nItem = DEV_CACHE_ITEM_VALID, n = nSerialLen;
        if (pCache->GetInfo(szSerial, &n, &nValid, &nItem) == TSR_OK) {
            // The flag is written last, so 1 means that the other items are complete and the token
            // need not be read again.
            if (nValid == 1)
                return TSR_OK;
        } else {
            // No entry exists yet, so one is created with the flag at 0. An existing entry whose
            // flag is not 1 skips this step and is filled again below.
            nValid = 0;
            n = nSerialLen;
            rv = pCache->SetInfo(szSerial, &n, &nValid, &nItem);
        }
        if (rv == TSR_OK) {
            u16 wMf = FID_MASTER_FILE;
            rv = pDev->SelectFile(&wMf);
        }
        u8 apps[DEV_CACHE_APPS_LEN];
        std::memset(apps, 0, sizeof(apps));
        if (rv == TSR_OK) {
            u16 wFid = kFidAppInfo, wOff = 0;
            u32 nLen = DEV_CACHE_APPS_LEN, nMode = 1;
            rv = pDev->ReadFile(&wFid, &wOff, apps, &nLen, &nMode);
        }
        if (rv == TSR_OK) {
            nItem = DEV_CACHE_ITEM_APPS;
            n = nSerialLen;
            rv = pCache->SetInfo(szSerial, &n, apps, &nItem);
        }
        if (rv == TSR_OK) {
            // The master file was selected above, so it is what the cache records as the current
            // directory.
            u16 wCur = FID_MASTER_FILE;
            nItem = DEV_CACHE_ITEM_CUR_DF;
            n = nSerialLen;
            rv = pCache->SetInfo(szSerial, &n, &wCur, &nItem);
        }
        // Only now is the entry declared complete. Set any earlier, the flag would let a failure
        // in between pass for finished data.
        if (rv == TSR_OK) {
            nValid = 1;
            nItem = DEV_CACHE_ITEM_VALID;
            n = nSerialLen;
            rv = pCache->SetInfo(szSerial, &n, &nValid, &nItem);
        }
    }
    // A partly filled entry is dropped, so that the next call finds none and reads the token
    // again.
    if (rv != TSR_OK) {
        u32 n = nSerialLen;
        pCache->RemoveInfo(szSerial, &n);
    }
    return rv;
}

TSRV CTokenMgr::__OpenApp(IDevice* pDev, const char* szSerial, u32 nSerialLen, u8* pbyMask, u32* pbSelected, u16* pwDir)
{
    *pbSelected = 0;
    // Picks the directory the token object works in and selects it if needed. It reads both caches
    // but fills neither, so __UpdateFormatShareMem and __UpdateAllShareMem have to run first, as
    // they do in __GetToken.
    ICache* pFormat = OpenFormatInfoCache();
    ICache* pDevCache = OpenDevInfoCache();
    if (pFormat == nullptr || pDevCache == nullptr)
        return TSR_FAIL;
    u8 fi[FORMAT_INFO_LEN];
    std::memset(fi, 0, sizeof(fi));
    u32 n = nSerialLen;
    TSRV rv = pFormat->GetInfo(szSerial, &n, fi);
    if (rv != TSR_OK)
        return rv;
    // Nothing has been read from the token yet. The mask and directory stay as the caller preset
    // them, which is 0 in __GetToken.
    if (fi[kFiRead] == 0)
        return TSR_OK;
    u8 apps[DEV_CACHE_APPS_LEN];
    u32 nItem = DEV_CACHE_ITEM_APPS;
    n = nSerialLen;
    rv = pDevCache->GetInfo(szSerial, &n, apps, &nItem);
    if (rv != TSR_OK)
        return rv;
    u16 wCur = 0;
    rv = pDev->GetCurrentDFFid(&wCur);
    if (rv != TSR_OK)
        return rv;
    if (!FormatUsable(fi))
        return TSR_NOT_FORMATTED;
    *pbyMask = fi[kFiMask];
    // Keeps the cached current directory in step with the token; it is called after a SelectFile
    // has moved it.
    auto writeCur = [&](u16 wFid) {
        u32 nI = DEV_CACHE_ITEM_CUR_DF, nL = nSerialLen;
        return pDevCache->SetInfo(szSerial, &nL, &wFid, &nI);
    };
    // With no bit above the two low ones the safe application is used at once: a mask of 0x03
    // gives true. A mask of 0x07 still has 0x04 set, so the model byte decides.
    bool bSafeApp = (fi[kFiMask] & ~0x03u) == 0;
    if (!bSafeApp) {
        switch (fi[kFiModel]) {
        case 1:
            // The break leaves the switch with bSafeApp set and goes on to the safe application
            // code below it.
            if (fi[kFiSafeApp] == 1) {
                bSafeApp = true;
                break;
            }
            *pwDir = 0;
            return TSR_NOT_FORMATTED;
        case 2:
        case 3: {
            int idx = -1;
            // The name field may use all 32 bytes without a terminator, so the zeroed buffer has
            // one byte more for it.
            char szName[kFiNameLen + 1];
            std::memset(szName, 0, sizeof(szName));
            std::memcpy(szName, fi + kFiName, kFiNameLen);
            // The test of idx ends the loop at the first match, so the lowest matching record
            // wins.
            for (u32 i = 0; i < kAppRecords && idx < 0; ++i) {
                const u8* rec = apps + i * kAppRecordLen;
                // Model 2 takes the first used record, whatever its name; model 3 needs the
                // configured name.
                if (fi[kFiModel] == 2) {
                    if (IsAppRecordUsed(rec))
                        idx = static_cast<int>(i);
                } else {
                    // The record's name field (32 bytes at its start) against the configured one.
                    char szRec[kFiNameLen + 1];
                    std::memset(szRec, 0, sizeof(szRec));
                    std::memcpy(szRec, rec, kFiNameLen);
                    // The name alone does not decide: a blank record would equal an empty
                    // configured name, so the record must be in use too.
                    if (std::strcmp(szRec, szName) == 0 && IsAppRecordUsed(rec))
                        idx = static_cast<int>(i);
                }
            }
            if (idx < 0) {
                *pwDir = 0;
                if (fi[kFiModel] == 2)
                    TS_LOG(TS_LOG_ERR, "CommonAppModel=COMMON_MODEL_FIRSTAPP. But No Application is created.");
                else
                    TS_LOG(TS_LOG_ERR, "CommonAppModel=COMMON_MODEL_CONFIG. Application %s is not found.", szName);
                return TSR_NOT_FORMATTED;
            }
            // The file id follows from the record's place in the directory: record 2 belongs to
            // FID_APP_BASE + 2.
            const u16 wApp = static_cast<u16>(FID_APP_BASE + idx);
            // The token is already in this directory, so nothing is selected and *pbSelected stays
            // 0.
            if (wCur == wApp) {
                *pwDir = wApp;
                return TSR_OK;
            }
            if (fi[kFiModel] == 2) {
                u16 w = wApp;
                rv = pDev->SelectFile(&w);
                if (rv != TSR_OK)
                    return rv;
                rv = writeCur(wApp);
            } else {
                // Going through the master file first makes the selection of the application start
                // from the root, whatever directory was current.
                u16 w = FID_MASTER_FILE;
                rv = pDev->SelectFile(&w);
                if (rv == TSR_OK) {
                    w = wApp;
                    rv = pDev->SelectFile(&w);
                }
                if (rv == TSR_OK)
                    rv = writeCur(wApp);
            }
            *pbSelected = 1;
            *pwDir = wApp;
            return rv;
        }
        // Model 4 keeps whatever directory is current: it is reported as selected without any
        // SelectFile.
        case 4:
            *pbSelected = 1;
            *pwDir = wCur;
            return TSR_OK;
        // An unknown model is treated like a token without a usable format, and __GetToken still
        // makes a token object for it.
        default: *pwDir = 0; return TSR_NOT_FORMATTED;
        }
    }
    // The safe application.
    if (wCur == kFidSafeApp) {
        *pwDir = kFidSafeApp;
        return TSR_OK;
    }
    // From any other known directory the way leads back to the master file first. A current id of
    // 0 or the master file itself needs no such step.
    if (wCur != 0 && wCur != FID_MASTER_FILE) {
        u16 w = FID_MASTER_FILE;
        rv = pDev->SelectFile(&w);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "__OpenApp. SelectFile(MF) failed. rv = 0x%08x", rv);
            writeCur(FID_MASTER_FILE);
            return rv;
        }
    }
    u16 w = kFidSafeApp;
    rv = pDev->SelectFile(&w);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "__OpenApp. SelectFile(FID_SAFEAPP) failed. rv = 0x%08x", rv);
        return rv;
    }
    // The cache follows the selection just made. *pbSelected stays 0 on the whole safe application
    // path, unlike the application models above.
    rv = writeCur(kFidSafeApp);
    *pwDir = kFidSafeApp;
    return rv;
}

// Opens the device for the length of this call only and releases it on every path after that. The
// two flags are set to 1 but not cleared, so the caller must zero them; either pointer may be
// null.
TSRV CTokenMgr::CheckDeviceSupportPKCS11AndCSP(const char* szDevName, u32* pbPkcs11, u32* pbCsp)
{
    static const char kCreateFailed[] =
        "CheckDeviceSupportPKCS11AndCSP:Call IDevice::CreateIDevice failed. tsrv = 0x%08x";
    if (szDevName == nullptr) {
        TS_LOG(TS_LOG_ERR, kCreateFailed, TSR_INVALID_PARAM);
        return TSR_INVALID_PARAM;
    }
    IDevice* pDev = nullptr;
    TSRV rv = IDevice::CreateIDevice(szDevName, 0, &pDev);
    if (rv != TSR_OK || pDev == nullptr) {
        TS_LOG(TS_LOG_ERR, kCreateFailed, rv);
        return rv != TSR_OK ? rv : TSR_FAIL;
    }
    char szSN[DEV_SN_TEXT_LEN];
    std::memset(szSN, 0, sizeof(szSN));
    rv = pDev->GetSNEx(szSN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CheckDeviceSupportPKCS11AndCSP:Call IDevice::GetSNEx failed. tsrv = 0x%08x", rv);
        pDev->Release();
        return rv;
    }
    // The last byte is forced to zero so that strlen stays inside the buffer.
    szSN[DEV_SN_TEXT_LEN - 1] = '\0';
    u8 fi[FORMAT_INFO_LEN];
    std::memset(fi, 0, sizeof(fi));
    rv = __UpdateFormatShareMem(pDev, szSN, static_cast<u32>(std::strlen(szSN)), fi);
    // TSR_NOT_SUPPORTED goes on to the format test because fi is filled then. If the format is
    // usable, that code is still what the caller gets, with both flags untouched.
    if (rv != TSR_OK && rv != TSR_NOT_SUPPORTED) {
        TS_LOG(TS_LOG_ERR, "CheckDeviceSupportPKCS11AndCSP:__UpdateFormatShareMem failed. tsrv = 0x%08x", rv);
    } else if (!FormatUsable(fi)) {
        TS_LOG(TS_LOG_ERR, "CheckDeviceSupportPKCS11AndCSP. Device is not formated. tsrv = 0x%08x", TSR_NOT_FORMATTED);
        rv = TSR_NOT_FORMATTED;
    } else {
        if ((fi[kFiMask] & 0x01) != 0 && pbPkcs11 != nullptr)
            *pbPkcs11 = 1;
        if ((fi[kFiMask] & 0x02) != 0 && pbCsp != nullptr)
            *pbCsp = 1;
    }
    pDev->Release();
    return rv;
}

// ---- slot list -----------------------------------------------------------------------

TSRV CTokenMgr::_GetSlotList(u32 nFlags, u32 bTokenPresent, u32* pSlotIds, u32* pnCount)
{
    // Without the wish for present tokens the answer is the fixed range of ids from 1 to
    // TOKEN_MGR_SLOT_COUNT, and no device is touched.
    if (bTokenPresent == 0) {
        if (pSlotIds == nullptr) {
            *pnCount = TOKEN_MGR_SLOT_COUNT;
            return TSR_OK;
        }
        if (*pnCount < TOKEN_MGR_SLOT_COUNT) {
            *pnCount = TOKEN_MGR_SLOT_COUNT;
            return TSR_BUFFER_TOO_SMALL;
        }
        for (u32 i = 0; i < TOKEN_MGR_SLOT_COUNT; ++i)
            pSlotIds[i] = i + 1;
        *pnCount = TOKEN_MGR_SLOT_COUNT;
        return TSR_OK;
    }

    // The devices that the transports list. A transport whose listing failed tells
    // nothing about its devices: the others' are listed all the same, and its recorded
    // tokens are kept below.
    std::vector<DeviceEnumRecord> vecRecords(kEnumRoom);
    u32 nMask = kEnumMask, nFound = kEnumRoom, nFailedTypes = 0;
    std::vector<std::string> vecPresent;
    if (EnumDeviceReport(&nMask, vecRecords.data(), nullptr, &nFound, &nFailedTypes) != TSR_OK && nFailedTypes == 0)
        nFailedTypes = kEnumMask;  // the enumeration as a whole failed
    // The count is used as an index limit below, so it must not exceed the records there is room
    // for.
    if (nFound > kEnumRoom)
        nFound = kEnumRoom;
    for (u32 i = 0; i < nFound; ++i) {
        vecRecords[i].szName[TS_DEV_NAME_LEN - 1] = '\0';
        u32 bPkcs11 = 0, bCsp = 0;
        if (CheckDeviceSupportPKCS11AndCSP(vecRecords[i].szName, &bPkcs11, &bCsp) != TSR_OK)
            continue;
        // The two flags may be combined; a token that satisfies either of the requested uses is
        // listed once.
        if (((nFlags & TOKEN_SLOTS_CSP) != 0 && bCsp) || ((nFlags & TOKEN_SLOTS_PKCS11) != 0 && bPkcs11))
            vecPresent.push_back(vecRecords[i].szName);
    }
    // A recorded token that is not listed is gone only when its transport was asked.
    auto asked = [nFailedTypes](const std::string& strName) {
        if (nFailedTypes == 0)
            return true;
        // A name whose type is unknown counts as not asked, so its token is kept. With
        // nFailedTypes at 0x02, a name of type 0x08 was asked and one of type 0x02 was not.
        const u32 nType = DevTypeOfName(strName.c_str());
        return nType != 0 && (nType & nFailedTypes) == 0;
    };

    CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
    std::vector<u32> vecIds;
    {
        // One hold of the lock covers comparing, changing and reading the table, so the ids
        // returned belong to the state just written. It ends before the tokens are dropped.
        CSlotLock lock(pSlots);
        if (!lock.Held() || !pSlots->IsMapped())
            return TSR_FAIL;
        pSlots->InitSlots(vecPresent);  // fills a table that was never filled
        std::vector<std::string> vecRecorded;
        if (!pSlots->GetDevNames(&vecRecorded))
            return TSR_FAIL;
        auto contains = [](const std::vector<std::string>& v, const std::string& s) {
            for (const std::string& x : v)
                if (x == s)
                    return true;
            return false;
        };
        // A recorded token on a transport that could not be asked is added to the present ones, so
        // the comparison below does not take it for removed.
        for (const std::string& s : vecRecorded)
            if (!contains(vecPresent, s) && !asked(s))
                vecPresent.push_back(s);
        if (vecPresent.size() > vecRecorded.size()) {
            for (const std::string& s : vecPresent)
                if (!contains(vecRecorded, s))
                    pSlots->AddSlot(s.c_str());
        } else {
            for (const std::string& s : vecRecorded) {
                u32 nSlot = 0;
                if (!contains(vecPresent, s) && pSlots->FindSlotByDevName(s.c_str(), &nSlot))
                    pSlots->RemoveSlot(nSlot);
            }
        }
        if (!pSlots->GetUsedSlotIds(&vecIds))
            return TSR_FAIL;
    }
    // Tokens of slots that are gone.
    std::vector<u32> vecGone;
    // The ids are collected first because DropTokenLocked erases from m_mapTokens, which must not
    // happen while this loop walks it.
    for (const auto& kv : m_mapTokens) {
        bool bKept = false;
        for (u32 id : vecIds)
            bKept = bKept || id == kv.first;
        if (!bKept)
            vecGone.push_back(kv.first);
    }
    for (u32 id : vecGone)
        DropTokenLocked(id, true);

    const u32 n = static_cast<u32>(vecIds.size());
    // A call without a buffer asks for the count only. With 3 used slots and room for 2, *pnCount
    // becomes 3 and no id is written.
    if (pSlotIds == nullptr) {
        *pnCount = n;
        return TSR_OK;
    }
    if (*pnCount < n) {
        *pnCount = n;
        return TSR_BUFFER_TOO_SMALL;
    }
    *pnCount = n;
    for (u32 i = 0; i < n; ++i)
        pSlotIds[i] = vecIds[i];
    return TSR_OK;
}

TSRV CTokenMgr::GetSlotList(u32 nFlags, const u32* pbTokenPresent, u32* pSlotIds, u32* pnCount)
{
    if (pbTokenPresent == nullptr || pnCount == nullptr)
        return TSR_INVALID_PARAM;
    // _GetSlotList changes m_mapTokens without locking, so the lock is taken here.
    CCSGuard g(m_cs);
    return _GetSlotList(nFlags, *pbTokenPresent, pSlotIds, pnCount);
}

TSRV CTokenMgr::GetTokenNameList(const u32* pnKind, u32 nFlags, void*, char* pNames, u32* pnCount)
{
    if (pnKind == nullptr || pnCount == nullptr)
        return TSR_INVALID_PARAM;
    if (*pnKind != TOKEN_NAME_KIND_DESCRIPTION && *pnKind != TOKEN_NAME_KIND_DEVNAME)
        return TSR_INVALID_PARAM;
    CCSGuard g(m_cs);
    u32 n = 0;
    // Called for its side effect as well as the count: it brings the slot table up to date before
    // the names are read from it.
    _GetSlotList(nFlags, 1, nullptr, &n);
    if (pNames == nullptr) {
        *pnCount = n;
        return TSR_OK;
    }
    if (*pnCount < n) {
        *pnCount = n;
        return TSR_BUFFER_TOO_SMALL;
    }
    std::vector<std::string> vecTexts;
    CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
    const bool bOk =
        *pnKind == TOKEN_NAME_KIND_DEVNAME ? pSlots->GetDevNames(&vecTexts) : pSlots->GetSlotDescriptions(&vecTexts);
    if (!bOk)
        return TSR_FAIL;
    u32 nCopied = 0;
    for (const std::string& s : vecTexts) {
        // The slot table's lock was not held since the count was taken, so the table may have
        // grown; the caller's room is the limit.
        if (nCopied >= *pnCount)
            break;
        // Entries have a fixed width: entry 2 starts at 2 * TOKEN_NAME_ENTRY_LEN. Longer texts are
        // cut to one byte less than that, which leaves the terminator from the memset.
        char* pEntry = pNames + static_cast<size_t>(nCopied) * TOKEN_NAME_ENTRY_LEN;
        std::memset(pEntry, 0, TOKEN_NAME_ENTRY_LEN);
        std::memcpy(pEntry, s.c_str(), s.size() < TOKEN_NAME_ENTRY_LEN ? s.size() : TOKEN_NAME_ENTRY_LEN - 1);
        ++nCopied;
    }
    *pnCount = nCopied;
    return TSR_OK;
}

// Answers from the slot table alone, without a new enumeration. An id outside the range is
// reported as absent, not as an error.
TSRV CTokenMgr::GetSlotState(const u32* pnSlotId, u32* pnState)
{
    if (pnSlotId == nullptr || pnState == nullptr)
        return TSR_INVALID_PARAM;
    CCSGuard g(m_cs);
    const u32 id = *pnSlotId;
    *pnState = id >= 1 && id <= TOKEN_MGR_SLOT_COUNT && CSlotInfoShareMemory::GetInstance()->IsSlotUsed(id) != 0
                   ? TOKEN_SLOT_PRESENT
                   : TOKEN_SLOT_ABSENT;
    return TSR_OK;
}

// ---- tokens --------------------------------------------------------------------------

void CTokenMgr::DropTokenLocked(u32 nSlotId, bool bSetRemoved)
{
    auto it = m_mapTokens.find(nSlotId);
    if (it == m_mapTokens.end())
        return;
    IToken* p = it->second;
    // The entry leaves the map before the reference is given back, since Release may destroy the
    // token. SetRemoved comes before Release for the same reason, and it tells other holders that
    // their token is gone.
    m_mapTokens.erase(it);
    if (bSetRemoved)
        p->SetRemoved();
    p->Release();
}

// Gives back the map's reference only. Whoever still holds the token keeps a valid object that is
// marked as removed.
TSRV CTokenMgr::CloseToken(u32 nSlotId)
{
    CCSGuard g(m_cs);
    if (m_mapTokens.count(nSlotId) == 0)
        return TSR_INVALID_HANDLE;
    DropTokenLocked(nSlotId, true);
    return TSR_OK;
}

TSRV CTokenMgr::CloseTokenByDevName(const char* szDevName)
{
    if (szDevName == nullptr || szDevName[0] == '\0')
        return TSR_INVALID_PARAM;
    CCSGuard g(m_cs);
    std::vector<u32> vecSlots;
    // The name is asked of each token's own device and compared without regard to case. Matches
    // are gathered first, as dropping them here would upset the loop.
    for (const auto& kv : m_mapTokens) {
        IDevice* pDev = kv.second->GetDevice();
        char szName[TS_DEV_NAME_LEN] = {};
        if (pDev != nullptr && pDev->GetDevName(szName) == TSR_OK &&
            SameTextNoCase(szName, szDevName, static_cast<u32>(std::strlen(szDevName))))
            vecSlots.push_back(kv.first);
    }
    for (u32 nSlot : vecSlots)
        DropTokenLocked(nSlot, true);
    return vecSlots.empty() ? TSR_INVALID_HANDLE : TSR_OK;
}

TSRV CTokenMgr::ReleaseToken(IToken* pToken)
{
    if (pToken == nullptr)
        return TSR_INVALID_HANDLE;
    IDevice* pDev = pToken->GetDevice();
    // Without a device the slot stays 0, which is no valid slot id, so the token is reported as
    // not in the map.
    u32 nSlot = 0;
    if (pDev != nullptr) {
        TSRV rv = pDev->GetSlotID(&nSlot);
        if (rv != TSR_OK)
            return rv;
    }
    CCSGuard g(m_cs);
    auto it = m_mapTokens.find(nSlot);
    const bool bInMap = it != m_mapTokens.end() && it->second == pToken;
    // The caller's reference; the map keeps its own until the token is closed. A token the
    // map dropped meanwhile (closed or replaced) still gets its holder's reference back.
    pToken->Release();
    return bInMap ? TSR_OK : TSR_INVALID_HANDLE;
}

// Compares pointer values only and does not dereference pToken, so a pointer to a token that no
// longer exists can be asked about.
TSRV CTokenMgr::CheckToken(IToken* pToken)
{
    if (pToken == nullptr)
        return TSR_INVALID_HANDLE;
    CCSGuard g(m_cs);
    for (const auto& kv : m_mapTokens)
        if (kv.second == pToken)
            return TSR_OK;
    return TSR_INVALID_HANDLE;
}

// The caller must hold m_cs, as Finalize and Destroy do. Sessions are closed before the map's
// reference goes; a token that others still hold lives on without them.
void CTokenMgr::ReleaseAllTokens()
{
    for (auto& kv : m_mapTokens) {
        kv.second->CloseAllSessions();
        kv.second->Release();
    }
    m_mapTokens.clear();
}

// On success the caller owns one reference to the token and gives it back through ReleaseToken.
TSRV CTokenMgr::GetToken(const void* pId, const u32* pnIdType, IToken** ppToken)
{
    if (pId == nullptr || pnIdType == nullptr || ppToken == nullptr)
        return TSR_INVALID_PARAM;
    CCSGuard g(m_cs);
    return __GetToken(pId, *pnIdType, ppToken);
}

// Resolves the id to a slot, then hands out the slot's existing token or builds one. The slot lock
// is held to the end, so the record read here still describes the slot when the token enters the
// map. The caller holds m_cs.
TSRV CTokenMgr::__GetToken(const void* pId, u32 nIdType, IToken** ppToken)
{
    CSlotInfoShareMemory* pSlots = CSlotInfoShareMemory::GetInstance();
    CSlotLock lock(pSlots);
    if (!lock.Held())
        return TSR_FAIL;
    u32 nSlot = 0;
    if (nIdType == TOKEN_ID_SLOT) {
        nSlot = *static_cast<const u32*>(pId);
        if (pSlots->IsSlotUsed(nSlot) == 0)
            return TSR_FAIL;
    } else if (nIdType == TOKEN_ID_DESCRIPTION) {
        if (!pSlots->FindSlotByDescription(static_cast<const char*>(pId), &nSlot))
            return TSR_FAIL;
    } else if (nIdType == TOKEN_ID_DEVNAME) {
        if (!pSlots->FindSlotByDevName(static_cast<const char*>(pId), &nSlot))
            return TSR_FAIL;
    }
    // An unknown id type leaves the slot at 0 and is turned away here too.
    if (nSlot < 1 || nSlot > TOKEN_MGR_SLOT_COUNT)
        return TSR_FAIL;
    SlotInfoRecord rec;
    if (!pSlots->GetSlotRecord(nSlot, &rec))
        return TSR_FAIL;

    auto it = m_mapTokens.find(nSlot);
    if (it != m_mapTokens.end()) {
        IToken* pTok = it->second;
        // A slot reused by another token (its removal went unseen here) gets a new token.
        const std::string strSerial = SlotRecordSerial(rec);
        // Every token of the map was made by IToken::CreateIToken.
        const CToken* pCTok = static_cast<const CToken*>(pTok);
        // A record without a serial cannot show that the token changed, so the existing one is
        // kept.
        if (!pTok->IsRemoved() &&
            (strSerial.empty() || SameTextNoCase(strSerial, pCTok->GetSerial(), pCTok->GetSerialLen()))) {
            // This reference is the caller's; the map's own stays as it is.
            pTok->AddRef();
            pTok->ReLogin(1);
            *ppToken = pTok;
            return TSR_OK;
        }
        DropTokenLocked(nSlot, true);
    }

    const std::string strDevName = SlotRecordName(rec);
    IDevice* pDev = nullptr;
    TSRV rv = IDevice::CreateIDevice(strDevName.c_str(), nSlot, &pDev);
    if (rv != TSR_OK || pDev == nullptr) {
        TS_LOG(TS_LOG_ERR, "__GetToken:Call IDevice::CreateIDevice failed. rv = 0x%08x", rv);
        return rv != TSR_OK ? rv : TSR_FAIL;
    }
    char szSN[DEV_SN_TEXT_LEN];
    std::memset(szSN, 0, sizeof(szSN));
    rv = pDev->GetSNEx(szSN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "__GetToken:Call IDevice::GetSNEx failed. rv = 0x%08x", rv);
        pDev->Release();
        return rv;
    }
    szSN[DEV_SN_TEXT_LEN - 1] = '\0';
    const u32 nSNLen = static_cast<u32>(std::strlen(szSN));
    rv = __UpdateFormatShareMem(pDev, szSN, nSNLen, nullptr);
    // A token that supports neither use still gets its device information and a token object; only
    // real failures end here.
    if (rv == TSR_OK || rv == TSR_NOT_SUPPORTED)
        rv = __UpdateAllShareMem(pDev, szSN, nSNLen);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "__GetToken:Call __UpdateAllShareMem failed. rv = 0x%08x", rv);
        pDev->Release();
        return rv;
    }
    u8 byMask = 0;
    u32 bSelected = 0, bInit = 1;
    u16 wDir = 0;
    rv = __OpenApp(pDev, szSN, nSNLen, &byMask, &bSelected, &wDir);
    // A token without a usable format still becomes a token object, marked by bInit 0 and with a
    // fixed mask in place of the one from the format information.
    if (rv == TSR_NOT_FORMATTED) {
        byMask = 7;
        bSelected = 1;
        bInit = 0;
    } else if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "__GetToken:Open App failed. rv = 0x%08x", rv);
        pDev->Release();
        return rv;
    }
    IToken* pTok = IToken::CreateIToken(pDev, szSN, nSNLen, byMask, bSelected, wDir, bInit);
    if (pTok == nullptr) {
        TS_LOG(TS_LOG_ERR, "__GetToken:IToken::CreateIToken failed. rv = 0x%08x", TSR_NO_MEMORY);
        // The device is released here only because no token object was made. Once there is one,
        // the paths below release just the token.
        pDev->Release();
        return TSR_NO_MEMORY;
    }
    // If the map cannot grow, the only reference is given back and *ppToken is left unset.
    try {
        m_mapTokens[nSlot] = pTok;
    } catch (const std::bad_alloc&) {
        pTok->Release();
        return TSR_NO_MEMORY;
    }
    // One reference for the map, one for the caller.
    pTok->AddRef();
    *ppToken = pTok;
    return TSR_OK;
}
