// Small readers of a sysfs tree for the device backends.
#pragma once

#include <string>
#include <vector>

namespace plat {
namespace sysfs {

// The entries of a directory whose names start with prefix, in natural order (sg2 before
// sg10). False when the directory cannot be read.
bool ListDir(const std::string& dir, const char* prefix, std::vector<std::string>* out);
// The first 4096 bytes of a file; false when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string* out);
// True when the entry's resolved path passes through a USB device.
bool ResolvesThroughUsb(const std::string& entry);

}  // namespace sysfs
}  // namespace plat
