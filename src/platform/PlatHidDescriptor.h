// The report lengths a HID report descriptor declares, as the Windows HID library reports
// them: per kind (input, output, feature) the longest report over its report ids, in bytes,
// plus the report-id byte; 0 when the kind has no report. The descriptor is untrusted
// input: lengths beyond 0xFFFF or a malformed item end the parse with false.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/PlatHid.h"

namespace plat {

// False for a malformed descriptor (caps then untouched). *usesIds tells whether any
// report id item was seen (hidraw then puts the id in front of its reports itself).
bool ParseHidReportDescriptor(const uint8_t* desc, size_t len, HidCaps* caps, bool* usesIds);

}  // namespace plat
