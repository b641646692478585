// Device events, enumeration and the device-management exports.
#include <atomic>
#include <cstring>
#include <string>

#include "common/sharedmem/ShortDevNameManager.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "gm/KeyDevStateManager.h"
#include "gm/SkfEntry.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SkfHandles.h"

// The device's standard information from the device layer's record.
void ConvertDevInfo(const DeviceInfoRecord& rec, DEVINFO* pInfo)
{
    // Clears the whole structure first, so a field not set below reads as zero. The text fields
    // are copied by the size of the destination, which means that the record's arrays must be at
    // least as long, and that a completely filled field has no terminating zero.
    std::memset(pInfo, 0, sizeof(*pInfo));
    pInfo->Version.major = rec.byVersionMajor;
    pInfo->Version.minor = rec.byVersionMinor;
    std::memcpy(pInfo->Manufacturer, rec.szManufacturer, sizeof(pInfo->Manufacturer));
    std::memcpy(pInfo->Issuer, rec.szIssuer, sizeof(pInfo->Issuer));
    std::memcpy(pInfo->Label, rec.szLabel, sizeof(pInfo->Label));
    std::memcpy(pInfo->SerialNumber, rec.szSerialNumber, sizeof(pInfo->SerialNumber));
    pInfo->HWVersion.major = rec.byHWVersionMajor;
    pInfo->HWVersion.minor = rec.byHWVersionMinor;
    pInfo->FirmwareVersion.major = rec.byFirmwareVersionMajor;
    pInfo->FirmwareVersion.minor = rec.byFirmwareVersionMinor;
    pInfo->TotalSpace = rec.ulTotalSpace;
    pInfo->FreeSpace = rec.ulFreeSpace;
    pInfo->MaxECCBufferSize = rec.ulMaxECCBufferSize;
    pInfo->MaxBufferSize = rec.ulMaxBufferSize;
    std::memcpy(pInfo->Reserved, rec.byReserved, sizeof(pInfo->Reserved));
    // Only 3 and 6 are told apart; every other value, 0 included, is reported as SGD_SM1_ECB.
    pInfo->DevAuthAlgId = rec.byDevAuthAlg == 3 ? SGD_SSF33_ECB : rec.byDevAuthAlg == 6 ? SGD_SMS4_ECB : SGD_SM1_ECB;
    // Each capability bit of the record adds a group of bits to the reported mask. A record value
    // of 0x28 gives 0x203 | 0x40B = 0x60B, and all three bits together give 0x70B. The groups
    // overlap in their low bits, so one cannot be taken out again by clearing its constant.
    ULONG ulSym = 0;
    if (rec.ulAlgSymCap & 0x08u)
        ulSym |= 0x203u;
    if (rec.ulAlgSymCap & 0x20u)
        ulSym |= 0x40Bu;
    if (rec.ulAlgSymCap & 0x10u)
        ulSym |= 0x103u;
    ULONG ulAsym = 0;
    // Either of the two low bits is enough for RSA: 0x01, 0x02 and 0x03 give the same result. A
    // value of 0x05 reports RSA and both SM2 entries.
    if (rec.ulAlgAsymCap & 0x03u)
        ulAsym |= SGD_RSA;
    if (rec.ulAlgAsymCap & 0x04u)
        ulAsym |= SGD_SM2_1 | SGD_SM2_3;
    ULONG ulHash = 0;
    // One bit stands for both SHA-1 and SHA-256. Bit 0x02 has no counterpart here and is dropped.
    if (rec.ulAlgHashCap & 0x01u)
        ulHash |= SGD_SHA1 | SGD_SHA256;
    if (rec.ulAlgHashCap & 0x04u)
        ulHash |= SGD_SM3;
    pInfo->AlgSymCap = ulSym;
    pInfo->AlgAsymCap = ulAsym;
    pInfo->AlgHashCap = ulHash;
}

namespace {

// The command of SKF_Transmit: a header of four bytes and a length byte at least, an
// extended command (header, three length bytes, 65535 data bytes, three for Le) at most.
const u32 kMinCommandLen = 5;
// The sum is 65545, and the check in SKF_Transmit includes it: 65545 bytes pass, 65546 are
// refused.
const u32 kMaxCommandLen = 4 + 3 + 65535 + 3;

// Callers inside SKF_WaitForDevEvent: the detach lets them leave before the library goes.
std::atomic<u32> g_nWaitCallers{0};

}  // namespace

// A momentary value: a caller may enter or leave right after the load.
u32 SkfWaitCallersInside() { return g_nWaitCallers.load(); }

SKF_EXPORT ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    // Counts this thread in and out by scope. It stands before SkfFrame so that the count also
    // covers the frame's own entry and exit, and the destructor lowers it on whichever path the
    // function is left.
    struct SInside {
        SInside() { ++g_nWaitCallers; }
        ~SInside() { --g_nWaitCallers; }
    } inside;
    // The wait and its cancel both use ESkfLock::None, so a thread blocked here does not hold a
    // frame lock that the cancelling thread would need.
    return SkfFrame("SKF_WaitForDevEvent", ESkfLock::None, [&]() -> u32 {
        // Starts the state manager on demand, before the wait is asked for, so the caller need not
        // have used another export first.
        SkfStartDevStateManager();
        // The manager checks the pointers; the values travel in 32-bit locals.
        u32 ulLen = pulDevNameLen != nullptr ? *pulDevNameLen : 0;
        u32 ulEvent = 0;
        // A null argument is passed on as null rather than as the address of a local; otherwise
        // the manager could not see that it is missing.
        const u32 ulResult = CKeyDevStateManager::GetInstance()->WaitForDevEvent(
            szDevName, pulDevNameLen != nullptr ? &ulLen : nullptr, pulEvent != nullptr ? &ulEvent : nullptr);
        // The two writes rely on the manager returning SAR_OK only when both pointers were given.
        // On any other status the caller's values stay as they were.
        if (ulResult == SAR_OK) {
            *pulDevNameLen = ulLen;
            *pulEvent = ulEvent;
        }
        return ulResult;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_CancelWaitForDevEvent(void)
{
    // Needs no handle: it acts on the same manager instance that SKF_WaitForDevEvent waits on.
    return SkfFrame("SKF_CancelWaitForDevEvent", ESkfLock::None,
                    [&]() -> u32 { return CKeyDevStateManager::GetInstance()->CancelWaitForDevEvent(); });
}

SKF_EXPORT ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize)
{
    return SkfFrame("SKF_EnumDev", ESkfLock::After, [&]() -> u32 {
        // Only present devices can be listed. This refusal comes first, so a zero bPresent gives
        // SAR_NOTSUPPORTYETERR even when pulSize is null too.
        if (!bPresent) {
            TS_LOG(TS_LOG_ERR, "bPresent is FALSE.");
            return SAR_NOTSUPPORTYETERR;
        }
        if (pulSize == nullptr) {
            TS_LOG(TS_LOG_ERR, "pulSize is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        // Carries the caller's size in and the manager's size out. It is copied back only on
        // success, and szNameList goes to the manager unchecked.
        u32 ulSize = *pulSize;
        const u32 ulResult = CKeyDevStateManager::GetInstance()->EnumDev(szNameList, &ulSize);
        if (ulResult != 0) {
            TS_LOG(TS_LOG_ERR, "EnumDev failed. ulResult = 0x%08x", ulResult);
            return ulResult;
        }
        *pulSize = ulSize;
        return SAR_OK;
    });
}

// Connects first and registers second, so the handle table only gets devices that are connected.
SKF_EXPORT ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev)
{
    return SkfFrame("SKF_ConnectDev", ESkfLock::After, [&]() -> u32 {
        if (szName == nullptr || phDev == nullptr) {
            TS_LOG(TS_LOG_ERR, "szName == NULL || phDev == NULL");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyDevice* pNew = new (std::nothrow) CSKeyDevice();
        if (pNew == nullptr) {
            TS_LOG(TS_LOG_ERR, "Alloc Object failed.");
            return SAR_MEMORYERR;
        }
        // The creator's reference: a device that fails to connect or register goes with it.
        CSKeyRef<CSKeyDevice> dev(pNew);
        // Device statuses are of the TSRV kind and go through ConvertTsrvToSar; the handle table's
        // results below are returned as they are.
        const u32 rv = dev->ConnectDev(szName);
        if (rv != 0) {
            TS_LOG(TS_LOG_ERR, "ConnectDev %s failed. usrv = 0x%08x", szName, rv);
            return ConvertTsrvToSar(rv);
        }
        // The handle is read from the object and given to the caller only after the table has
        // accepted it.
        const u32 ulResult = SkfTable()->AddSKeyObject(dev.Get());
        if (ulResult != 0) {
            TS_LOG(TS_LOG_ERR, "AddSKeyObject(pSKeyDevice) failed. ulResult=0x%08x", ulResult);
            return ulResult;
        }
        *phDev = SkfHandleOut(dev->GetHandle());
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev)
{
    return SkfFrame("SKF_DisConnectDev", ESkfLock::After, [&]() -> u32 {
        CSKeyRef<CSKeyDevice> dev;
        u32 ulResult = SkfTable()->CheckAndInitDeviceObject(SkfHandle(hDev), dev.Out(), 0);
        if (ulResult != 0) {
            TS_LOG(TS_LOG_WRN, "CheckAndInitDeviceObject(SKF_DisConnectDev) failed. ulResult=0x%08x", ulResult);
            // A device that was pulled out still has its entry in the table, so the entry is
            // deleted here as well. The result of that deletion replaces SAR_DEVICE_REMOVED: if it
            // succeeds, the caller sees success.
            if (ulResult == SAR_DEVICE_REMOVED)
                ulResult = SkfTable()->DeletDeviceObject(SkfHandle(hDev));
            return ulResult;
        }
        // The handle goes before the connection, so no later call can resolve it while the device
        // is being closed. The reference in dev keeps the object usable for the steps below. If
        // Disconnect then fails, the handle is gone all the same.
        ulResult = SkfTable()->DeletDeviceObject(SkfHandle(hDev));
        if (ulResult != 0) {
            TS_LOG(TS_LOG_ERR, "DeletDeviceObject Failed. ulResult = 0x%08x", ulResult);
            return ulResult;
        }
        // The name is copied before Disconnect, because the log line after it still needs it.
        const std::string strName = dev->GetDevName();
        ulResult = dev->Disconnect();
        if (ulResult != 0)
            TS_LOG(TS_LOG_ERR, "DisconnectDev %s failed. ulResult = 0x%08x", strName.c_str(), ulResult);
        return ulResult;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState)
{
    return SkfFrame("SKF_GetDevState", ESkfLock::After, [&]() -> u32 {
        if (pulDevState == nullptr) {
            TS_LOG(TS_LOG_ERR, "pulDevState is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        // The answer when nothing better is known. A null szDevName keeps it and still returns
        // SAR_OK.
        ULONG ulState = DEV_UNKNOW_STATE;
        if (szDevName != nullptr) {
            // A short name as SKF_EnumDev lists it stands for its device path.
            std::string strName = szDevName;
            CShortDevNameManager* pNames = CShortDevNameManager::GetInstance();
            std::string strPath;
            // Without a mapping, or for a name it does not hold, the caller's string is used
            // unchanged, so a full device path works too.
            if (pNames != nullptr && pNames->IsMapped() && pNames->QueryDevPath(strName, &strPath))
                strName = strPath;
            IDevice* pDev = nullptr;
            // The state is found by trying to create the device object. Success means present and
            // TSR_DEVICE_REMOVED means absent; any other status leaves the unknown state, and the
            // export still returns SAR_OK.
            const TSRV rv = IDevice::CreateIDevice(strName.c_str(), 0, &pDev);
            if (rv == TSR_OK)
                ulState = DEV_PRESENT_STATE;
            else if (rv == TSR_DEVICE_REMOVED)
                ulState = DEV_ABSENT_STATE;
            // Tests the pointer and not rv, so an object handed out together with an error status
            // is released too.
            if (pDev != nullptr)
                pDev->Release();
        }
        *pulDevState = ulState;
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                                     ULONG* pulDataLen)
{
    return SkfFrame("SKF_Transmit", ESkfLock::Before, [&]() -> u32 {
        // The length limits are checked before the handle is resolved, so a malformed command
        // never reaches the device.
        if (pbCommand == nullptr || pbData == nullptr || pulDataLen == nullptr || ulCommandLen < kMinCommandLen ||
            ulCommandLen > kMaxCommandLen) {
            TS_LOG(TS_LOG_ERR, "Parameter is invalid.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        u32 ulResult = SkfResolveDevice("SKF_Transmit", hDev, 0, false, &dev);
        if (ulResult != 0)
            return ulResult;
        // SendAPDU takes both lengths through u32 pointers. ulRespLen goes in as the size the
        // caller gave for pbData and comes back as the response length, which is stored only on
        // success.
        u32 ulCmdLen = ulCommandLen;
        u32 ulRespLen = *pulDataLen;
        const TSRV rv = dev->GetIDevice()->SendAPDU(pbCommand, &ulCmdLen, pbData, &ulRespLen);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "Dev %s : SendAPDU  failed. usrv = 0x%08x", dev->GetDevName().c_str(), rv);
            return ConvertTsrvToSar(rv);
        }
        *pulDataLen = ulRespLen;
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo)
{
    return SkfFrame("SKF_GetDevInfo", ESkfLock::Before, [&]() -> u32 {
        if (pDevInfo == nullptr) {
            TS_LOG(TS_LOG_ERR, "pDevInfo is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_GetDevInfo", hDev, 1, false, &dev);
        if (ulResult != 0)
            return ulResult;
        DeviceInfoRecord rec;
        // Anything the device layer leaves unset then reads as zero, which ConvertDevInfo turns
        // into no capabilities and SGD_SM1_ECB.
        std::memset(&rec, 0, sizeof(rec));
        const TSRV rv = dev->GetIDevice()->GetDevInfo(&rec);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "Dev %s : GetDevInfo  failed. usrv = 0x%08x", dev->GetDevName().c_str(), rv);
            return ConvertTsrvToSar(rv);
        }
        // The caller's structure is first written here, so a failed query leaves it untouched.
        ConvertDevInfo(rec, pDevInfo);
        // The label may fill its field without a terminating zero, so the log line gets a copy
        // that is one byte longer and always terminated.
        char szLabel[sizeof(pDevInfo->Label) + 1];
        std::memcpy(szLabel, pDevInfo->Label, sizeof(pDevInfo->Label));
        szLabel[sizeof(pDevInfo->Label)] = '\0';
        TS_LOG(TS_LOG_INF, "SKF_GetDevInfo-Label:%s", szLabel);
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut)
{
    // Taking the device lock may last as long as the timeout, and under ESkfLock::None that wait
    // does not hold a frame lock.
    return SkfFrame("SKF_LockDev", ESkfLock::None, [&]() -> u32 {
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_LockDev", hDev, 0, false, &dev);
        if (ulResult != 0)
            return ulResult;
        // LockDev takes the timeout by pointer. A local is passed, so a change made through the
        // pointer does not reach the caller.
        u32 ulMs = ulTimeOut;
        const TSRV rv = dev->GetIDevice()->LockDev(&ulMs);
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "Dev %s : LockDev  failed. usrv = 0x%08x", dev->GetDevName().c_str(), rv);
            return ConvertTsrvToSar(rv);
        }
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev)
{
    // Uses ESkfLock::None as SKF_LockDev does, so the unlock does not have to wait for a frame
    // lock held by another export.
    return SkfFrame("SKF_UnlockDev", ESkfLock::None, [&]() -> u32 {
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_UnlockDev", hDev, 0, false, &dev);
        if (ulResult != 0)
            return ulResult;
        const TSRV rv = dev->GetIDevice()->UnlockDev();
        if (rv != TSR_OK) {
            TS_LOG(TS_LOG_ERR, "Dev %s : UnlockDev  failed. usrv = 0x%08x", dev->GetDevName().c_str(), rv);
            return ConvertTsrvToSar(rv);
        }
        return SAR_OK;
    });
}

SKF_EXPORT ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    return SkfFrame("SKF_SetLabel", ESkfLock::Before, [&]() -> u32 {
        // Logged ahead of the null check, which is why the pointer goes through SkfStr.
        TS_LOG(TS_LOG_INF, "SKF_SetLabel-%s", SkfStr(szLabel));
        if (szLabel == nullptr) {
            TS_LOG(TS_LOG_ERR, "szLabel is NULL.");
            return SAR_INVALIDPARAMERR;
        }
        CSKeyRef<CSKeyDevice> dev;
        const u32 ulResult = SkfResolveDevice("SKF_SetLabel", hDev, 1, false, &dev);
        if (ulResult != 0)
            return ulResult;
        // Room for 32 label bytes and a terminating zero. The zero is set again after GetLabel, so
        // strcmp stays inside the buffer even if all 32 bytes are used.
        char szOld[33];
        std::memset(szOld, 0, sizeof(szOld));
        TSRV rv = dev->GetIDevice()->GetLabel(szOld);
        szOld[32] = '\0';
        if (rv != TSR_OK)
            return SkfConvert("GetLabel", rv);
        // An unchanged label is reported as success without writing to the device. This also means
        // that a label that cannot be read ends the call before any write is tried.
        if (std::strcmp(szOld, szLabel) == 0) {
            TS_LOG(TS_LOG_INF, "The old Label equals new Label, so do not need SetLabel!");
            return SAR_OK;
        }
        rv = dev->GetIDevice()->SetLabel(szLabel);
        return rv == TSR_OK ? SAR_OK : SkfConvert("SetLabel ", rv);
    });
}
