// tokeninfo: lists the maker's tokens that the device layer finds and prints what each
// says about itself: serial number, label, firmware version and free room.
//
//   tokeninfo [--help]
//
// Exit codes: 0 every token found was read, 1 the enumeration or a token failed,
// 2 no token present, 64 bad arguments.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "cspp11/TSKeyMgr/IDevice.h"

namespace {

const int kExitOk = 0;
const int kExitFailed = 1;
const int kExitNoToken = 2;
const int kExitUsage = 64;

const char* TypeName(u32 type)
{
    switch (type) {
    case DEV_TYPE_UDK_DISK: return "USB mass storage (disk)";
    case DEV_TYPE_UDK_CDROM: return "USB mass storage (CD-ROM)";
    case DEV_TYPE_HID: return "HID";
    case DEV_TYPE_CCID: return "PC/SC reader";
    case DEV_TYPE_SD: return "SD card";
    default: return "unknown transport";
    }
}

// A short text for the results a user is likely to meet here.
std::string ResultText(TSRV rv)
{
    char szCode[16];
    std::snprintf(szCode, sizeof(szCode), "0x%08X", rv);
    const char* pName = nullptr;
    switch (rv) {
    case TSR_FAIL: pName = "failure"; break;
    case TSR_INVALID_PARAM: pName = "invalid parameter"; break;
    case TSR_NO_MEMORY: pName = "out of memory"; break;
    case TSR_DATA_ERROR: pName = "malformed answer from the token"; break;
    case TSR_RECV_FAILED: pName = "no usable answer from the token"; break;
    case TSR_MUTEX_FAILED: pName = "device mutex not available"; break;
    case TSR_DEVICE_ERROR: pName = "device cannot be opened"; break;
    case TSR_DEVICE_REMOVED: pName = "device removed"; break;
    case TSR_DEVICE_TYPE: pName = "unknown device type"; break;
    default: break;
    }
    if (pName != nullptr)
        return std::string(szCode) + " (" + pName + ")";
    if (IS_CARD_SW(rv)) {
        char szSW[32];
        std::snprintf(szSW, sizeof(szSW), " (token status word %04X)", CARD_SW_VALUE(rv));
        return std::string(szCode) + szSW;
    }
    return szCode;
}

// Opens one token and prints its information; false when something could not be read.
bool ShowToken(u32 nIndex, const DeviceEnumRecord& rec)
{
    std::printf("[%u] %s (%s)\n", nIndex, rec.szName, TypeName(rec.ulType));

    IDevice* pDev = nullptr;
    TSRV rv = IDevice::CreateIDevice(rec.szName, 0, &pDev);
    if (rv != TSR_OK || pDev == nullptr) {
        std::printf("    cannot open the token: %s\n", ResultText(rv).c_str());
        return false;
    }

    bool bOk = true;
    DeviceInfoRecord info;
    std::memset(&info, 0, sizeof(info));
    rv = pDev->GetDevInfo(&info);
    if (rv == TSR_OK) {
        // The record's text fields are zero-filled and may use their whole width.
        std::printf("    serial number     %.*s\n", static_cast<int>(sizeof(info.szSerialNumber)), info.szSerialNumber);
        std::printf("    label             %.*s\n", static_cast<int>(sizeof(info.szLabel)),
                    info.szLabel[0] != '\0' ? info.szLabel : "(none)");
        std::printf("    firmware version  %u.%u\n", info.byFirmwareVersionMajor, info.byFirmwareVersionMinor);
    } else {
        std::printf("    device information not readable: %s\n", ResultText(rv).c_str());
        bOk = false;
    }

    u32 nRoom = 0;
    rv = pDev->GetAvailableRoom(&nRoom);
    if (rv == TSR_OK) {
        std::printf("    free room         %u bytes\n", nRoom);
    } else {
        std::printf("    free room not readable: %s\n", ResultText(rv).c_str());
        bOk = false;
    }

    pDev->Release();
    return bOk;
}

int Run()
{
    // Room for every USB and PC/SC device and one SD card per drive letter.
    std::vector<DeviceEnumRecord> vecRecords(4 * TS_MAX_DEV_SUM + 26);
    u32 nMask = DEV_ENUM_MASK;
    u32 nCount = static_cast<u32>(vecRecords.size());
    const TSRV rv = IDevice::EnumDevice(&nMask, vecRecords.data(), nullptr, &nCount);
    if (rv != TSR_OK) {
        std::printf("tokeninfo: the device enumeration failed: %s\n", ResultText(rv).c_str());
        // Tokens listed by the transports that did work are still shown.
        if (nCount == 0)
            return kExitFailed;
    }
    if (nCount == 0) {
        std::printf("tokeninfo: no token found (is a token inserted and the smart-card service running?)\n");
        return kExitNoToken;
    }

    std::printf("tokeninfo: %u token(s) found\n", nCount);
    bool bAllOk = rv == TSR_OK;
    for (u32 i = 0; i < nCount; ++i) {
        if (!ShowToken(i, vecRecords[i]))
            bAllOk = false;
    }
    return bAllOk ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        const bool bHelp = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
        std::fprintf(bHelp ? stdout : stderr,
                     "usage: tokeninfo [--help]\n"
                     "Lists the maker's tokens and prints their serial number, label, firmware version and\n"
                     "free room. Exit codes: 0 all tokens read, 1 a failure, 2 no token present.\n");
        return bHelp ? kExitOk : kExitUsage;
    }

    // The set-up and clean-up that the library does when it is loaded and unloaded.
    InitLogConfig();
    TSKeyMgrInit();
    const int nExit = Run();
    TSKeyMgrFinal();
    CLogManager::DeleteInstance();
    return nExit;
}
