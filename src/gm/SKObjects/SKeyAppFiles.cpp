// The user files of an application: CONFIGFILE holds 16 records of 44 bytes, record i
// describes EF 0x5E01 + i. A name of 21 characters or more ending in "CERT0" (any case)
// denotes the root-certificate file 0xEF41 + i of the container named by the rest.
#include <cctype>
#include <cstring>
#include <string>

#include "common/log/Logger.h"
#include "gm/SKObjects/KeyBlobConvert.h"
#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKRecords.h"
#include "gm/SKObjects/SKeyDevice.h"

// Decides which of the two file kinds a name stands for, and the create, delete, read and write
// paths all depend on it. With the device option off, every name is an ordinary file, whatever its
// ending. szName must not be null.
bool CSKeyApplication::IsRootCertName(const char* szName) const
{
    if (m_pSKeyDevice == nullptr || m_pSKeyDevice->GetDevOption()[SK_DEV_OPTION_ROOTCERT] == 0)
        return false;
    const size_t n = std::strlen(szName);
    // With a minimum of 21, a 20-character name ending in CERT0 stays an ordinary file. The check
    // also keeps the index in the loop from going below zero.
    if (n < SK_ROOTCERT_MIN_NAME)
        return false;
    for (size_t i = 0; i < SK_ROOTCERT_SUFFIX_LEN; ++i) {
        // Only the name is upper-cased, so SK_ROOTCERT_SUFFIX itself must be in capitals for
        // anything to match.
        if (std::toupper(static_cast<unsigned char>(szName[n - SK_ROOTCERT_SUFFIX_LEN + i])) != SK_ROOTCERT_SUFFIX[i])
            return false;
    }
    return true;
}

// Cuts the suffix off and looks up the rest: a 21-character name yields a 16-character container
// name. Call it only after IsRootCertName accepted the name; on a name shorter than the suffix the
// length would wrap.
u32 CSKeyApplication::FindRootCertContainer(const char* szName, u8* pbIndex)
{
    const std::string strContainer(szName, std::strlen(szName) - SK_ROOTCERT_SUFFIX_LEN);
    return FindContainer(strContainer.c_str(), pbIndex);
}

// Looks a name up in CONFIGFILE and gives its record index, from which the file id is derived.
// pAttr may be null when only the index is wanted. On failure neither output is written, so
// callers must test the result before using them.
u32 CSKeyApplication::FindFile(const char* szName, u16* pwIndex, FILEATTRIBUTE_REC* pAttr)
{
    if (szName == nullptr || pwIndex == nullptr)
        return TSR_INVALID_PARAM;
    FILEATTRIBUTE_REC recs[SK_MAX_FILES];
    TSRV rv = ReadAppFile(SK_FID_CONFIGFILE, reinterpret_cast<u8*>(recs), SK_CONFIGFILE_LEN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ReadFile CONFIGFILE failed! usrv = 0x%08x", rv);
        return rv;
    }
    const int i = SKFindRecord(SKRecordTable{reinterpret_cast<const u8*>(recs), SK_MAX_FILES, SK_REC_NAMED44}, szName);
    if (i >= 0) {
        if (pAttr != nullptr)
            *pAttr = recs[i];
        *pwIndex = static_cast<u16>(i);
        return TSR_OK;
    }
    TS_LOG(TS_LOG_DBG, "The file %s is not exist!", szName);
    return TSR_FILE_NOT_FOUND;
}

// Gives the lowest empty record. Like GetUnusedContainer it reserves nothing; CreateFile claims
// the slot by writing its record. A full table leaves *pwIndex untouched.
u32 CSKeyApplication::FindEmptyFileFromConfigFile(u16* pwIndex)
{
    if (pwIndex == nullptr)
        return TSR_INVALID_PARAM;
    FILEATTRIBUTE_REC recs[SK_MAX_FILES];
    TSRV rv = ReadAppFile(SK_FID_CONFIGFILE, reinterpret_cast<u8*>(recs), SK_CONFIGFILE_LEN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ReadFile FID_CONTAINERINFO failed! usrv = 0x%08x", rv);
        return rv;
    }
    for (u16 i = 0; i < SK_MAX_FILES; ++i) {
        if (SKIsEmptyRecord(&recs[i], SK_FILE_RECORD_LEN)) {
            *pwIndex = i;
            return TSR_OK;
        }
    }
    return TSR_FILE_FULL;
}

// Writes the CONFIGFILE record first and creates the file on the token second, taking the record
// back if the second step fails. An existing ordinary file is an error, whereas an existing root
// certificate is replaced in its old slot.
u32 CSKeyApplication::CreateFile(const char* szName, u32 ulFileSize, u32 ulReadRights, u32 ulWriteRights)
{
    static const char* const kFunc = "CSKeyApplication::CreateFileA";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    // The length must stay below the field size, so the zero-filled name field always keeps at
    // least one terminating zero.
    if (szName == nullptr || std::strlen(szName) >= SK_FILE_NAME_FIELD)
        return TSR_INVALID_PARAM;
    // Both conversions write to this variable and nobody reads it. The calls serve only to reject
    // unknown rights values; the record stores the values as the caller gave them.
    u32 ulAccess = 0;
    TSRV rv = ConvertOperationRights(ulReadRights, &ulAccess);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Get ReadRights error! Application : %s", m_strAppName.c_str());
        return rv;
    }
    rv = ConvertOperationRights(ulWriteRights, &ulAccess);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "Get WriteRights error! Application : %s", m_strAppName.c_str());
        return rv;
    }
    // These are the application's own creation rights, fixed in the constructor. The read and
    // write rights passed in matter only later, to ReadFile and WriteFile.
    rv = CheckOperationRights(m_dwCreateFileRights);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CheckOperationRights failed. ulResult = 0x%08x.", rv);
        return rv;
    }
    IDevice* pIDev = m_pSKeyDevice->GetIDevice();
    FILEATTRIBUTE_REC rec;
    std::memset(&rec, 0, sizeof(rec));
    std::memcpy(rec.szFileName, szName, std::strlen(szName));
    SKWriteLE32(rec.abFileSize, ulFileSize);
    SKWriteLE32(rec.abReadRights, ulReadRights);
    SKWriteLE32(rec.abWriteRights, ulWriteRights);

    u16 wIndex = 0;
    rv = FindFile(szName, &wIndex, nullptr);
    // Not found is a normal answer here. Any other error means the table could not be read, so it
    // cannot be known whether the name is taken.
    if (rv != TSR_OK && rv != TSR_FILE_NOT_FOUND) {
        TS_LOG(TS_LOG_ERR, "FindFile Error! usrv = 0x%08x", rv);
        return rv;
    }
    // Saved because rv is reused below. If it is true, wIndex already holds the slot of the
    // existing record.
    const bool bExists = rv == TSR_OK;
    u8 abFF[SK_FILE_RECORD_LEN];
    std::memset(abFF, 0xFF, sizeof(abFF));
    if (IsRootCertName(szName)) {
        u8 bContainer = SK_CONTAINER_NO_INDEX;
        rv = FindRootCertContainer(szName, &bContainer);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "The RootCertContainer is not exist! usrv = 0x%08x", rv);
            // A root certificate cannot exist without its container, and a missing one is reported
            // as a rights error, the same answer UserFileFid gives.
            return TSR_FILE_RIGHTS;
        }
        // The id follows the container's index, not the slot in CONFIGFILE: a certificate recorded
        // in slot 7 for container 2 lives in 0xEF41 + 2 = 0xEF43.
        const u16 wCert = static_cast<u16>(SK_FID_ROOTCERT_BASE + bContainer);
        if (bExists) {
            // The stale file may already be gone.
            rv = pIDev->DeleteFileByFID(wCert);
            if (rv != TSR_OK && rv != CARD_SW(0x6A82)) {
                TS_LOG(TS_LOG_ERR, "DelteCert failed! usrv = 0x%08x", rv);
                return rv;
            }
        } else {
            // Only a new name needs a free slot. When replacing, wIndex keeps the old one, so the
            // table does not end up with two records of the same name.
            rv = FindEmptyFileFromConfigFile(&wIndex);
            if (rv != TSR_OK) {
                TS_LOG(TS_LOG_ERR, "FindEmptyFileFromConfigFile failed! usrv = 0x%08x", rv);
                return rv;
            }
        }
        rv = WriteAppFile(SK_FID_CONFIGFILE, wIndex * SK_FILE_RECORD_LEN, reinterpret_cast<u8*>(&rec),
                          SK_FILE_RECORD_LEN);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "WriteFile failed! usrv = 0x%08x", rv);
            return rv;
        }
        rv = pIDev->CreateCert(wCert, ulFileSize);
        if (rv != TSR_OK) {
            // The record was written before the file existed, so it is overwritten with 0xFF, the
            // same fill DeleteFile uses. Its own result is dropped so that the caller sees why the
            // creation failed. In a replacement the old file is already gone, so the name
            // disappears altogether.
            TS_LOG(TS_LOG_ERR, "Create Root Cert failed! usrv = 0x%08x", rv);
            (void)WriteAppFile(SK_FID_CONFIGFILE, wIndex * SK_FILE_RECORD_LEN, abFF, SK_FILE_RECORD_LEN);
            return rv;
        }
    } else {
        if (bExists) {
            TS_LOG(TS_LOG_ERR, "File exists already!");
            return TSR_FILE_EXISTS;
        }
        rv = FindEmptyFileFromConfigFile(&wIndex);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "FindEmptyFileFromConfigFile failed! usrv = 0x%08x", rv);
            return rv;
        }
        rv = WriteAppFile(SK_FID_CONFIGFILE, wIndex * SK_FILE_RECORD_LEN, reinterpret_cast<u8*>(&rec),
                          SK_FILE_RECORD_LEN);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "WriteFile failed! usrv = 0x%08x", rv);
            return rv;
        }
        // Here the id does follow the slot: record 3 describes 0x5E01 + 3 = 0x5E04. The record
        // index and the file id must therefore never be changed independently.
        u32 ulKind = 1, ulSize = ulFileSize;
        u16 wFid = static_cast<u16>(SK_FID_USERFILE_BASE + wIndex);
        rv = pIDev->CreateFile(&ulKind, &wFid, &ulSize, nullptr, nullptr);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "CreateFile failed! usrv = 0x%08x", rv);
            (void)WriteAppFile(SK_FID_CONFIGFILE, wIndex * SK_FILE_RECORD_LEN, abFF, SK_FILE_RECORD_LEN);
            return rv;
        }
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Deletes the file first and its record second. If writing the record fails, the name is still
// listed and the call can be repeated: the file is then reported missing, which is accepted, and
// the record goes.
u32 CSKeyApplication::DeleteFile(const char* szName)
{
    static const char* const kFunc = "CSKeyApplication::DeleteFileA";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (szName == nullptr)
        return TSR_INVALID_PARAM;
    u16 wIndex = 0;
    TSRV rv = FindFile(szName, &wIndex, nullptr);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_WRN, "FindFile %s failed! Application : %s", szName, m_strAppName.c_str());
        return rv;
    }
    rv = CheckOperationRights(m_dwCreateFileRights);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CheckOperationRights failed. ulResult = 0x%08x.", rv);
        return rv;
    }
    // No null check is needed for the device: FindFile succeeded, and its read fails without one.
    IDevice* pIDev = m_pSKeyDevice->GetIDevice();
    if (IsRootCertName(szName)) {
        u8 bContainer = SK_CONTAINER_NO_INDEX;
        // If the container no longer exists, there is no index to derive a file id from, so only
        // the CONFIGFILE record is removed.
        if (FindRootCertContainer(szName, &bContainer) == TSR_OK) {
            rv = pIDev->DeleteFileByFID(static_cast<u16>(SK_FID_ROOTCERT_BASE + bContainer));
            if (rv != TSR_OK && rv != CARD_SW(0x6A82)) {
                TS_LOG(TS_LOG_WRN, "DelteRootCert failed! usrv = 0x%08x", rv);
                return rv;
            }
        }
    } else {
        u16 wFid = static_cast<u16>(SK_FID_USERFILE_BASE + wIndex);
        rv = pIDev->DeleteFile(&wFid);
        // A file already gone from the token leaves only its record to remove.
        if (rv != TSR_OK && rv != CARD_SW(0x6A82)) {
            TS_LOG(TS_LOG_ERR, "Delete File failed! Application : %s", m_strAppName.c_str());
            return rv;
        }
    }
    u8 abFF[SK_FILE_RECORD_LEN];
    std::memset(abFF, 0xFF, sizeof(abFF));
    rv = WriteAppFile(SK_FID_CONFIGFILE, wIndex * SK_FILE_RECORD_LEN, abFF, SK_FILE_RECORD_LEN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "WriteFile failed! usrv = 0x%08x", rv);
        return rv;
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Lists every named record, root certificates included, without looking at rights. When the table
// cannot be read, *pulSize keeps the caller's value, whereas EnumContainer sets it to 0.
u32 CSKeyApplication::EnumFiles(char* pBuf, u32* pulSize)
{
    static const char* const kFunc = "CSKeyApplication::EnumFiles";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (pulSize == nullptr)
        return TSR_INVALID_PARAM;
    FILEATTRIBUTE_REC recs[SK_MAX_FILES];
    TSRV rv = ReadAppFile(SK_FID_CONFIGFILE, reinterpret_cast<u8*>(recs), SK_CONFIGFILE_LEN);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "ReadFile CONFIGFILE failed! usrv = 0x%08x", rv);
        return rv;
    }
    const u32 ulIn = *pulSize;
    rv = SKCopyList(SKNameList(SKRecordTable{reinterpret_cast<const u8*>(recs), SK_MAX_FILES, SK_REC_NAMED44}), pBuf,
                    pulSize);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "pulSize is too small.pulSize = 0x%08x.", ulIn);
        return rv;
    }
    TS_LOG(TS_LOG_INF, "EnumFiles-ulFileNameLen:%d", *pulSize);
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Hands out the raw record, whose size and rights are little-endian byte fields to be read with
// SKReadLE32. No login or right is needed, and a null name is refused inside FindFile.
u32 CSKeyApplication::GetFileInfo(const char* szName, FILEATTRIBUTE_REC* pAttr)
{
    static const char* const kFunc = "CSKeyApplication::GetFileInfo";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (pAttr == nullptr)
        return TSR_INVALID_PARAM;
    u16 wIndex = 0;
    const TSRV rv = FindFile(szName, &wIndex, pAttr);
    if (rv != TSR_OK)
        TS_LOG(TS_LOG_ERR, "FindFile failed! Application : %s", m_strAppName.c_str());
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, rv);
    return rv;
}

// The file id behind a user file: its own, or for a root certificate name the root
// certificate file of its container; TSR_FILE_RIGHTS when that container does not exist.
TSRV CSKeyApplication::UserFileFid(const char* szName, u16 wIndex, u16* pwFid, bool* pbRootCert)
{
    *pbRootCert = IsRootCertName(szName);
    *pwFid = static_cast<u16>(SK_FID_USERFILE_BASE + wIndex);
    if (!*pbRootCert)
        return TSR_OK;
    u8 bContainer = SK_CONTAINER_NO_INDEX;
    // On this path *pwFid still holds the ordinary file id, which is not the right one; ReadFile
    // and WriteFile both return without using it.
    if (FindRootCertContainer(szName, &bContainer) != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "The RootCertContainer is not exist! usrv = 0x%08x", TSR_CONTAINER_NOT_FOUND);
        return TSR_FILE_RIGHTS;
    }
    *pwFid = static_cast<u16>(SK_FID_ROOTCERT_BASE + bContainer);
    return TSR_OK;
}

// Reads up to ulSize bytes, limited by the size stored in the record. The order is lookup, rights,
// range, then the token, so a caller without read rights learns nothing about the range. *pulRead
// is set only on success.
u32 CSKeyApplication::ReadFile(const char* szName, u32 ulOffset, u32 ulSize, u8* pOut, u32* pulRead)
{
    static const char* const kFunc = "CSKeyApplication::ReadFile";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (pulRead == nullptr || (pOut == nullptr && ulSize != 0))
        return TSR_INVALID_PARAM;
    FILEATTRIBUTE_REC rec;
    u16 wIndex = 0;
    TSRV rv = FindFile(szName, &wIndex, &rec);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "FindFile failed! Application : %s", m_strAppName.c_str());
        return rv;
    }
    rv = CheckOperationRights(SKReadLE32(rec.abReadRights));
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CheckOperationRights failed! usrv = 0x%08x, FileName : %s", rv, szName);
        return rv;
    }
    const u32 ulFileSize = SKReadLE32(rec.abFileSize);
    // Must come before the subtraction below, which would wrap for an offset beyond the end. An
    // offset equal to the size is allowed and reads zero bytes.
    if (ulOffset > ulFileSize) {
        TS_LOG(TS_LOG_ERR, "ulOffset is bigger than the FileSize.ulOffset = 0x%08x, FileSize = 0x%08x.", ulOffset,
               ulFileSize);
        return TSR_INVALID_PARAM;
    }
    // Asking for too much is not an error: for a file of 100 bytes, offset 90 and size 50 give
    // min(10, 50) = 10.
    u32 ulLen = ulFileSize - ulOffset;
    if (ulSize < ulLen)
        ulLen = ulSize;
    u16 wFid = 0;
    bool bRootCert = false;
    if (UserFileFid(szName, wIndex, &wFid, &bRootCert) != TSR_OK)
        return TSR_FILE_RIGHTS;
    // Used as a log format, so both texts must take the status and then the file name.
    const char* szFailLog = bRootCert ? "ReadFile RootCert failed! usrv = 0x%08x, FileName : %s"
                                      : "ReadFile file failed! usrv = 0x%08x, FileName : %s";
    // With nothing to read the token is not contacted, and the call succeeds with *pulRead set to
    // 0.
    if (ulLen > 0) {
        if (ulOffset > 0xFFFFu)
            return TSR_INVALID_PARAM;
        u16 wOff = static_cast<u16>(ulOffset);
        u32 nLen = ulLen, nMode = FILE_TRANSFER_PLAIN;
        rv = m_pSKeyDevice->GetIDevice()->ReadFile(&wFid, &wOff, pOut, &nLen, &nMode);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, szFailLog, rv, szName);
            return rv;
        }
        // A shorter answer is accepted and its length passed on; a longer one than was asked for
        // is treated as an error.
        if (nLen > ulLen)
            return TSR_DATA_LEN;
        ulLen = nLen;
    }
    *pulRead = ulLen;
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}

// Follows the same path as ReadFile but does not shorten the request: data that would run past the
// recorded size is refused as a whole, so a write never makes a file grow.
u32 CSKeyApplication::WriteFile(const char* szName, u32 ulOffset, const u8* pData, u32 ulSize)
{
    static const char* const kFunc = "CSKeyApplication::WriteFile";
    TS_LOG(TS_LOG_DBG, "  Enter %s", kFunc);
    if (pData == nullptr && ulSize != 0)
        return TSR_INVALID_PARAM;
    FILEATTRIBUTE_REC rec;
    u16 wIndex = 0;
    TSRV rv = FindFile(szName, &wIndex, &rec);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "FindFile failed! Application : %s", m_strAppName.c_str());
        return rv;
    }
    rv = CheckOperationRights(SKReadLE32(rec.abWriteRights));
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CheckOperationRights failed! usrv = 0x%08x, FileName : %s", rv, szName);
        return rv;
    }
    const u32 ulFileSize = SKReadLE32(rec.abFileSize);
    if (ulSize > ulFileSize) {
        TS_LOG(TS_LOG_ERR, "ulSize is bigger than the FileSize.ulSize = 0x%08x, FileSize = 0x%08x.", ulSize,
               ulFileSize);
        return TSR_INVALID_PARAM;
    }
    if (ulOffset > ulFileSize) {
        TS_LOG(TS_LOG_ERR, "ulOffset is bigger than the FileSize.ulOffset = 0x%08x, FileSize = 0x%08x.", ulOffset,
               ulFileSize);
        return TSR_INVALID_PARAM;
    }
    // Written as a subtraction because ulOffset + ulSize could overflow 32 bits. For a file of 100
    // bytes and offset 60 there is room for 40, so 40 bytes pass and 41 are refused. The check
    // above keeps the difference from wrapping.
    if (ulFileSize - ulOffset < ulSize) {
        TS_LOG(TS_LOG_ERR, "ulSize is too big.ulSize = 0x%08x.", ulSize);
        return TSR_INVALID_PARAM;
    }
    u16 wFid = 0;
    bool bRootCert = false;
    if (UserFileFid(szName, wIndex, &wFid, &bRootCert) != TSR_OK)
        return TSR_FILE_RIGHTS;
    const char* szFailLog = bRootCert ? "ReadFile RootCert failed! usrv = 0x%08x, FileName : %s"
                                      : "WriteFile file failed! usrv = 0x%08x, FileName : %s";
    // Writing zero bytes succeeds without contacting the token, but only after the name, rights
    // and offset have been checked.
    if (ulSize > 0) {
        if (ulOffset > 0xFFFFu)
            return TSR_INVALID_PARAM;
        u16 wOff = static_cast<u16>(ulOffset);
        u32 nLen = ulSize, nMode = FILE_TRANSFER_PLAIN;
        rv = m_pSKeyDevice->GetIDevice()->WriteFile(&wFid, &wOff, pData, &nLen, &nMode);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, szFailLog, rv, szName);
            return rv;
        }
    }
    TS_LOG(TS_LOG_DBG, "  Exit %s. ulResult = 0x%08x", kFunc, 0u);
    return TSR_OK;
}
