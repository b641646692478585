// Reply frames of the USB mass-storage transport as a token may send them. Input: flags
// (1 byte, bit 0: the answer to the reset request), room (2 bytes, up to 600), then the
// frame (padded with zeros to 512 bytes). Checked: nothing is read past the frame or
// written past the room, the length changes only with an answer and never exceeds the
// room, and an ordinary answer always keeps its status word out of the data.
#include <cstdint>
#include <cstring>

#include "FuzzScriptDevice.h"

#include "cspp11/TSKeyMgr/CDevUdk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const bool bReset = (data[0] & 1) != 0;
    const u32 nRoom = (static_cast<u32>(data[1]) << 8 | data[2]) % 601u;
    u8* pReply = new u8[UDK_FRAME_LEN];
    std::memset(pReply, 0, UDK_FRAME_LEN);
    std::memcpy(pReply, data + 3, size - 3 < UDK_FRAME_LEN ? size - 3 : UDK_FRAME_LEN);
    u8* pResp = new u8[nRoom == 0 ? 1 : nRoom];
    u32 nLen = nRoom;
    const TSRV tsrv = UdkParseReplyFrame(pReply, bReset, pResp, &nLen);
    const u32 nAnswer = static_cast<u32>(pReply[1]) << 8 | pReply[2];
    if (tsrv == TSR_OK || IS_CARD_SW(tsrv)) {
        FuzzCheck(nLen <= nRoom);
        FuzzCheck(nLen == (bReset ? nAnswer : nAnswer - 2));
        FuzzCheck(nLen + (bReset ? 0u : 2u) <= UDK_FRAME_LEN - 3);
    } else {
        FuzzCheck(tsrv == TSR_RECV_FAILED || tsrv == TSR_BUFFER_TOO_SMALL);
        FuzzCheck(nLen == nRoom);
    }
    delete[] pResp;
    delete[] pReply;
    return 0;
}
