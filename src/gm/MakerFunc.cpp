// The maker's function table: handed out by SKFI_Func to a caller that presents the
// installation's access code; its two functions format a token and reset its card.
#include "Production/FormatKey/FormatKey.h"
#include "common/settings/Settings.h"
#include "gm/SkfHandles.h"
#include "skf_maker.h"

namespace {

// Compares every byte whatever the earlier ones gave, so that the time taken tells
// nothing about how much of a wrong code was right.
bool CodeEquals(const u8* pbA, const u8* pbB, u32 ulLen)
{
    volatile u8 bDiff = 0;
    for (u32 i = 0; i < ulLen; ++i)
        bDiff = static_cast<u8>(bDiff | (pbA[i] ^ pbB[i]));
    return bDiff == 0;
}

// The device object's initialised flag from what the token says now: its current
// directory, else whether the master file can be selected.
void RefreshDevInit(CSKeyDevice* pDev, IDevice* pIDev)
{
    u16 wFid = 0;
    if (pIDev->GetCurrentDFFid(&wFid) == TSR_OK && wFid != 0) {
        pDev->SetDevInit(1);
        return;
    }
    u16 wMF = FORMAT_FID_MF;
    pDev->SetDevInit(pIDev->SelectFile(&wMF) == TSR_OK ? 1u : 0u);
}

ULONG DEVAPI SKFI_FormatKey(DEVHANDLE hDev, FormatInfo* pFormatParam)
{
    return SkfFrame("SKFI_FormatKey", ESkfLock::After, [&]() -> u32 {
        // Refused before the handle: the refresh after a formatting would talk to the token.
        if (pFormatParam == nullptr)
            return SAR_INVALIDPARAMERR;
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKFI_FormatKey", hDev, 0, false, &dev);
        if (ulResult != 0)
            return ulResult;
        IDevice* pIDev = dev->GetIDevice();
        if (pIDev == nullptr)
            return SAR_INVALIDHANDLEERR;
        const TSRV r = FormatKey(pIDev, pFormatParam, dev->GetSN());
        char szAtr[DEV_ATR_TEXT_LEN] = {0};
        (void)pIDev->GetATR(szAtr);
        RefreshDevInit(dev.Get(), pIDev);
        (void)dev->UpdateAllShareMem(1);
        return SkfConvert("FormatKey", r);
    });
}

ULONG DEVAPI SKFI_CardReset(DEVHANDLE hDev)
{
    return SkfFrame("SKFI_CardReset", ESkfLock::After, [&]() -> u32 {
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKFI_CardReset", hDev, 0, false, &dev);
        if (ulResult != 0 || dev->GetIDevice() == nullptr)
            return TSR_DEVICE_ERROR;
        char szAtr[DEV_ATR_TEXT_LEN] = {0};
        const TSRV rv = dev->GetIDevice()->GetATR(szAtr);
        if (rv != TSR_OK)
            TS_LOG(TS_LOG_ERR, "GetATR failed. usrv = 0x%08x", rv);
        const u32 ulMF = CKeyObjectManager::CheckDeviceIsInMF(dev.Get());
        if (ulMF != 0) {
            TS_LOG(TS_LOG_WRN, "CheckDeviceIsInMF(%s) failed. ulResult=0x%08x", "SKFI_CardReset", ulMF);
        } else {
            const u32 ulSet = dev->SetAppIDInShareMemory(FORMAT_FID_MF);
            if (ulSet != 0)
                TS_LOG(TS_LOG_WRN, "SetInfo MF failed. usrv=0x%08x", ulSet);
        }
        return SAR_OK;
    });
}

SKFI_FUNCLIST g_makerTable = {SKFI_FormatKey, SKFI_CardReset};
}  // namespace

SKF_EXPORT ULONG DEVAPI SKFI_Func(PSKFI_FUNCLIST* ppFuncTable, BYTE* pbCode, ULONG ulCodeLen)
{
    // Neither the code nor its length is logged, and a wrong one costs nothing more.
    return SkfFrame("SKFI_Func", ESkfLock::None, [&]() -> u32 {
        if (ppFuncTable == nullptr || pbCode == nullptr)
            return SAR_INVALIDPARAMERR;
        if (ulCodeLen != SETTINGS_MAKER_CODE_LEN)
            return SAR_HASHNOTEQUALERR;
        const u8* pbExpected = CSettings::MakerAccessCode();
        if (pbExpected == nullptr || !CodeEquals(pbCode, pbExpected, SETTINGS_MAKER_CODE_LEN))
            return SAR_HASHNOTEQUALERR;
        *ppFuncTable = &g_makerTable;
        return SAR_OK;
    });
}
