// Version-4 UUIDs from the kernel's random source.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "platform/PlatUuid.h"

namespace plat {

Err NewUuidString(std::string* pOut)
{
    if (pOut == nullptr)
        return Err::Other;
    // Cleared before the first possible failure, so a failed call leaves an empty string and not
    // an old id.
    pOut->clear();
    uint8_t b[16];
    size_t nGot = 0;
    // A call may return fewer bytes than asked: after 10, the next one requests 6 more at b + 10.
    while (nGot < sizeof(b)) {
        ssize_t n = getrandom(b + nGot, sizeof(b) - nGot, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Err::Other;
        }
        nGot += static_cast<size_t>(n);
    }
    // Only the high bits are fixed: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char sz[37];
    std::snprintf(sz, sizeof(sz), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    pOut->assign(sz, 36);
    return Err::Ok;
}

}  // namespace plat
