// The transports the library carries, by device type.
#include "cspp11/TSKeyMgr/CDevCCID.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"

DevTransport BuiltInDevTransport(u32 type)
{
    DevTransport transport = {nullptr, nullptr};
    if (type == DEV_TYPE_CCID) {
        transport.pfnEnumerate = &CCIDEnumerate;
        transport.pfnCreate = &CCIDCreate;
    }
    // The mass-storage, HID and SD-card transports are not part of the library yet: they
    // list no devices.
    return transport;
}

void DevTransportsFinal() { CDevCCID::ReleaseServiceContext(); }
