// The application list as the token and the device cache hand it over: AppInfo (16
// records of 44 bytes) and item 13 of the device-cache record (its first four records, read
// into a zeroed 704-byte list). Input: one byte choosing the name length, the name, then
// the list. Checked: names never run past their fields, the list's size is bounded, and a
// name that is found is one the list holds.
#include <cstdint>
#include <cstring>
#include <string>

#include "gm/SKObjects/SKRecords.h"

static void Check(bool b)
{
    if (!b)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t nName = data[0] % 40u;
    if (size < 1 + nName)
        return 0;
    const std::string strName(reinterpret_cast<const char*>(data + 1), nName);
    const uint8_t* pList = data + 1 + nName;
    const size_t nList = size - 1 - nName;

    for (u32 nRecords : {SK_MAX_APPS, SK_APPINFO_CACHED_RECORDS}) {
        u8* pBuf = new u8[SK_APPINFO_LEN];
        std::memset(pBuf, 0, SK_APPINFO_LEN);
        std::memcpy(pBuf, pList, nList < nRecords * SK_APPINFO_RECORD_LEN ? nList : nRecords * SK_APPINFO_RECORD_LEN);
        const SKRecordTable t{pBuf, SK_MAX_APPS, SK_REC_NAMED44};
        const std::string strList = SKNameList(t);
        Check(strList.size() <= SK_MAX_APPS * SK_APP_NAME_FIELD + 1);
        Check(!strList.empty() && strList.back() == '\0');
        const int i = SKFindRecord(t, strName.c_str());
        if (i >= 0) {
            Check(SKRecordUsed(t, static_cast<u32>(i)));
            Check(SKRecordName(t, static_cast<u32>(i)) == std::string(strName.c_str()));
        }
        char small[8];
        u32 nSmall = sizeof(small);
        const u32 rv = SKCopyList(strList, small, &nSmall);
        Check(rv == TSR_OK ? nSmall == strList.size() : nSmall == sizeof(small));
        delete[] pBuf;
    }
    return 0;
}
