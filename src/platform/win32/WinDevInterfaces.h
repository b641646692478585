// The device-interface listing both USB backends share (SetupAPI).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace plat {

// The paths of the present devices that expose the interface class, in SetupAPI's order.
// Non-zero (the system's error) when the list cannot be obtained.
uint32_t ListDeviceInterfaces(const GUID& cls, std::vector<std::string>* paths);

}  // namespace plat
