// What the token answers to the file commands: the SELECT answer with or without control
// information (and the serial number read after it), GET FILE INFO, the current
// directory, and the READ BINARY pieces of a file read. Input: one byte for the length to
// read (times 3), then the transport's answers (see FuzzScriptDevice.h). Checked: reads
// stay within the caller's buffer and report no more than was asked for.
#include <cstdint>
#include <cstring>

#include "FuzzScriptDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const u32 nWanted = static_cast<u32>(data[0]) * 3u;
    CFuzzScriptDevice* pDev = CFuzzScriptDevice::Get();
    pDev->Load(data + 1, size - 1);

    u16 wFid = FID_MASTER_FILE;
    pDev->SelectFile(&wFid);

    FileInfoRecord* pInfo = new FileInfoRecord;
    u32 nSelector = data[0] % 4;
    pDev->GetFileInfo(pInfo, &nSelector);
    delete pInfo;

    u16 wDF = 0;
    pDev->GetCurrentDFFid(&wDF);

    u8* pOut = new u8[nWanted == 0 ? 1 : nWanted];
    u16 wFile = 0xEF01, wOffset = static_cast<u16>(data[0] << 4);
    u32 nLen = nWanted, nMode = FILE_TRANSFER_PLAIN;
    if (pDev->ReadFile(&wFile, &wOffset, pOut, &nLen, &nMode) == TSR_OK)
        FuzzCheck(nLen <= nWanted);
    FuzzCheck(wOffset == static_cast<u16>(data[0] << 4));
    delete[] pOut;

    u8* pWhole = nullptr;
    u32 nWhole = 0;
    if (pDev->_ReadWholeFile(&pWhole, &nWhole) == TSR_OK) {
        FuzzCheck(pWhole != nullptr);
        // Every byte that was reported read lies in the buffer.
        volatile u8 bySum = 0;
        for (u32 i = 0; i < nWhole; ++i)
            bySum = static_cast<u8>(bySum + pWhole[i]);
        pDev->FreeBuffer(pWhole);
    }
    return 0;
}
