/*
 * Walks tables of fixed-length token records to test, name, find and list them, and decides
 * whether an application's changes are signalled. The table's kind sets the stride, the room for a
 * name and the rule for a used record. SKNameList builds a list that SKCopyList then hands out.
 */
#include "gm/SKObjects/SKRecords.h"

#include <cstring>

namespace {

// AppInfo and CONFIGFILE records are both 44 bytes long, so one constant serves both.
u32 RecordLen(ESKRecordKind e) { return e == SK_REC_CONTAINER ? SK_CONTAINER_RECORD_LEN : SK_APPINFO_RECORD_LEN; }
u32 NameRoom(ESKRecordKind e) { return e == SK_REC_CONTAINER ? SK_CONTAINER_NAME_FIELD : SK_APP_NAME_FIELD - 1; }

}  // namespace

bool SKRecordUsed(const SKRecordTable& t, u32 i)
{
    if (i >= t.nRecords)
        return false;
    const u8* p = t.pRecords + i * RecordLen(t.eKind);
    if (t.eKind == SK_REC_CONTAINER)
        return p[offsetof(ContainerInfoRecord, byStatus)] != 0;
    return !SKIsEmptyRecord(p, SK_APPINFO_RECORD_LEN);
}

// Does not check i, unlike SKRecordUsed; the caller keeps it below nRecords.
std::string SKRecordName(const SKRecordTable& t, u32 i)
{
    const char* p = reinterpret_cast<const char*>(t.pRecords + i * RecordLen(t.eKind));
    return std::string(p, SKFieldLen(p, NameRoom(t.eKind)));
}

int SKFindRecord(const SKRecordTable& t, const char* szName)
{
    if (szName == nullptr)
        return -1;
    for (u32 i = 0; i < t.nRecords; ++i) {
        if (!SKRecordUsed(t, i))
            continue;
        const u8* p = t.pRecords + i * RecordLen(t.eKind);
        if (t.eKind == SK_REC_CONTAINER) {
            if (SKContainerNameMatches(*reinterpret_cast<const ContainerInfoRecord*>(p), szName))
                return static_cast<int>(i);
        } else if (SKFieldEqualsName(reinterpret_cast<const char*>(p), SK_APP_NAME_FIELD, szName)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string SKNameList(const SKRecordTable& t)
{
    std::string strList;
    for (u32 i = 0; i < t.nRecords; ++i) {
        if (!SKRecordUsed(t, i))
            continue;
        strList += SKRecordName(t, i);
        strList.push_back('\0');
    }
    // Names A and BC give 6 bytes, A 0 B C 0 0; a table without used records gives a single NUL.
    strList.push_back('\0');
    return strList;
}

u32 SKCopyList(const std::string& strList, char* pBuf, u32* pulSize)
{
    if (pulSize == nullptr)
        return TSR_INVALID_PARAM;
    // Counts the embedded and closing NULs, which a strlen would miss.
    const u32 ulSize = static_cast<u32>(strList.size());
    if (pBuf != nullptr) {
        if (*pulSize < ulSize)
            return TSR_BUFFER_TOO_SMALL;
        std::memcpy(pBuf, strList.data(), ulSize);
    }
    *pulSize = ulSize;
    return TSR_OK;
}

bool SKIsNotifyApplication(const FormatInfoHead& fi, const char* szName, u16 wIndex)
{
    // Both conditions come before the model: an unusable record or a clear PKCS11 bit means no
    // application is signalled.
    if (!SKFormatInfoUsable(fi.ab) || (fi.ab[SK_FI_IFMASK] & SK_FI_IF_PKCS11) == 0)
        return false;
    // The first model looks only at the index, the second only at the name, and the third accepts
    // every application.
    switch (fi.ab[SK_FI_APPMODEL]) {
    case SK_MODEL_FIRSTAPP: return wIndex == 0;
    case SK_MODEL_CONFIG:
        return szName != nullptr &&
               SKFieldEqualsName(reinterpret_cast<const char*>(fi.ab + SK_FI_APPNAME), SK_FI_APPNAME_LEN, szName);
    case SK_MODEL_ALLAPP: return true;
    default: return false;
    }
}
