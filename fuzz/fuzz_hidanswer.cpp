// Answer reports of the HID transport as a device may present them. Input: the report
// length (2 bytes, any value; the transport opens only 4 to 513), flags (1 byte, bit 0:
// the answer to the reset request), room (2 bytes, up to 600), then the report (padded
// with zeros to its length). Checked: nothing is read past the report or written past the
// frame or the room, a taken frame lies inside the report with room for its status word,
// and the length changes only with an answer and never exceeds the room.
#include <cstdint>
#include <cstring>

#include "FuzzScriptDevice.h"

#include "cspp11/TSKeyMgr/CDevHID.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const u32 nReportLen = (static_cast<u32>(data[0]) << 8 | data[1]) % 600u;
    const bool bReset = (data[2] & 1) != 0;
    const u32 nRoom = (static_cast<u32>(data[3]) << 8 | data[4]) % 601u;
    data += 5;
    size -= 5;
    // Exactly the report, the frame room and the caller's room.
    u8* pReport = new u8[nReportLen == 0 ? 1 : nReportLen];
    std::memset(pReport, 0, nReportLen == 0 ? 1 : nReportLen);
    std::memcpy(pReport, data, size < nReportLen ? size : nReportLen);
    u8* pFrame = new u8[HID_FRAME_ROOM];
    u8* pResp = new u8[nRoom == 0 ? 1 : nRoom];
    u32 nFrame = 0;
    if (HidTakeAnswerReport(pReport, nReportLen, pFrame, &nFrame)) {
        FuzzCheck(nReportLen >= HID_MIN_REPORT_LEN && nReportLen <= HID_MAX_REPORT_LEN);
        FuzzCheck(nFrame >= 5 && nFrame <= nReportLen - 1);
        FuzzCheck(pFrame[0] == 0x52);
        u32 nLen = nRoom;
        const TSRV tsrv = HidAnswerFromFrame(pFrame, nFrame, bReset, pResp, &nLen);
        if (tsrv == TSR_OK || IS_CARD_SW(tsrv)) {
            FuzzCheck(nLen <= nRoom && nLen == nFrame - 5);
            FuzzCheck(!bReset || tsrv == TSR_OK);
        } else {
            FuzzCheck(tsrv == TSR_BUFFER_TOO_SMALL && nLen == nRoom);
        }
    }
    delete[] pResp;
    delete[] pFrame;
    delete[] pReport;
    return 0;
}
