// The pure parts of the POSIX device backends, kept apart so that tests reach them without
// devices: the Windows-shaped names of SCSI-generic and hidraw devices, built from untrusted
// sysfs strings, and the way back from such a name to the device node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {
namespace devpaths {

// The interface-class GUIDs the names end with.
extern const char* const kDiskClassGuid;   // {53f56307-b6bf-11d0-94f2-00a0c91efb8b}
extern const char* const kCdromClassGuid;  // {53f56308-b6bf-11d0-94f2-00a0c91efb8b}

// A sysfs string made safe for a path part: trailing blanks and newlines dropped, ASCII
// letters lower-cased, digits and '-' kept, everything else '_', at most maxLen
// characters.
std::string SanitizeIdString(const std::string& raw, size_t maxLen);

// "\\?\usbstor#cdrom&ven_<v>&prod_<m>#<node>#<guid>" (disk for SCSI_CLASS_DISK). node is
// "sgN"; vendor and model are sanitised here (8 and 16 characters at most).
std::string UsbstorPath(uint32_t devClass, const std::string& vendor, const std::string& model,
                        const std::string& node);

// "\\?\hid#vid_xxxx&pid_xxxx#<node>" with four lower-case hexadecimal digits each.
std::string HidPath(uint16_t vendorId, uint16_t productId, const std::string& node);

// The device node a name of the two shapes above names: the part after the second '#'
// (up to the next '#' or the end), accepted only as prefix followed by 1 to 5 digits
// ("sg" or "hidraw", letter case ignored), returned lower-case. Empty when the name has no
// such part.
std::string NodeFromPath(const std::string& path, const char* prefix);

// Reads "HID_ID=bbbb:vvvvvvvv:pppppppp" out of a uevent text; false without one.
bool ParseHidUevent(const std::string& uevent, uint16_t* vendorId, uint16_t* productId);

}  // namespace devpaths
}  // namespace plat
