// The user-file table CONFIGFILE (16 records of 44 bytes) and the container file (six
// records of 265 bytes) as the token hands them over. Input: one byte choosing the name
// length, the name, then the file. Checked: names stay within their fields (64 characters
// without a NUL for a container), the lists are bounded and what is found is in use.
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
    const size_t nName = data[0] % 80u;
    if (size < 1 + nName)
        return 0;
    const std::string strName(reinterpret_cast<const char*>(data + 1), nName);
    const uint8_t* pFile = data + 1 + nName;
    const size_t nFile = size - 1 - nName;

    struct Kind {
        ESKRecordKind eKind;
        u32 nRecords, nLen, nNameMax;
    } kinds[] = {{SK_REC_NAMED44, SK_MAX_FILES, SK_CONFIGFILE_LEN, SK_FILE_NAME_FIELD - 1},
                 {SK_REC_CONTAINER, SK_MAX_CONTAINERS, SK_CONTAINERINFO_LEN, SK_CONTAINER_NAME_FIELD}};
    for (const Kind& k : kinds) {
        u8* pBuf = new u8[k.nLen];
        std::memset(pBuf, 0xFF, k.nLen);
        std::memcpy(pBuf, pFile, nFile < k.nLen ? nFile : k.nLen);
        const SKRecordTable t{pBuf, k.nRecords, k.eKind};
        const std::string strList = SKNameList(t);
        Check(strList.size() <= k.nRecords * (k.nNameMax + 1) + 1);
        for (u32 i = 0; i < k.nRecords; ++i)
            Check(SKRecordName(t, i).size() <= k.nNameMax);
        const int i = SKFindRecord(t, strName.c_str());
        if (i >= 0)
            Check(SKRecordUsed(t, static_cast<u32>(i)));
        delete[] pBuf;
    }
    return 0;
}
