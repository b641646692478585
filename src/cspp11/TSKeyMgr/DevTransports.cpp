// The transports the library carries, by device type.
#include "cspp11/TSKeyMgr/CDevCCID.h"
#include "cspp11/TSKeyMgr/CDevHID.h"
#include "cspp11/TSKeyMgr/CDevSD.h"
#include "cspp11/TSKeyMgr/CDevUdk.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"

// Picks the enumerate and create functions for one device type; both mass-storage types share a
// pair. The type is matched as a whole value, so a combined mask such as 0x1A gives two null
// pointers, as an unknown type does.
DevTransport BuiltInDevTransport(u32 type)
{
    DevTransport transport = {nullptr, nullptr};
    switch (type) {
    case DEV_TYPE_CCID:
        transport.pfnEnumerate = &CCIDEnumerate;
        transport.pfnCreate = &CCIDCreate;
        break;
    case DEV_TYPE_UDK_DISK:
    case DEV_TYPE_UDK_CDROM:
        transport.pfnEnumerate = &UdkEnumerate;
        transport.pfnCreate = &UdkCreate;
        break;
    case DEV_TYPE_HID:
        transport.pfnEnumerate = &HIDEnumerate;
        transport.pfnCreate = &HIDCreate;
        break;
    case DEV_TYPE_SD:
        transport.pfnEnumerate = &SDEnumerate;
        transport.pfnCreate = &SDCreate;
        break;
    default: break;
    }
    return transport;
}

// Of the transports above, only the PC/SC one has a final step here.
void DevTransportsFinal() { CDevCCID::ReleaseServiceContext(); }
