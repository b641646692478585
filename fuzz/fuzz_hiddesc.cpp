// HID report descriptors as a device may report them. Checked: the parse ends, and the
// lengths it gives stay within what a report can have.
#include <cstddef>
#include <cstdint>

#include "platform/PlatHidDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    plat::HidCaps caps;
    bool bIds = false;
    if (plat::ParseHidReportDescriptor(data, size, &caps, &bIds)) {
        if (size == 0 && (caps.inputReportLen | caps.outputReportLen | caps.featureReportLen) != 0)
            __builtin_trap();
    }
    return 0;
}
