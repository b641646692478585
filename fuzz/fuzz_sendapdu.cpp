// Response chaining over answers the fuzzer makes up: 6Cxx re-sends, 61xx chains of any
// shape, status words and transport failures. Input: room (2 bytes, up to 2048), then
// the transport's answers. Checked: nothing is written past the room, the length changes
// only on success and never exceeds the room, and every chain ends within a bounded number
// of exchanges.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzScriptDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const u32 nRoom = (static_cast<u32>(data[0]) << 8 | data[1]) % 2049u;
    CFuzzScriptDevice* pDev = CFuzzScriptDevice::Get();
    pDev->Load(data + 2, size - 2);

    // Exactly the room, so that a write past it is caught.
    u8* pResp = new u8[nRoom];
    static const u8 kCmd[5] = {0x80, 0xCA, 0x01, 0x02, 0x00};
    u32 nCmdLen = sizeof(kCmd);
    u32 nLen = nRoom;
    const TSRV tsrv = pDev->SendAPDU(kCmd, &nCmdLen, nRoom == 0 ? nullptr : pResp, &nLen);
    if (tsrv == TSR_OK)
        FuzzCheck(nLen <= nRoom);
    else
        FuzzCheck(nLen == nRoom);
    FuzzCheck(nCmdLen == sizeof(kCmd));
    // The command, one re-send, and at most one GET RESPONSE per byte of room plus the last.
    FuzzCheck(pDev->Exchanges() <= nRoom + 3u);
    delete[] pResp;

    // The lock was given back: the exchange's mutex is free for another thread's wait.
    u32 nZero = 0;
    FuzzCheck(pDev->LockDev(&nZero) == TSR_OK);
    FuzzCheck(pDev->UnlockDev() == TSR_OK);
    return 0;
}
