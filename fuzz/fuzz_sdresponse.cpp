// Response sectors of the SD-card channel as a token may write them. Input: room (2
// bytes, up to 600), then the sector (padded with zeros to 512 bytes). Checked: nothing
// is read past the sector or written past the room, the length changes only with an
// answer and never exceeds the room or the sector's data area.
#include <cstdint>
#include <cstring>

#include "FuzzScriptDevice.h"
#include <vector>

#include "cspp11/TSKeyMgr/CDevSD.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const u32 nRoom = (static_cast<u32>(data[0]) << 8 | data[1]) % 601u;
    // Exactly a sector and exactly the room, so that a read or write past them is caught.
    u8* pSector = new u8[SD_SECTOR_LEN];
    std::memset(pSector, 0, SD_SECTOR_LEN);
    std::memcpy(pSector, data + 2, size - 2 < SD_SECTOR_LEN ? size - 2 : SD_SECTOR_LEN);
    u8* pResp = new u8[nRoom == 0 ? 1 : nRoom];
    u32 nLen = nRoom;
    const TSRV tsrv = SdParseResponseSector(pSector, pResp, &nLen);
    if (tsrv == TSR_OK || IS_CARD_SW(tsrv)) {
        FuzzCheck(nLen <= nRoom && nLen <= SD_MAX_ANSWER_DATA);
        FuzzCheck(nLen == (static_cast<u32>(pSector[20]) << 8 | pSector[21]));
    } else {
        FuzzCheck(tsrv == TSR_RECV_FAILED || tsrv == TSR_BUFFER_TOO_SMALL);
        FuzzCheck(nLen == nRoom);
    }
    delete[] pResp;
    delete[] pSector;
    return 0;
}
