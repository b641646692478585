// The container directory of an application: FID_CONTAINERINFO, six records of 265
// bytes, read whole and written one record at a time.
#include <cctype>
#include <cstring>
#include <string>

#include "common/log/Logger.h"
#include "gm/SKObjects/SKRecords.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "platform/PlatMessage.h"

namespace {

// Upper-cases both sides and looks only at the last nSuffix characters, so "Cert0", "CERT0" and
// "cert0" all match one suffix. A string shorter than the suffix is refused first, since the index
// below would otherwise wrap.
bool EndsWithNoCase(const std::string& s, const char* szSuffix, size_t nSuffix)
{
    if (s.size() < nSuffix)
        return false;
    for (size_t i = 0; i < nSuffix; ++i) {
        // The casts matter: std::toupper is undefined for negative values, which a plain char
        // above 0x7F can give.
        if (std::toupper(static_cast<unsigned char>(s[s.size() - nSuffix + i])) !=
            std::toupper(static_cast<unsigned char>(szSuffix[i])))
            return false;
    }
    return true;
}

}  // namespace

// Fetches exactly ulLen bytes from offset 0 of a file. A successful read of any other length
// becomes TSR_DATA_LEN, so callers can walk a full record array without checking a length. The
// application is not selected here, so it must already be the current one, as SwitchToCurrent
// arranges.
u32 CSKeyApplication::ReadAppFile(u16 wFid, u8* pOut, u32 ulLen)
{
    IDevice* pIDev = m_pSKeyDevice != nullptr ? m_pSKeyDevice->GetIDevice() : nullptr;
    if (pIDev == nullptr)
        return TSR_INVALID_HANDLE;
    u16 wF = wFid, wOff = 0;
    u32 nLen = ulLen, nMode = FILE_TRANSFER_PLAIN;
    // Cleared first, so a short or failed read does not leave uninitialised stack bytes in the
    // caller's records.
    std::memset(pOut, 0, ulLen);
    TSRV rv = pIDev->ReadFile(&wF, &wOff, pOut, &nLen, &nMode);
    if (rv == TSR_OK && nLen != ulLen)
        rv = TSR_DATA_LEN;
    return rv;
}

// Writes one piece at a byte offset that callers compute as index times record length: container
// record 5 starts at 5 * 265 = 1325, file record 15 at 15 * 44 = 660. Access rights are the
// caller's business; none are checked at this level.
u32 CSKeyApplication::WriteAppFile(u16 wFid, u32 ulOffset, const u8* pData, u32 ulLen)
{
    IDevice* pIDev = m_pSKeyDevice != nullptr ? m_pSKeyDevice->GetIDevice() : nullptr;
    if (pIDev == nullptr)
        return TSR_INVALID_HANDLE;
    // The device takes a 16-bit offset. Without this check the cast below would cut 0x10000 down
    // to 0 and the write would land on the first record.
    if (ulOffset > 0xFFFFu)
        return TSR_INVALID_PARAM;
    u16 wF = wFid, wOff = static_cast<u16>(ulOffset);
    u32 nLen = ulLen, nMode = FILE_TRANSFER_PLAIN;
    return pIDev->WriteFile(&wF, &wOff, pData, &nLen, &nMode);
}

// Turns a container name into its record index, 0 to 5. The directory is read again on each call,
// so the answer follows the token and not a copy kept in the object. On any failure after the
// argument check *pbIndex holds SK_CONTAINER_NO_INDEX.
u32 CSKeyApplication::FindContainer(const char* szName, u8* pbIndex)
{
    static const char* const kFunc = "CSKeyApplication::FindContainer";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (pbIndex == nullptr || szName == nullptr)
        return TSR_INVALID_PARAM;
    *pbIndex = SK_CONTAINER_NO_INDEX;
    if (m_pSKeyDevice == nullptr) {
        TS_LOG(TS_LOG_ERR, "Handle invalid!");
        return TSR_INVALID_HANDLE;
    }
    ContainerInfoRecord recs[SK_MAX_CONTAINERS];
    TSRV rv = ReadAppFile(SK_FID_CONTAINERINFO, reinterpret_cast<u8*>(recs), SK_CONTAINERINFO_LEN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_DBG, "ReadFile FID_CONTAINERINFO failed! usrv = 0x%08x, Container : %s", rv, szName);
        return rv;
    }
    const int i =
        SKFindRecord(SKRecordTable{reinterpret_cast<const u8*>(recs), SK_MAX_CONTAINERS, SK_REC_CONTAINER}, szName);
    if (i >= 0) {
        *pbIndex = static_cast<u8>(i);
        return TSR_OK;
    }
    TS_LOG(TS_LOG_DBG, "The container %s is not exist!", szName);
    return TSR_CONTAINER_NOT_FOUND;
}

// Gives the lowest record whose status byte is 0: with records 0 and 1 in use and 2 free, the
// answer is 2. Nothing is reserved, so a second call before that record is written returns the
// same index.
u32 CSKeyApplication::GetUnusedContainer(u8* pbIndex)
{
    static const char* const kFunc = "CSKeyApplication::GetUnusedContainer";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (pbIndex == nullptr)
        return TSR_INVALID_PARAM;
    *pbIndex = SK_CONTAINER_NO_INDEX;
    if (m_pSKeyDevice == nullptr) {
        TS_LOG(TS_LOG_ERR, "Handle invalid!");
        return TSR_INVALID_HANDLE;
    }
    ContainerInfoRecord recs[SK_MAX_CONTAINERS];
    TSRV rv = ReadAppFile(SK_FID_CONTAINERINFO, reinterpret_cast<u8*>(recs), SK_CONTAINERINFO_LEN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ReadFile FID_CONTAINERINFO failed! usrv = 0x%08x", rv);
        return rv;
    }
    for (u8 i = 0; i < SK_MAX_CONTAINERS; ++i) {
        if (recs[i].byStatus == 0) {
            *pbIndex = i;
            return TSR_OK;
        }
    }
    TS_LOG(TS_LOG_ERR, "The container number is full!");
    return TSR_CONTAINER_FULL;
}

// The caller supplies the container object; this method only fills it through Create and allocates
// nothing. The name is looked up before a free record is sought, so a duplicate is reported as
// TSR_CONTAINER_EXISTS even when the directory is full.
u32 CSKeyApplication::CreateContainer(const char* szName, CSKeyContainer** ppContainer)
{
    static const char* const kFunc = "CSKeyApplication::CreateContainer";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (szName == nullptr || ppContainer == nullptr || *ppContainer == nullptr)
        return TSR_INVALID_PARAM;
    // Only a user login will do; an administrator session is refused just like no session. The
    // test uses the state VerifyPIN recorded and does not ask the token.
    if (m_nLoginType != static_cast<i32>(SK_PIN_USER)) {
        TS_LOG(TS_LOG_ERR, "The user is not login!");
        return TSR_SAR_USER_NOT_LOGGED_IN;
    }
    u8 bIndex = SK_CONTAINER_NO_INDEX;
    if (FindContainer(szName, &bIndex) == TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Container %s is already exist!", szName);
        return TSR_CONTAINER_EXISTS;
    }
    TSRV rv = GetUnusedContainer(&bIndex);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "GetUnusedContainer Failed! usrv = 0x%08x", rv);
        return rv;
    }
    rv = (*ppContainer)->Create(szName, &bIndex);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Create Container Failed! usrv = 0x%08x, Container : %s", rv, szName);
        return rv;
    }
    NotifyTokenChange(this);
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Unlike CreateContainer this needs no login. The index found by name is handed to Open together
// with the name, on an object the caller already made.
u32 CSKeyApplication::OpenContainer(const char* szName, CSKeyContainer** ppContainer)
{
    static const char* const kFunc = "CSKeyApplication::OpenContainer";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (szName == nullptr || ppContainer == nullptr || *ppContainer == nullptr)
        return TSR_INVALID_PARAM;
    u8 bIndex = SK_CONTAINER_NO_INDEX;
    TSRV rv = FindContainer(szName, &bIndex);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "FindContainer %s failed! usrv = 0x%08x", szName, rv);
        return rv;
    }
    rv = (*ppContainer)->Open(szName, &bIndex);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Open Container Failed! usrv = 0x%08x, Container : %s", rv, szName);
        return rv;
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

u32 CSKeyApplication::EnumContainer(char* pBuf, u32* pulSize)
{
    static const char* const kFunc = "CSKeyApplication::EnumContainer";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (m_pSKeyDevice == nullptr) {
        TS_LOG(TS_LOG_ERR, "Handle invalid!");
        return TSR_INVALID_HANDLE;
    }
    if (pulSize == nullptr)
        return TSR_INVALID_PARAM;
    ContainerInfoRecord recs[SK_MAX_CONTAINERS];
    TSRV rv = ReadAppFile(SK_FID_CONTAINERINFO, reinterpret_cast<u8*>(recs), SK_CONTAINERINFO_LEN);
    if (rv != TSR_OK) {
        *pulSize = 0;
        return rv;
    }
    const std::string strList =
        SKNameList(SKRecordTable{reinterpret_cast<const u8*>(recs), SK_MAX_CONTAINERS, SK_REC_CONTAINER});
    // Kept because SKCopyList receives pulSize and may change it; the log below should show the
    // size the caller passed in.
    const u32 ulIn = *pulSize;
    rv = SKCopyList(strList, pBuf, pulSize);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "EnumContainer failed. Buffer is too small. actual:%d. expected:%d", ulIn,
               static_cast<u32>(strList.size()));
        return rv;
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Removes the dependants first and the container last: root certificate, the two user
// certificates, the directory record, open objects, then the container on the token. Each step
// returns on a real error and nothing is rolled back. As long as the record has not been cleared,
// the name can still be found and the delete repeated.
u32 CSKeyApplication::DeleteContainer(const char* szName)
{
    static const char* const kFunc = "CSKeyApplication::DeleteContainer";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (szName == nullptr)
        return TSR_INVALID_PARAM;
    IDevice* pIDev = m_pSKeyDevice != nullptr ? m_pSKeyDevice->GetIDevice() : nullptr;
    if (pIDev == nullptr) {
        TS_LOG(TS_LOG_ERR, "Handle invalid!");
        return TSR_INVALID_HANDLE;
    }
    ContainerInfoRecord recs[SK_MAX_CONTAINERS];
    TSRV rv = ReadAppFile(SK_FID_CONTAINERINFO, reinterpret_cast<u8*>(recs), SK_CONTAINERINFO_LEN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ReadFile FID_CONTAINERINFO failed! usrv = 0x%08x, Container : %s", rv, szName);
        return rv;
    }
    const int nIndex =
        SKFindRecord(SKRecordTable{reinterpret_cast<const u8*>(recs), SK_MAX_CONTAINERS, SK_REC_CONTAINER}, szName);
    if (nIndex < 0) {
        TS_LOG(TS_LOG_ERR, "The Container %s is not exist!", szName);
        return TSR_CONTAINER_NOT_FOUND;
    }
    const u8 bIndex = static_cast<u8>(nIndex);
    // The certificate flags of this copy decide at the very end whether a certificate change is
    // announced.
    const ContainerInfoRecord rec = recs[bIndex];

    // The user-file record of the container's root certificate: its name is the
    // container name and "Cert0" in any case, which is a root-certificate name only for
    // container names of 16 characters or more; a shorter one names an ordinary user file
    // that is not the container's to delete.
    const std::string strContainer(szName);
    // With a suffix of 5 and a minimum of 21, a 16-character container name gives 21 and enters
    // the search, while a 15-character one gives 20 and skips it.
    if (strContainer.size() + SK_ROOTCERT_SUFFIX_LEN >= SK_ROOTCERT_MIN_NAME) {
        FILEATTRIBUTE_REC files[SK_MAX_FILES];
        rv = ReadAppFile(SK_FID_CONFIGFILE, reinterpret_cast<u8*>(files), SK_CONFIGFILE_LEN);
        // A failed read skips the loop through the rv test and is reported after it. Results of
        // the deletes go into rvDel, so rv keeps the outcome of the read.
        for (u32 i = 0; rv == TSR_OK && i < SK_MAX_FILES; ++i) {
            if (SKIsEmptyRecord(&files[i], SK_FILE_RECORD_LEN))
                continue;
            const std::string strFile(files[i].szFileName, SKFieldLen(files[i].szFileName, SK_FILE_NAME_FIELD - 1));
            // The container part must match exactly, including case; only the suffix is compared
            // without case. Comparing the total length first keeps a longer name with the same
            // beginning from matching.
            if (strFile.size() != strContainer.size() + SK_ROOTCERT_SUFFIX_LEN ||
                strFile.compare(0, strContainer.size(), strContainer) != 0 ||
                !EndsWithNoCase(strFile, SK_ROOTCERT_SUFFIX, SK_ROOTCERT_SUFFIX_LEN))
                continue;
            // DeleteFile may look the container up by name, so this has to run while the container
            // record still exists. It also checks the application's file creation rights, and a
            // refusal there stops the whole container delete.
            const TSRV rvDel = DeleteFile(strFile.c_str());
            if (rvDel != TSR_OK && rvDel != TSR_FILE_NOT_FOUND) {
                TS_LOG(TS_LOG_ERR, "Delete RootCert failed! usrv = 0x%08x, Container : %s, RootCertName : %s", rvDel,
                       szName, strFile.c_str());
                return rvDel;
            }
        }
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "ReadFile CONFIGFILE failed! usrv = 0x%08x", rv);
            return rv;
        }
    }
    // The root-certificate file of the index goes in any case.
    rv = pIDev->DeleteFileByFID(static_cast<u16>(SK_FID_ROOTCERT_BASE + bIndex));
    // 0x6A82 is the ISO 7816 status for a file that was not found. It is normal here: the
    // container may have had no root certificate, or DeleteFile has just removed it.
    if (rv != TSR_OK && rv != CARD_SW(0x6A82)) {
        TS_LOG(TS_LOG_ERR, "Delete RootCert failed! usrv = 0x%08x, Container : %s, RootCertName : %s", rv, szName, "");
        return rv;
    }
    // Each container index moves both certificate ids by two: index 0 gives the bases themselves,
    // index 3 gives base + 6. The texts serve as log formats, so each must take the status first
    // and the container name second.
    const struct {
        u16 wFid;
        const char* szLog;
    } certs[2] = {
        {static_cast<u16>(SK_FID_CERT_EXCH + 2 * bIndex),
         "Delete Encrypt UserCert failed! usrv = 0x%08x, Container : %s"},
        {static_cast<u16>(SK_FID_CERT_SIGN + 2 * bIndex), "Delete Sign UserCert failed! usrv = 0x%08x, Container : %s"},
    };
    for (const auto& c : certs) {
        rv = pIDev->DeleteFileByFID(c.wFid);
        if (rv == CARD_SW(0x6A82)) {
            TS_LOG(TS_LOG_DBG, "The UserCert is not exist!");
        } else if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, c.szLog, rv, szName);
            return rv;
        }
    }
    // A zeroed record has status 0, which is what GetUnusedContainer takes as free.
    u8 abZero[SK_CONTAINER_RECORD_LEN];
    std::memset(abZero, 0, sizeof(abZero));
    rv = WriteAppFile(SK_FID_CONTAINERINFO, bIndex * SK_CONTAINER_RECORD_LEN, abZero, SK_CONTAINER_RECORD_LEN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "WriteFile FID_CONTAINERINFO failed! usrv = 0x%08x, Container : %s", rv, szName);
        return rv;
    }
    // The record is free for the next container: no open object of this one may reach it.
    CKeyObjectManager::GetInstance()->EndObjectsOf(m_pSKeyDevice, m_wAppID, bIndex, false);
    // By now the record is cleared and the open objects are ended, so an error from the token here
    // is returned without bringing either back.
    rv = pIDev->DeleteContainer(bIndex);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "DeleteContainer bContainerIndex:%d failed! usrv = 0x%08x, Container : %s", bIndex, rv,
               szName);
        return rv;
    }
    NotifyTokenChange(this);
    // One message covers all three certificate kinds, and it is posted only if at least one flag
    // was set before the delete.
    if (rec.byRootCert == 1 || rec.byExchCert == 1 || rec.bySignCert == 1) {
        plat::PostRegisteredMessageToAll(SK_CERT_CHANGE_MESSAGE, 1, 0);
        if (!plat::MessagePostsToWindows())
            TS_LOG(TS_LOG_DBG, "Certificate change of container %s signalled (%s)", szName, SK_CERT_CHANGE_MESSAGE);
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}
