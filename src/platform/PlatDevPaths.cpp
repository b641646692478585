/*
 * Builds Windows-shaped device names from identity strings and numbers, and recovers the device
 * node from such a name, by string work alone. UsbstorPath passes vendor and model through
 * SanitizeIdString, which lets no '#' through, so the separators NodeFromPath counts are the ones
 * the builders wrote. Both builders put the node after the second '#', where NodeFromPath looks
 * for it. ParseHidUevent yields vendor and product numbers in the 16-bit form HidPath takes.
 */
#include "platform/PlatDevPaths.h"

#include <cstdio>

#include "platform/PlatScsi.h"

namespace plat {
namespace devpaths {

const char* const kDiskClassGuid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const char* const kCdromClassGuid = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

std::string SanitizeIdString(const std::string& raw, size_t maxLen)
{
    // Both ends are trimmed before the length limit applies, so leading spaces do not use up
    // maxLen. With maxLen 8, "  Flash Disk " gives "flash_di".
    size_t n = raw.size();
    while (n > 0 &&
           (raw[n - 1] == ' ' || raw[n - 1] == '\n' || raw[n - 1] == '\t' || raw[n - 1] == '\r' || raw[n - 1] == '\0'))
        --n;
    size_t start = 0;
    while (start < n && raw[start] == ' ')
        ++start;
    std::string out;
    for (size_t i = start; i < n && out.size() < maxLen; ++i) {
        char c = raw[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            c = '_';
        out.push_back(c);
    }
    return out;
}

std::string UsbstorPath(uint32_t devClass, const std::string& vendor, const std::string& model, const std::string& node)
{
    const bool bDisk = devClass == SCSI_CLASS_DISK;
    return std::string("\\\\?\\usbstor#") + (bDisk ? "disk" : "cdrom") + "&ven_" + SanitizeIdString(vendor, 8) +
           "&prod_" + SanitizeIdString(model, 16) + "#" + node + "#" + (bDisk ? kDiskClassGuid : kCdromClassGuid);
}

std::string HidPath(uint16_t vendorId, uint16_t productId, const std::string& node)
{
    char buf[40];
    std::snprintf(buf, sizeof(buf), "vid_%04x&pid_%04x", vendorId, productId);
    return std::string("\\\\?\\hid#") + buf + "#" + node;
}

std::string NodeFromPath(const std::string& path, const char* prefix)
{
    size_t first = path.find('#');
    if (first == std::string::npos)
        return std::string();
    size_t second = path.find('#', first + 1);
    if (second == std::string::npos)
        return std::string();
    size_t end = path.find('#', second + 1);
    std::string part = path.substr(second + 1, end == std::string::npos ? std::string::npos : end - second - 1);
    // Callers may pass the name back upper-cased: the node is matched without case and
    // returned as the system names it.
    const std::string strPrefix = prefix;
    // The part needs at least one and at most five characters after the prefix: "sg" and
    // "sg123456" are both refused.
    if (part.size() <= strPrefix.size() || part.size() > strPrefix.size() + 5)
        return std::string();
    for (size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        // Only the path's character was lower-cased, so prefix itself must be given in lower case.
        if (i < strPrefix.size() ? c != strPrefix[i] : (c < '0' || c > '9'))
            return std::string();
        part[i] = c;
    }
    return part;
}

bool ParseHidUevent(const std::string& uevent, uint16_t* vendorId, uint16_t* productId)
{
    size_t pos = 0;
    while (pos < uevent.size()) {
        size_t end = uevent.find('\n', pos);
        std::string line = uevent.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? uevent.size() : end + 1;
        if (line.compare(0, 7, "HID_ID=") != 0)
            continue;
        unsigned bus = 0, vid = 0, pid = 0;
        char extra = 0;
        // The trailing %c catches anything after the third number, which raises the count to 4 and
        // fails the line. "0003:00001234:0000ABCD" counts 3 and gives 0x1234 and 0xABCD. The
        // outputs are written only after this check.
        if (std::sscanf(line.c_str() + 7, "%x:%x:%x%c", &bus, &vid, &pid, &extra) != 3 || vid > 0xFFFF || pid > 0xFFFF)
            return false;
        *vendorId = static_cast<uint16_t>(vid);
        *productId = static_cast<uint16_t>(pid);
        return true;
    }
    return false;
}

}  // namespace devpaths
}  // namespace plat
