// Device enumeration over the transports and creation of device objects by name.
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/CDevice.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"

namespace {

struct CaseLess {
    // Only ASCII a to z are folded, and the folded bytes are compared unsigned. Names that differ
    // in case alone are equivalent, so the map holds one entry for both; a name that is the start
    // of a longer one sorts first, as "AB" before "abc".
    bool operator()(const std::string& a, const std::string& b) const
    {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            char ca = a[i], cb = b[i];
            if (ca >= 'a' && ca <= 'z')
                ca = static_cast<char>(ca - 'a' + 'A');
            if (cb >= 'a' && cb <= 'z')
                cb = static_cast<char>(cb - 'a' + 'A');
            if (ca != cb)
                return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
        }
        return a.size() < b.size();
    }
};

// Device name to device type, as the last enumeration without records found them. The
// names are kept as the transports listed them; a look-up ignores letter case, since the
// device objects report their names upper-cased and callers pass those back.
// Built on first use and deleted at detach (DevNameTypeMapFinal); used under g_DevCS.
std::map<std::string, u32, CaseLess>* g_pDevNameTypeMap = nullptr;
std::map<std::string, u32, CaseLess>& DevNameTypeMap()
{
    if (g_pDevNameTypeMap == nullptr)
        g_pDevNameTypeMap = new std::map<std::string, u32, CaseLess>();
    return *g_pDevNameTypeMap;
}

// The order fixes the positions devices get in the caller's arrays, which type a name listed twice
// is stored with, and whose status EnumDeviceReport returns.
const u32 kEnumOrder[] = {DEV_TYPE_UDK_DISK, DEV_TYPE_UDK_CDROM, DEV_TYPE_CCID, DEV_TYPE_HID, DEV_TYPE_SD};

}  // namespace

void DevNameTypeMapFinal()
{
    CDevCSLock lock;
    delete g_pDevNameTypeMap;
    g_pDevNameTypeMap = nullptr;
}

// Looks in the map as it stands and starts no enumeration, so a miss can also mean that the map is
// out of date. A null type asks just whether the name is known.
bool LookupDevNameType(const char* name, u32* type)
{
    if (name == nullptr)
        return false;
    CDevCSLock lock;
    auto it = DevNameTypeMap().find(name);
    if (it == DevNameTypeMap().end())
        return false;
    if (type != nullptr)
        *type = it->second;
    return true;
}

TSRV IDevice::EnumDevice(u32* mask, DeviceEnumRecord* records, char (*names)[TS_DEV_NAME_LEN], u32* count)
{
    return EnumDeviceReport(mask, records, names, count, nullptr);
}

// Returns the status of the last type in kEnumOrder that the mask asks for. A failure of an
// earlier type shows up just in failedTypes, and the devices of the other types are still listed.
TSRV EnumDeviceReport(u32* mask, DeviceEnumRecord* records, char (*names)[TS_DEV_NAME_LEN], u32* count,
                      u32* failedTypes)
{
    if (failedTypes != nullptr)
        *failedTypes = 0;
    if (mask == nullptr || count == nullptr)
        return TSR_INVALID_PARAM;

    CDevCSLock lock;
    auto& mapNames = DevNameTypeMap();
    // The map is emptied even when the mask is then refused or records are asked for, and the
    // records branch puts nothing back. The next CreateIDevice then misses and enumerates again.
    mapNames.clear();
    if ((*mask & DEV_TYPE_ALL) == 0)
        return TSR_DEVICE_TYPE;

    // With an array, the caller's count is its room.
    const bool bArray = records != nullptr || names != nullptr;
    const u32 nRoom = bArray ? *count : 0xFFFFFFFFu;
    u32 nCount = 0;
    TSRV tsrv = TSR_OK;

    for (u32 type : kEnumOrder) {
        if ((*mask & type) == 0)
            continue;
        std::vector<std::string> vecFound;
        const DevTransport* pTransport = GetDevTransport(type);
        tsrv = TSR_OK;
        if (pTransport != nullptr && pTransport->pfnEnumerate != nullptr)
            tsrv = pTransport->pfnEnumerate(type, &vecFound);
        if (tsrv != TSR_OK && failedTypes != nullptr)
            *failedTypes |= type;
        // A USB or PC/SC transport lists at most 12 devices.
        if (type != DEV_TYPE_SD && vecFound.size() > TS_MAX_DEV_SUM)
            vecFound.resize(TS_MAX_DEV_SUM);

        for (const std::string& strName : vecFound) {
            // The name and its terminator must fit TS_DEV_NAME_LEN; the copies below take size() +
            // 1 bytes and rely on this test.
            if (strName.empty() || strName.size() >= TS_DEV_NAME_LEN) {
                TS_LOG(TS_LOG_ERR, "EnumDevice: device name of %u characters skipped",
                       static_cast<u32>(strName.size()));
                continue;
            }
            if (records != nullptr) {
                if (nCount >= nRoom)
                    continue;
                DeviceEnumRecord& rec = records[nCount];
                std::memset(&rec, 0, sizeof(rec));
                std::memcpy(rec.szName, strName.c_str(), strName.size() + 1);
                rec.ulType = type;
                rec.ulIndex = nCount;
                ++nCount;
            } else {
                // Stored before the room check, so a device beyond the caller's array can still be
                // created by name. emplace keeps the first type for a repeated name, while nCount
                // still counts the repeat.
                mapNames.emplace(strName, type);
                if (nCount >= nRoom)
                    continue;
                if (names != nullptr)
                    std::memcpy(names[nCount], strName.c_str(), strName.size() + 1);
                ++nCount;
            }
        }
    }
    *count = nCount;
    return tsrv;
}

u32 DevTypeOfName(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    const char c = name[0];
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && name[1] == ':' && name[2] == '\0')
        return DEV_TYPE_SD;
    if (std::strncmp(name, "\\\\?\\", 4) != 0)
        return DEV_TYPE_CCID;
    std::string strUpper(name);
    for (char& ch : strUpper) {
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
        // With both separators turned into #, a path with usbstor\disk and one with usbstor#disk
        // both match USBSTOR#DISK.
        if (ch == '\\')
            ch = '#';
    }
    if (strUpper.find("USBSTOR#DISK") != std::string::npos)
        return DEV_TYPE_UDK_DISK;
    if (strUpper.find("USBSTOR#CDROM") != std::string::npos)
        return DEV_TYPE_UDK_CDROM;
    if (strUpper.find("#HID#") != std::string::npos)
        return DEV_TYPE_HID;
    return 0;
}

TSRV IDevice::CreateIDevice(const char* name, u32 slotId, IDevice** out)
{
    if (name == nullptr || out == nullptr)
        return TSR_INVALID_PARAM;
    const size_t nNameLen = std::strlen(name);
    if (nNameLen == 0 || nNameLen >= TS_DEV_NAME_LEN)
        return TSR_INVALID_PARAM;

    u32 type = 0;
    if (!LookupDevNameType(name, &type)) {
        u32 nMask = DEV_ENUM_MASK;
        u32 nCount = 0;
        // The status is not looked at: a failing transport does not matter as long as the second
        // look-up finds the name.
        IDevice::EnumDevice(&nMask, nullptr, nullptr, &nCount);
        if (!LookupDevNameType(name, &type)) {
            TS_LOG(TS_LOG_ERR, "CreateIDevice %s is not exist.", name);
            return TSR_DEVICE_REMOVED;
        }
    }

    const DevTransport* pTransport = GetDevTransport(type);
    if (pTransport == nullptr || pTransport->pfnCreate == nullptr)
        return TSR_DEVICE_TYPE;
    CDevice* pDevice = pTransport->pfnCreate(type);
    if (pDevice == nullptr)
        return TSR_NO_MEMORY;

    TSRV tsrv = pDevice->_CreateDevice(name, &slotId);
    if (tsrv != TSR_OK) {
        // The object exists although the connection failed, so it is given back here; out stays
        // untouched.
        pDevice->Release();
        return tsrv;
    }
    *out = pDevice;
    return TSR_OK;
}
