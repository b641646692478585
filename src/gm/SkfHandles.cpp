#include "gm/SkfHandles.h"

u32 SkfResolveDevice(const char* szFunc, DEVHANDLE hDev, u32 bNeedInit, bool bInMF, CSKeyRef<CSKeyDevice>* pRef)
{
    u32 ulResult = SkfTable()->CheckAndInitDeviceObject(SkfHandle(hDev), pRef->Out(), bNeedInit);
    if (ulResult != 0) {
        TS_LOG(TS_LOG_ERR, "CheckAndInitDeviceObject(%s) failed. ulResult=0x%08x", szFunc, ulResult);
        return ulResult;
    }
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
    if (pApp == nullptr)
        return SAR_APPLICATION_NOT_EXISTS;
    return SkfSwitchApp(pApp);
}
