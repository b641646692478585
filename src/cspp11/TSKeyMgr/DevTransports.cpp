// The transports the library carries, by device type.
#include "cspp11/TSKeyMgr/DevGlobals.h"

DevTransport BuiltInDevTransport(u32 type)
{
    DevTransport transport = {nullptr, nullptr};
    // The mass-storage, HID and SD-card transports are not part of the library yet: they
    // list no devices.
    (void)type;
    return transport;
}

void DevTransportsFinal()
{
}
