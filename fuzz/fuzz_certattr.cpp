// Certificate attributes of a DER from a token or a cache file: every attribute, as text and
// not, into a room that may be too small; nothing may be written past the room.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cspp11/TSUtility/Certificate/Certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const u32 nRoom = data[0];
    uint8_t buf[256 + 16];
    for (u32 attr = 0; attr <= 11; ++attr) {
        for (u32 bText = 0; bText < 2; ++bText) {
            std::memset(buf, 0xA5, sizeof(buf));
            u32 n = nRoom;
            const TSRV rv = ReadCertAttribute(data + 1, size - 1, attr, buf, &n, bText);
            for (size_t i = nRoom; i < sizeof(buf); ++i)
                if (buf[i] != 0xA5)
                    __builtin_trap();
            if (rv == TSR_OK && n > nRoom)
                __builtin_trap();
        }
    }
    std::string strId;
    CertKeyId(data + 1, size - 1, &strId);
    return 0;
}
