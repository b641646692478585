// Device-interface notification over RegisterDeviceNotificationA.
#include <windows.h>

#include <dbt.h>

#include "platform/PlatDevNotify.h"

namespace plat {

namespace {

// GUID_DEVINTERFACE_CDROM and GUID_DEVINTERFACE_VOLUME.
const GUID kCdRomInterface = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kVolumeInterface = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The fields take 4 + 4 + 4 + 16 bytes plus one name character, 29 in all, padded to 32. The size
// goes into dbcc_size, so a packing change would alter what Windows is told.
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32, "device-interface filter of 32 bytes");

}  // namespace

// Asks for device messages to be sent to the window. The returned handle is null on failure and
// otherwise has to be passed to UnregisterDeviceInterfaceNotification.
DEVNOTIFY_T RegisterDeviceInterfaceNotification(HWND_T hwnd, DevInterface kind)
{
    if (hwnd == nullptr)
        return nullptr;
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // Any kind other than CdRom selects the volume interface.
    filter.dbcc_classguid = kind == DevInterface::CdRom ? kCdRomInterface : kVolumeInterface;
    return ::RegisterDeviceNotificationA(static_cast<HWND>(hwnd), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

bool UnregisterDeviceInterfaceNotification(DEVNOTIFY_T notification)
{
    if (notification == nullptr)
        return false;
    return ::UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(notification)) != FALSE;
}

// WinSCard's readers come and go with the devices that hold them.
bool CardEventsAnnounceTokens() { return false; }

void SetDevWatchRootsForTests(const DevWatchRoots*) {}

}  // namespace plat

namespace plat {

// Nothing to release: this backend keeps no state between calls.
void ReleaseIdleDevNotifyState() {}

}  // namespace plat
