// The application list of a token: AppInfo in the master file, 16 records of 44 bytes;
// record i describes DF 0x4F02 + i. The device cache keeps records 0 to 3 (item 13), and,
// in room of its own (item 32), whether the list had applications beyond them when this
// library last read it whole, with the records 0 to 3 of that moment. While records 0 to
// 3 are unchanged and none lay beyond, the cached records are the whole list: enumeration,
// open and delete then send no command to find an application. Otherwise they read the
// token's list. (A module that adds an application beyond the fourth without writing item
// 32 leaves records 0 to 3 as they were and is not seen until the list is read again.)
#include <cstring>

#include "common/log/Logger.h"
#include "cspp11/TSCache/ICache.h"
#include "gm/SKObjects/KeyBlobConvert.h"
#include "gm/SKObjects/SKLinks.h"
#include "gm/SKObjects/SKRecords.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "platform/PlatWipe.h"

// Makes up to three attempts, each dearer than the last: the recorded offset, the offset after a
// new lookup, and the record after a rebuild. When the rebuild fails or there is no IDevice, the
// caller gets the error of the latest read, not that of the rebuild.
u32 CSKeyDevice::ReadDevCacheItem(u32 nItem, void* pOut)
{
    ICache* pCache = SKGetCache(CACHE_KIND_DEV);
    if (pCache == nullptr)
        return TSR_INVALID_HANDLE;
    u32 nLen = m_ulSNLen, n = nItem;
    TSRV rv = pCache->GetInfoEx(m_szSN, &nLen, m_ulDevCacheOffset, pOut, &n);
    if (rv == TSR_OK)
        return rv;
    // The record may have moved (removed and added again by another process).
    if (DevCacheOffset() != CACHE_INVALID_OFFSET) {
        // Length and item go in by pointer, so both are set again before each attempt rather than
        // trusting what a failed call left in them. The read uses m_ulDevCacheOffset, which the
        // lookup above has just refreshed.
        nLen = m_ulSNLen;
        n = nItem;
        rv = pCache->GetInfoEx(m_szSN, &nLen, m_ulDevCacheOffset, pOut, &n);
        if (rv == TSR_OK)
            return rv;
    }
    // Missing or incomplete: rebuild it, then read again.
    if (m_pIDevice == nullptr || UpdateDeviceShareMem(0) != TSR_OK)
        return rv;
    nLen = m_ulSNLen;
    n = nItem;
    return pCache->GetInfoEx(m_szSN, &nLen, m_ulDevCacheOffset, pOut, &n);
}

// The master file must be the token's current directory, since AppInfo is named by its id alone.
// ReadListFromToken and CreateApplication select it themselves; DeleteApplication relies on
// _DeleteApplication having done so.
u32 CSKeyDevice::ReadTokenAppList(u8* pList)
{
    u16 wFid = SK_FID_APPINFO, wOff = 0;
    u32 nLen = SK_APPINFO_LEN, nMode = FILE_TRANSFER_PLAIN;
    std::memset(pList, 0, SK_APPINFO_LEN);
    TSRV rv = m_pIDevice->ReadFile(&wFid, &wOff, pList, &nLen, &nMode);
    // A short answer is an error, not a shorter list: callers walk all 16 x 44 = 704 bytes, and
    // CreateApplication writes the whole buffer back.
    if (rv == TSR_OK && nLen != SK_APPINFO_LEN)
        rv = TSR_DATA_LEN;
    return rv;
}

u32 CSKeyDevice::ReadCachedAppList(u8* pList)
{
    // The cache item covers only records 0 to 3, 4 x 44 = 176 bytes. The other 528 bytes are
    // zeroed so that a walk over 16 records never meets uninitialized memory; zeros there do not
    // prove that those slots are free on the token.
    std::memset(pList, 0, SK_APPINFO_LEN);
    return ReadDevCacheItem(DEV_CACHE_ITEM_APPS, pList);
}

bool CSKeyDevice::ReadWholeCachedAppList(u8* pList)
{
    if (ReadCachedAppList(pList) != TSR_OK)
        return false;
    DevCacheAppListState state;
    std::memset(&state, 0, sizeof(state));
    if (ReadDevCacheItem(DEV_CACHE_ITEM_APP_LIST, &state) != TSR_OK)
        return false;
    // The comparison catches a writer that updates the records but not their state. If another
    // module removes record 1 and writes only the records, abHead still holds the old record 1,
    // the two differ, and the caller goes to the token's list.
    return state.dwMark == DEV_CACHE_APP_LIST_MARK && state.dwTailApps == 0 &&
           std::memcmp(state.abHead, pList, DEV_CACHE_APPS_LEN) == 0;
}

u32 CSKeyDevice::WriteCachedAppList(const u8* pList)
{
    ICache* pCache = SKGetCache(CACHE_KIND_DEV);
    if (pCache == nullptr)
        return TSR_INVALID_HANDLE;
    DevCacheAppListState state;
    std::memset(&state, 0, sizeof(state));
    state.dwMark = DEV_CACHE_APP_LIST_MARK;
    // Only a count of the later records is cached, not the records themselves. With applications
    // in records 0, 1 and 5, dwTailApps becomes 1, which is enough to make ReadWholeCachedAppList
    // refuse the cached copy.
    const SKRecordTable table{pList, SK_MAX_APPS, SK_REC_NAMED44};
    for (u32 i = SK_APPINFO_CACHED_RECORDS; i < SK_MAX_APPS; ++i)
        state.dwTailApps += SKRecordUsed(table, i) ? 1u : 0u;
    std::memcpy(state.abHead, pList, DEV_CACHE_APPS_LEN);
    // Both under one lock, so no process sees the records without their state.
    if (pCache->Lock() != TSR_OK)
        return TSR_FAIL;
    u32 nItem = DEV_CACHE_ITEM_APPS, nLen = m_ulSNLen;
    TSRV rv = pCache->SetInfo(m_szSN, &nLen, pList, &nItem);
    if (rv == TSR_OK) {
        nItem = DEV_CACHE_ITEM_APP_LIST;
        nLen = m_ulSNLen;
        rv = pCache->SetInfo(m_szSN, &nLen, &state, &nItem);
    }
    pCache->Unlock();
    return rv;
}

int CSKeyDevice::FindAppRecord(const u8* pList, u32 nRecords, const char* szName)
{
    return SKFindRecord(SKRecordTable{pList, nRecords, SK_REC_NAMED44}, szName);
}

// The token's list, read with the master file current and recorded as current.
static u32 ReadListFromToken(CSKeyDevice* pDev, u8* pList, u32 (CSKeyDevice::*pfnRead)(u8*))
{
    // The reader arrives as a member pointer because ReadTokenAppList is private: this free
    // function cannot name it, while the methods that call it can.
    u16 wMF = SK_FID_MF;
    TSRV rv = pDev->GetIDevice()->SelectFile(&wMF);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "SelectFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_MF, rv);
        return rv;
    }
    // The select has moved the token to the master file, so the cached current directory must
    // follow before anything else is done; otherwise it would go on naming a directory that is no
    // longer current.
    rv = pDev->SetAppIDInShareMemory(SK_FID_MF);
    if (rv != TSR_OK)
        return rv;
    rv = (pDev->*pfnRead)(pList);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "ReadFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_APPINFO, rv);
    return rv;
}

// Searches in order of cost: the four cached records, then the cached statement that nothing lies
// beyond them, then the token's list, which also refreshes the cache. On success the index is the
// record number, so record 6 means DF 0x4F08, and pList holds that record for the caller.
u32 CSKeyDevice::LocateApp(const char* szName, u8* pList, int* pnIndex)
{
    *pnIndex = -1;
    // An unreadable cache ends the search here with its error; unlike EnumApplication, this path
    // does not fall back to the token.
    TSRV rv = ReadCachedAppList(pList);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetInfoEx FileAttributes Failed. usrv = 0x%08x", rv);
        return rv;
    }
    *pnIndex = FindAppRecord(pList, SK_APPINFO_CACHED_RECORDS, szName);
    // A hit is answered from the cache alone, with no command to confirm that the token still
    // holds the application.
    if (*pnIndex >= 0)
        return TSR_OK;
    if (ReadWholeCachedAppList(pList)) {
        TS_LOG(TS_LOG_ERR, "Find %s Application Failed.", szName);
        return TSR_INVALID_PARAM;
    }
    // Applications 5 to 16 are known only to the token's list.
    rv = ReadListFromToken(this, pList, &CSKeyDevice::ReadTokenAppList);
    if (rv != TSR_OK)
        return rv;
    (void)WriteCachedAppList(pList);
    *pnIndex = FindAppRecord(pList, SK_MAX_APPS, szName);
    if (*pnIndex < 0) {
        TS_LOG(TS_LOG_ERR, "Find %s Application Failed.", szName);
        return TSR_INVALID_PARAM;
    }
    return TSR_OK;
}

// Works from the token's own list: picks a free record, writes the list back, creates the DF,
// refreshes the cache, then adds the configuration file. A failure after the first select runs the
// rollback at the end, which undoes as much as the flags and nIndex say was reached. On success
// the caller receives the new object through ppApp.
u32 CSKeyDevice::CreateApplication(const char* szName, const char* szAdminPin, u32* pulAdminRetry,
                                   const char* szUserPin, u32* pulUserRetry, u32* pulCreateFileRights,
                                   CSKeyApplication** ppApp)
{
    static const char* const kFunc = "CSKeyDevice::CreateApplication";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (szName == nullptr || szAdminPin == nullptr || szUserPin == nullptr || pulAdminRetry == nullptr ||
        pulUserRetry == nullptr || pulCreateFileRights == nullptr || ppApp == nullptr || m_pIDevice == nullptr ||
        std::strlen(szName) > SK_APP_NAME_MAX)
        return TSR_INVALID_PARAM;
    *ppApp = nullptr;

    u32 ulReadRights = TOKEN_ACCESS_EVERYONE, ulWriteRights = 0;
    // Rights are converted before any command is sent, so an unacceptable value leaves the token
    // untouched.
    TSRV rv = ConvertOperationRights(*pulCreateFileRights, &ulWriteRights);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ConvertOperationRights Failed. dwCreateFileRights(Write) = 0x%08x", *pulCreateFileRights);
        return rv;
    }

    u8 abList[SK_APPINFO_LEN];
    // The whole format record is read for its application size; the rest (the master-file
    // key material among it) is wiped with it.
    FormatInfoBytes fi;
    CScopedWipe wipeFi(&fi, sizeof(fi));
    std::memset(&fi, 0, sizeof(fi));
    // These record progress for the rollback: bWritten means the record must be wiped from
    // AppInfo, bCached that the cache already lists the new application, and nIndex >= 0 that wDF
    // names a DF of this call.
    bool bWritten = false, bCached = false;
    int nIndex = -1;
    u16 wDF = 0;
    do {
        u16 wMF = SK_FID_MF;
        rv = m_pIDevice->SelectFile(&wMF);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "SelectFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_MF, rv);
            break;
        }
        rv = ReadTokenAppList(abList);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "ReadFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_APPINFO, rv);
            break;
        }
        ICache* pFiCache = SKGetCache(CACHE_KIND_FORMATINFO);
        u32 nLen = m_ulSNLen;
        rv = pFiCache != nullptr ? pFiCache->GetInfo(m_szSN, &nLen, fi.ab) : TSR_INVALID_HANDLE;
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "Get format information failed. usrv=0x%08x", rv);
            break;
        }
        for (u32 i = 0; i < SK_MAX_APPS && rv == TSR_OK; ++i) {
            const AppInfoRecord* pRec = reinterpret_cast<const AppInfoRecord*>(abList + i * SK_APPINFO_RECORD_LEN);
            // All 16 records are compared before a slot is chosen. On a duplicate nIndex is
            // therefore still -1, the rollback passes DF 0, and the existing application is not
            // deleted.
            if (SKFieldEqualsName(pRec->szName, SK_APP_NAME_FIELD, szName)) {
                TS_LOG(TS_LOG_ERR, "File exist already.");
                rv = TSR_FILE_EXISTS;
            }
        }
        if (rv != TSR_OK)
            break;
        // The lowest empty record wins, so slots of deleted applications are used again. With
        // records 0 and 2 taken, nIndex is 1, the DF is 0x4F03 and the record starts at byte 44.
        for (u32 i = 0; i < SK_MAX_APPS && nIndex < 0; ++i) {
            if (SKIsEmptyRecord(abList + i * SK_APPINFO_RECORD_LEN, SK_APPINFO_RECORD_LEN))
                nIndex = static_cast<int>(i);
        }
        if (nIndex < 0) {
            TS_LOG(TS_LOG_ERR, "Application is Full");
            rv = TSR_BUFFER_TOO_SMALL;
            break;
        }
        wDF = static_cast<u16>(SK_FID_APP_BASE + nIndex);
        AppInfoRecord* pRec = reinterpret_cast<AppInfoRecord*>(abList + nIndex * SK_APPINFO_RECORD_LEN);
        const size_t nName = std::strlen(szName);
        // The length check at the top bounds this copy, which includes the terminating NUL.
        std::memcpy(pRec->szName, szName, nName + 1);
        u32 ulDFSize = SKReadLE32(fi.ab + SK_FI_APPSIZE);
        SKWriteLE32(pRec->abDFSize, ulDFSize);
        SKWriteLE32(pRec->abFF, 0xFFu);
        SKWriteLE32(pRec->abCreateFileRights, *pulCreateFileRights);

        u16 wFid = SK_FID_APPINFO, wOff = 0;
        u32 nWrite = SK_APPINFO_LEN, nMode = FILE_TRANSFER_PLAIN;
        rv = m_pIDevice->WriteFile(&wFid, &wOff, abList, &nWrite, &nMode);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "WriteFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_APPINFO, rv);
            break;
        }
        bWritten = true;
        u32 ulRead = ulReadRights, ulWrite = ulWriteRights;
        // Sizes and rights go in by pointer, so copies are passed; the rights are loaded again
        // from ulReadRights and ulWriteRights before CreateFile.
        rv = m_pIDevice->CreateApp(&wDF, &ulDFSize, &ulRead, &ulWrite, szAdminPin, *pulAdminRetry, szUserPin,
                                   *pulUserRetry);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CreateApp Failed. FileID = 0x%08x usrv = 0x%08x", wDF, rv);
            break;
        }
        rv = WriteCachedAppList(abList);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "SetInfo FileAttributes failed. ulResult=0x%08x", rv);
            break;
        }
        bCached = true;
        u32 ulKind = 1, ulSize = SK_CONFIGFILE_LEN;
        u16 wCfg = SK_FID_CONFIGFILE;
        ulRead = ulReadRights;
        ulWrite = ulWriteRights;
        rv = m_pIDevice->CreateFile(&ulKind, &wCfg, &ulSize, &ulRead, &ulWrite);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CreateFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_CONFIGFILE, rv);
            break;
        }
        u8 abFF[SK_CONFIGFILE_LEN];
        std::memset(abFF, 0xFF, sizeof(abFF));
        wCfg = SK_FID_CONFIGFILE;
        wOff = 0;
        nWrite = SK_CONFIGFILE_LEN;
        nMode = FILE_TRANSFER_PLAIN;
        rv = m_pIDevice->WriteFile(&wCfg, &wOff, abFF, &nWrite, &nMode);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "WriteFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_CONFIGFILE, rv);
            break;
        }
    } while (false);

    if (rv != TSR_OK) {
        (void)_DeleteApplication(bWritten ? 1u : 0u, nIndex >= 0 ? wDF : 0);
        // The cache was written before the configuration file failed, so it still lists the
        // application just removed. The list is read back from the token instead of being patched
        // in memory. The outcome is ignored, and the caller sees the error that started the
        // rollback.
        if (bCached && ReadTokenAppList(abList) == TSR_OK)
            (void)WriteCachedAppList(abList);
        TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
        return rv;
    }
    const u32 bNotify = IsNotifyApplication(szName, static_cast<u16>(nIndex)) ? 1u : 0u;
    *ppApp = new CSKeyApplication(this, szName, wDF, *pulCreateFileRights, bNotify);
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

u32 CSKeyDevice::OpenApplication(const char* szName, CSKeyApplication** ppApp)
{
    static const char* const kFunc = "CSKeyDevice::OpenApplication";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (ppApp == nullptr || szName == nullptr)
        return TSR_INVALID_PARAM;
    *ppApp = nullptr;
    // The serial is the key of every cache lookup below; with an empty one no record of this token
    // could be found.
    if (m_ulSNLen == 0) {
        TS_LOG(TS_LOG_ERR, "SerialNumber is wrong!");
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    }
    u8 abList[SK_APPINFO_LEN];
    int nIndex = -1;
    TSRV rv = LocateApp(szName, abList, &nIndex);
    if (rv != TSR_OK)
        return rv;
    const AppInfoRecord* pRec = reinterpret_cast<const AppInfoRecord*>(abList + nIndex * SK_APPINFO_RECORD_LEN);
    const u16 wDF = static_cast<u16>(SK_FID_APP_BASE + nIndex);
    const u32 bNotify = IsNotifyApplication(szName, static_cast<u16>(nIndex)) ? 1u : 0u;
    CSKeyApplication* pApp = new CSKeyApplication(this, szName, wDF, SKReadLE32(pRec->abCreateFileRights), bNotify);
    // The object is handed out only once its directory could be made current. On failure the
    // reference is released here and *ppApp stays null.
    rv = pApp->SwitchToCurrent(1);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "SwitchToCurrent App[0x%08x] failed. ulResult=0x%08x", wDF, rv);
        pApp->Release();
        return rv;
    }
    *ppApp = pApp;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

u32 CSKeyDevice::EnumApplication(char* pBuf, u32* pulSize)
{
    static const char* const kFunc = "CSKeyDevice::EnumApplication";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (pulSize == nullptr)
        return TSR_INVALID_PARAM;
    if (m_ulSNLen == 0) {
        TS_LOG(TS_LOG_ERR, "SerialNumber is wrong!");
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    }
    u8 abList[SK_APPINFO_LEN];
    TSRV rv = TSR_OK;
    // Any doubt about the cached copy, a read error included, leads to the token's list. Writing
    // it back is best effort, since the names are returned from abList either way.
    if (!ReadWholeCachedAppList(abList)) {
        rv = ReadListFromToken(this, abList, &CSKeyDevice::ReadTokenAppList);
        if (rv != TSR_OK)
            return rv;
        (void)WriteCachedAppList(abList);
    }
    const SKRecordTable table{abList, SK_MAX_APPS, SK_REC_NAMED44};
    if (pBuf != nullptr) {
        for (u32 i = 0; i < SK_MAX_APPS; ++i) {
            if (SKRecordUsed(table, i))
                TS_LOG(TS_LOG_DBG, "     EnumApp:[%s]", SKRecordName(table, i).c_str());
        }
    }
    rv = SKCopyList(SKNameList(table), pBuf, pulSize);
    if (rv != TSR_OK)
        return rv;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

u32 CSKeyDevice::DeleteApplication(const char* szName)
{
    static const char* const kFunc = "CSKeyDevice::DeleteApplication";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (szName == nullptr)
        return TSR_INVALID_PARAM;
    if (m_ulSNLen == 0) {
        TS_LOG(TS_LOG_ERR, "SerialNumber is wrong!");
        return TSR_KEY_OPERATION_NOT_INITIALIZED;
    }
    u8 abList[SK_APPINFO_LEN];
    int nIndex = -1;
    TSRV rv = LocateApp(szName, abList, &nIndex);
    if (rv != TSR_OK)
        return rv;
    const u16 wDF = static_cast<u16>(SK_FID_APP_BASE + nIndex);
    // After this call the master file is current and the record is wiped, which the read of the
    // list below depends on. If it fails, open objects are left alone and the cache is not
    // rewritten.
    rv = _DeleteApplication(1, wDF);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "DeleteApplication Failed. FileID = 0x%08x usrv = 0x%08x", wDF, rv);
        return rv;
    }
    // The directory id is free for the next application: no open object of this one may
    // reach it.
    CKeyObjectManager::GetInstance()->EndObjectsOf(this, wDF, SK_ENDED_ALL_RECORDS, true);
    rv = ReadTokenAppList(abList);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ReadFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_APPINFO, rv);
        return rv;
    }
    rv = WriteCachedAppList(abList);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "SetInfo FileAttributes failed. ulResult=0x%08x", rv);
        return rv;
    }
    // Raised last, when the cache already shows the list without the application, so that whoever
    // reacts to the event does not find the old one.
    if (IsNotifyApplication(szName, static_cast<u16>(nIndex)))
        SKSetObjectChangeEvent(m_szSN);
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Serves both deletion and the rollback in CreateApplication. DF 0 does no more than return to the
// master file; bWipe 0 removes the directory but leaves AppInfo alone, for a record that was not
// successfully written.
u32 CSKeyDevice::_DeleteApplication(u32 bWipe, u16 wDFID)
{
    u16 wMF = SK_FID_MF;
    TSRV rv = m_pIDevice->SelectFile(&wMF);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "SelectFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_MF, rv);
        return rv;
    }
    rv = SetAppIDInShareMemory(SK_FID_MF);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "SetAppIDInShareMemory Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_MF, rv);
        return rv;
    }
    if (wDFID != 0) {
        u16 wDF = wDFID;
        rv = m_pIDevice->DeleteApp(&wDF);
        // 0x6A82 is the ISO 7816-4 status for a file that is not found. It counts as done, so a
        // creation that failed before its DF existed can still have its record wiped.
        if (rv != TSR_OK && rv != CARD_SW(0x6A82)) {
            TS_LOG(TS_LOG_ERR, "DeleteFile Failed. dwAppID = 0x%08x usrv = 0x%08x", wDFID, rv);
            return rv;
        }
        rv = TSR_OK;
    }
    // The record goes after the directory: if the deletion fails, the list still names the
    // application and it can be deleted again. The range check admits 0x4F02 to 0x4F11, which
    // keeps the offset inside the 704 bytes.
    if (bWipe != 0 && wDFID >= SK_FID_APP_BASE && wDFID < SK_FID_APP_BASE + SK_MAX_APPS) {
        u8 abFF[SK_APPINFO_RECORD_LEN];
        std::memset(abFF, 0xFF, sizeof(abFF));
        u16 wFid = SK_FID_APPINFO;
        // For DF 0x4F05 this gives 3 x 44 = 132, so only that record is overwritten and its
        // neighbours keep their contents.
        u16 wOff = static_cast<u16>((wDFID - SK_FID_APP_BASE) * SK_APPINFO_RECORD_LEN);
        u32 nLen = SK_APPINFO_RECORD_LEN, nMode = FILE_TRANSFER_PLAIN;
        rv = m_pIDevice->WriteFile(&wFid, &wOff, abFF, &nLen, &nMode);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "WriteFile Failed. FileID = 0x%08x usrv = 0x%08x", SK_FID_APPINFO, rv);
    }
    return rv;
}
