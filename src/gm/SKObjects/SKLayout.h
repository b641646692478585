// The token files of the SKF object layer (the file ids shared with the other readers of
// the token come from TokenLayout.h): the application list `AppInfo` of the master
// file, the user-file table `CONFIGFILE` and the container file of an application, with
// the checks that read their records without trusting their contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/base/BaseTypes.h"
#include "cspp11/TSKeyMgr/TokenLayout.h"

// Master file.
#define SK_FID_MF FID_MASTER_FILE
#define SK_FID_FORMATINFO 0x0001u
#define SK_FID_APPINFO 0x000Au
#define SK_FORMATINFO_LEN 168u

// Applications: record i of AppInfo describes DF 0x4F02 + i.
#define SK_FID_APP_BASE FID_APP_BASE
#define SK_MAX_APPS 16u
#define SK_APPINFO_RECORD_LEN 44u
#define SK_APPINFO_LEN (SK_MAX_APPS * SK_APPINFO_RECORD_LEN)  // 704
#define SK_APPINFO_CACHED_RECORDS 4u                          // item 13 of the device cache
#define SK_APP_NAME_FIELD 32u
#define SK_APP_NAME_MAX 31u

// User files of an application.
#define SK_FID_CONFIGFILE CONFIGFILE
#define SK_FID_USERFILE_BASE FID_USERFILE_BASE
#define SK_FID_ROOTCERT_BASE FID_ROOTCERT_BASE
#define SK_MAX_FILES 16u
#define SK_FILE_RECORD_LEN 44u
#define SK_CONFIGFILE_LEN (SK_MAX_FILES * SK_FILE_RECORD_LEN)  // 704
#define SK_FILE_NAME_FIELD 32u
#define SK_ROOTCERT_SUFFIX "CERT0"
#define SK_ROOTCERT_SUFFIX_LEN 5u
#define SK_ROOTCERT_MIN_NAME 21u

// Containers of an application.
#define SK_FID_CONTAINERINFO FID_CONTAINERINFO
#define SK_FID_CERT_EXCH FID_CERT_EXCH
#define SK_FID_CERT_SIGN FID_CERT_SIGN
#define SK_MAX_CONTAINERS APP_MAX_CONTAINERS
#define SK_CONTAINER_RECORD_LEN CONTAINER_RECORD_LEN
#define SK_CONTAINERINFO_LEN (SK_MAX_CONTAINERS * SK_CONTAINER_RECORD_LEN)  // 1590
#define SK_CONTAINER_NAME_FIELD 64u
#define SK_CONTAINER_NO_INDEX 0xFFu

#pragma pack(push, 1)

// The token's 168-byte format information as bytes (fields by offset).
struct FormatInfoBytes {
    u8 ab[SK_FORMATINFO_LEN];
};
#define SK_FI_FORMATTED 0u
#define SK_FI_FORMATTED2 1u
#define SK_FI_IFMASK 2u
#define SK_FI_APPMODEL 3u
#define SK_FI_VALIDATED 7u
#define SK_FI_APPNAME 8u
#define SK_FI_APPNAME_LEN 36u
#define SK_FI_APPSIZE 0x94u
#define SK_FI_IF_PKCS11 0x01u
#define SK_FI_IF_SKF 0x04u
#define SK_MODEL_FIRSTAPP 2u
#define SK_MODEL_CONFIG 3u
#define SK_MODEL_ALLAPP 4u

// The leading fields that a device object keeps: the marks, the interface mask, the
// application model and the application name; not the master-file key material, the
// label and the sizes after them.
#define SK_FI_HEAD_LEN (SK_FI_APPNAME + SK_FI_APPNAME_LEN)  // 0x2C
struct FormatInfoHead {
    u8 ab[SK_FI_HEAD_LEN];
};

// Usable when byte 0 is 1 or byte 1 is 0 (of the record or of its head).
inline bool SKFormatInfoUsable(const u8* pFormatInfo)
{
    return pFormatInfo[SK_FI_FORMATTED] == 1 || pFormatInfo[SK_FI_FORMATTED2] == 0;
}

struct AppInfoRecord {
    char szName[SK_APP_NAME_FIELD];  // NUL-terminated when shorter than the field
    u8 abDFSize[4];                  // u32 little-endian
    u8 abFF[4];                      // u32 0x000000FF
    u8 abCreateFileRights[4];        // u32 little-endian, the standard's access value
};

struct FILEATTRIBUTE_REC {
    char szFileName[SK_FILE_NAME_FIELD];
    u8 abFileSize[4];
    u8 abReadRights[4];
    u8 abWriteRights[4];
};

#pragma pack(pop)

static_assert(sizeof(AppInfoRecord) == SK_APPINFO_RECORD_LEN, "AppInfo record layout");
static_assert(sizeof(FILEATTRIBUTE_REC) == SK_FILE_RECORD_LEN, "CONFIGFILE record layout");
static_assert(sizeof(ContainerInfoRecord) == SK_CONTAINER_RECORD_LEN, "container record layout");

inline u32 SKReadLE32(const u8* p)
{
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}
inline void SKWriteLE32(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

// Length of a name in a fixed field: up to the first NUL, or the whole field without one.
inline size_t SKFieldLen(const char* pField, size_t nField)
{
    size_t n = 0;
    while (n < nField && pField[n] != '\0')
        ++n;
    return n;
}

// True when all n bytes are 0xFF or all are 0x00 (an empty AppInfo or CONFIGFILE record).
inline bool SKIsEmptyRecord(const void* pRec, size_t n)
{
    const u8* p = static_cast<const u8*>(pRec);
    bool bAllFF = true, bAll00 = true;
    for (size_t i = 0; i < n; ++i) {
        bAllFF = bAllFF && p[i] == 0xFF;
        bAll00 = bAll00 && p[i] == 0x00;
    }
    return bAllFF || bAll00;
}

// True when the name field holds exactly the name (compared byte for byte up to its end
// within the field). A name as long as the field or longer never matches a field that
// must keep a terminator.
inline bool SKFieldEqualsName(const char* pField, size_t nField, const char* szName)
{
    const size_t nLen = std::strlen(szName);
    return nLen < nField && std::memcmp(pField, szName, nLen) == 0 && pField[nLen] == '\0';
}

// The container-name match: the first n = min(length, 64) bytes equal and, when n < 64,
// the field's byte n is NUL.
inline bool SKContainerNameMatches(const ContainerInfoRecord& rec, const char* szName)
{
    size_t n = std::strlen(szName);
    if (n > SK_CONTAINER_NAME_FIELD)
        n = SK_CONTAINER_NAME_FIELD;
    if (std::memcmp(rec.byName, szName, n) != 0)
        return false;
    return n == SK_CONTAINER_NAME_FIELD || rec.byName[n] == 0;
}
