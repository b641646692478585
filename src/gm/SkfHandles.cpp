/*
 * Turns the handles given to an export into references to their objects and prepares the token for
 * the work on them. Each resolver asks the handle table to check the handle and fill the caller's
 * CSKeyRef; those for applications, containers and session keys can then go on to SkfSwitchApp.
 * New objects take the opposite path: SkfNewSessionKey builds a key, and SkfRegister puts it in
 * the table and hands out its handle.
 */
#include "gm/SkfHandles.h"

u32 SkfResolveDevice(const char* szFunc, DEVHANDLE hDev, u32 bNeedInit, bool bInMF, CSKeyRef<CSKeyDevice>* pRef)
{
    u32 ulResult = SkfTable()->CheckAndInitDeviceObject(SkfHandle(hDev), pRef->Out(), bNeedInit);
    if (ulResult != 0) {
        TS_LOG(TS_LOG_ERR, "CheckAndInitDeviceObject(%s) failed. ulResult=0x%08x", szFunc, ulResult);
        return ulResult;
    }
    // The reference is already filled here, so a failed switch returns an error with *pRef set;
    // callers must go by the code, not by the reference.
    if (bInMF) {
        ulResult = CKeyObjectManager::CheckDeviceIsInMF(pRef->Get());
        if (ulResult != 0)
            TS_LOG(TS_LOG_ERR, "CheckDeviceIsInMF(%s) failed. ulResult=0x%08x", szFunc, ulResult);
    }
    return ulResult;
}

u32 SkfSwitchApp(CSKeyApplication* pApp)
{
    const u32 rv = pApp->SwitchToCurrent(0);
    if (rv == 0)
        return 0;
    TS_LOG(TS_LOG_ERR, "pSKeyApplication SwitchToCurrent failed. ulResult=0x%08x", rv);
    return ConvertTsrvToSar(rv);
}

u32 SkfResolveApp(const char* szFunc, HAPPLICATION hApp, bool bSwitch, CSKeyRef<CSKeyApplication>* pRef)
{
    const u32 ulResult = SkfTable()->CheckAndInitApplicationObject(SkfHandle(hApp), pRef->Out());
    if (ulResult != 0) {
        TS_LOG(TS_LOG_ERR, "CheckAndInitApplicationObject(%s) failed. ulResult=0x%08x", szFunc, ulResult);
        return ulResult;
    }
    return bSwitch ? SkfSwitchApp(pRef->Get()) : 0;
}

u32 SkfResolveContainer(const char* szFunc, HCONTAINER hCon, CSKeyRef<CSKeyContainer>* pRef)
{
    const u32 ulResult = SkfTable()->CheckAndInitContainerObject(SkfHandle(hCon), pRef->Out());
    if (ulResult != 0) {
        TS_LOG(TS_LOG_ERR, "CheckAndInitContainerObject(%s) failed. ulResult=0x%08x", szFunc, ulResult);
        return ulResult;
    }
    CSKeyApplication* pApp = pRef->Get()->GetApplication();
    // A container cannot be used without its application, so a missing one is an error, whereas
    // SkfResolveSymmKey accepts a key without one.
    if (pApp == nullptr)
        return SAR_APPLICATION_NOT_EXISTS;
    return SkfSwitchApp(pApp);
}

u32 SkfResolveSymmKey(const char* szFunc, HANDLE hKey, bool bSwitch, CSKeyRef<CSKeySymmKey>* pRef)
{
    const u32 ulResult = SkfTable()->CheckAndInitSymmKeyObject(SkfHandle(hKey), pRef->Out());
    if (ulResult != 0) {
        TS_LOG(TS_LOG_ERR, "CheckAndInitDeviceObject(%s) failed. ulResult=0x%08x", szFunc, ulResult);
        return ulResult;
    }
    CSKeyApplication* pApp = pRef->Get()->GetApplication();
    return bSwitch && pApp != nullptr ? SkfSwitchApp(pApp) : 0;
}

u32 SkfResolveHash(const char* szFunc, HANDLE hHash, CSKeyRef<CSKeyHash>* pRef)
{
    const u32 ulResult = SkfTable()->CheckAndInitHashObject(SkfHandle(hHash), pRef->Out());
    if (ulResult != 0)
        TS_LOG(TS_LOG_ERR, "CheckAndInitDeviceObject(%s) failed. ulResult=0x%08x", szFunc, ulResult);
    return ulResult;
}

u32 SkfResolveMac(HANDLE hMac, CSKeyRef<CSKeyMAC>* pRef)
{
    const u32 ulResult = SkfTable()->CheckAndInitMacObjec(SkfHandle(hMac), pRef->Out());
    if (ulResult != 0)
        TS_LOG(TS_LOG_ERR, "CheckAndInitMacObjec Failed. ulResult = 0x%08x", ulResult);
    return ulResult;
}

u32 SkfRegister(CSKeyObject* pObj, const char* szFailLog, HANDLE* phOut)
{
    const u32 ulResult = SkfTable()->AddSKeyObject(pObj);
    if (ulResult != 0) {
        // The text goes in as an argument, so a percent sign in it is not read as a format.
        TS_LOG(TS_LOG_ERR, "%s", szFailLog);
        return ulResult;
    }
    *phOut = SkfHandleOut(pObj->GetHandle());
    return SAR_OK;
}

u32 SkfTokenRandom(CSKeyDevice* pDev, u8* pbOut, u32 n)
{
    IDevice* pIDev = pDev != nullptr ? pDev->GetIDevice() : nullptr;
    if (pIDev == nullptr)
        return TSR_INVALID_HANDLE;
    // The device takes the length in one byte: 255 still fits, while 256 would become 0 in the
    // cast below.
    if (n == 0 || n > 255)
        return TSR_INVALID_PARAM;
    u8 bLen = static_cast<u8>(n);
    return pIDev->GetChallenge(pbOut, &bLen);
}

u32 SkfNewSessionKey(CSKeyContainer* pCon, u32 ulAlgId, const u8* pbKey, HANDLE* phKey)
{
    CSKeySymmKey* pNew = new (std::nothrow) CSKeySymmKey(pCon);
    if (pNew == nullptr)
        return SAR_MEMORYERR;
    // Holds the new key from here on, so the early return below needs no clean-up of its own.
    CSKeyRef<CSKeySymmKey> key(pNew);
    const u32 rv = key->SetSymKey(&ulAlgId, pbKey);
    if (rv != 0)
        return SkfConvert("SetSymKey", rv);
    const u32 ulResult = SkfRegister(key.Get(), "AddSKeyObject(pSKeySymmKey) failed.", phKey);
    // The caller gets no handle for a key the table refused and so could never close it; it is
    // closed here.
    if (ulResult != 0)
        key->Close();
    return ulResult;
}
