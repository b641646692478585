// Fuzz target: the DER element copy of the token object model.
// Input: any bytes; the first two give the room of the output buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cspp11/TSSafeHelper/Object/Object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const u32 nRoom = static_cast<u32>(data[0]) << 8 | data[1];
    const uint8_t* pDer = data + 2;
    const u32 nAvail = static_cast<u32>(size - 2);
    std::vector<u8> out(nRoom);
    u32 nSize = 0, nCopied = 0;
    const TSRV rvSize = DerElementSize(pDer, nAvail, &nSize);
    const TSRV rvCopy =
        CopyDerElement(nRoom != 0 ? out.data() : reinterpret_cast<u8*>(&nCopied), nRoom, pDer, nAvail, &nCopied);
    if (rvSize == TSR_OK && (nSize > nAvail || nSize < 2 || nSize > 0xFFFF))
        __builtin_trap();
    if (rvCopy == TSR_OK && (rvSize != TSR_OK || nCopied != nSize || nCopied > nRoom))
        __builtin_trap();
    return 0;
}
