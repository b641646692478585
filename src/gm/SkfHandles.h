// Resolving the handles an export takes: the table's check (its code unconverted) and,
// for the objects of an application, the switch of the token to that application (its
// failure converted, so that no internal code or status word reaches the caller).
#pragma once

#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SKObjects/SKeyHash.h"
#include "gm/SKObjects/SKeyMAC.h"
#include "gm/SKObjects/SKeySymmKey.h"
#include "gm/SkfFrame.h"

// The device; with bInMF also the switch to the master file (its code unconverted).
u32 SkfResolveDevice(const char* szFunc, DEVHANDLE hDev, u32 bNeedInit, bool bInMF, CSKeyRef<CSKeyDevice>* pRef);
// The application; with bSwitch also made current on the token.
u32 SkfResolveApp(const char* szFunc, HAPPLICATION hApp, bool bSwitch, CSKeyRef<CSKeyApplication>* pRef);
// The container, its application made current on the token.
u32 SkfResolveContainer(const char* szFunc, HCONTAINER hCon, CSKeyRef<CSKeyContainer>* pRef);
// CSKeyApplication::SwitchToCurrent, a failure logged and converted.
u32 SkfSwitchApp(CSKeyApplication* pApp);
// The session key; with bSwitch also its application made current on the token, skipped
// for a key that has none (made from a device handle or imported under a container).
u32 SkfResolveSymmKey(const char* szFunc, HANDLE hKey, bool bSwitch, CSKeyRef<CSKeySymmKey>* pRef);
u32 SkfResolveHash(const char* szFunc, HANDLE hHash, CSKeyRef<CSKeyHash>* pRef);
u32 SkfResolveMac(HANDLE hMac, CSKeyRef<CSKeyMAC>* pRef);
// Registers a new object (the table takes a reference of its own) and stores its handle in
// *phOut. The table's code (0x0A000002 for a handle value already present) is returned
// unconverted.
u32 SkfRegister(CSKeyObject* pObj, const char* szFailLog, HANDLE* phOut);

// The argument checks before the handle: a null pointer that the export reads or writes
// through, and input that is missing though its length says otherwise.
template <class... T>
bool SkfAnyNull(const T*... p)
{
    return ((p == nullptr) || ...);
}
inline bool SkfNullInput(const void* p, ULONG ulLen) { return p == nullptr && ulLen != 0; }

// Session keys that the exports make are 16 bytes.
#define SK_SESSION_KEY_BYTES 16u
// n (at most 255) random bytes from the token's GET CHALLENGE; its code unconverted.
u32 SkfTokenRandom(CSKeyDevice* pDev, u8* pbOut, u32 n);
// A session key owned by the container, given the 16 key bytes under the algorithm and
// registered: *phKey receives its handle. SetSymKey's failure is converted; the
// registration's code is returned unconverted, the new key closed.
u32 SkfNewSessionKey(CSKeyContainer* pCon, u32 ulAlgId, const u8* pbKey, HANDLE* phKey);

// The common bodies of the exports on one container (its application made current) or
// one initialised device: the handle's check, the method, its failure logged with szOp
// and converted.
template <class Op>
u32 SkfContainerCall(const char* szFunc, HCONTAINER hContainer, const char* szOp, Op op)
{
    CSKeyRef<CSKeyContainer> con;
    const u32 ulResult = SkfResolveContainer(szFunc, hContainer, &con);
    if (ulResult != 0)
        return ulResult;
    return SkfConvert(szOp, op(con.Get()));
}

// The method's code left in *pulRv unconverted, for the exports with overrides.
template <class Op>
u32 SkfDeviceCallRaw(const char* szFunc, DEVHANDLE hDev, u32* pulRv, Op op)
{
    CSKeyRef<CSKeyDevice> dev;
    const u32 ulResult = SkfResolveDevice(szFunc, hDev, 1, false, &dev);
    if (ulResult != 0)
        return ulResult;
    *pulRv = op(dev.Get());
    return 0;
}

template <class Op>
u32 SkfDeviceCall(const char* szFunc, DEVHANDLE hDev, const char* szOp, Op op)
{
    u32 rv = 0;
    const u32 ulResult = SkfDeviceCallRaw(szFunc, hDev, &rv, op);
    return ulResult != 0 ? ulResult : SkfConvert(szOp, rv);
}
