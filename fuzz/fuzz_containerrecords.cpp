// Fuzz target: the walk over a token's container file (six records of 265 bytes) that finds
// a container by name.
// Input: a name length byte, the name, then the file's bytes (short files are zero-filled).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cspp11/TSSafeHelper/Container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t nName = data[0] % 80;
    if (size < 1 + nName)
        return 0;
    std::string strName(reinterpret_cast<const char*>(data + 1), nName);
    u8 file[APP_CONTAINERINFO_SIZE] = {};
    const size_t nFile = size - 1 - nName < sizeof(file) ? size - 1 - nName : sizeof(file);
    std::memcpy(file, data + 1 + nName, nFile);
    u32 nIndex = 0xFFFFFFFFu;
    if (FindNameInFile(file, strName.c_str(), &nIndex) == TSR_OK) {
        if (nIndex >= APP_MAX_CONTAINERS ||
            !ContainerNameMatches(file + ContainerRecordOffset(nIndex), strName.c_str()))
            __builtin_trap();
    }
    return 0;
}
