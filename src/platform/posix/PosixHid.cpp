/*
 * Finds HID devices through sysfs and talks to them through hidraw nodes, with Windows error
 * numbers and report layout. A path from ListInterfaces goes to Open, whose handle the other calls
 * take until Close. Read and Write first wait in PollFor, since the descriptor is non-blocking.
 * GetCaps also records whether the device uses report ids, and Read relies on that record, so
 * GetCaps has to come before Read on a device with ids. The mutex guards this record and not the
 * I/O.
 */
#include "platform/posix/PosixHid.h"
#include "platform/PlatStaticInstance.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/PlatDevPaths.h"
#include "platform/PlatHidDescriptor.h"
#include "platform/PlatWipe.h"
#include "platform/posix/PosixSysfs.h"

namespace plat {

namespace {

// A handle is the descriptor plus one: descriptor 0 becomes handle 1, which leaves 0 free to mean
// "no handle".
int Fd(HID_HANDLE h) { return static_cast<int>(h - 1); }

// Waits until the descriptor is ready for the events; 0, HID_ERROR_TIMEOUT or an error.
uint32_t PollFor(int fd, short events, uint32_t timeoutMs)
{
    pollfd pfd{fd, events, 0};
    for (;;) {
        // poll takes a signed int, so anything above 0x7FFFFFFF, such as 0xFFFFFFFF, becomes -1
        // and waits without limit.
        const int ms = timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs);
        const int r = poll(&pfd, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return HidErrorFromErrno(errno);
        if (r == 0)
            return HID_ERROR_TIMEOUT;
        // poll reports these flags even though they were not asked for. They are tested before
        // success, so a device that is gone counts as not connected even if data is still
        // readable.
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
            return HID_ERROR_NOT_CONNECTED;
        return 0;
    }
}

}  // namespace

uint32_t HidErrorFromErrno(int err)
{
    switch (err) {
    case ETIMEDOUT: return HID_ERROR_TIMEOUT;
    case ENODEV:
    case ENXIO:
    case ENOENT:
    case EPIPE:
    case ESHUTDOWN: return HID_ERROR_NOT_CONNECTED;
    default: return HID_ERROR_GEN_FAILURE;
    }
}

void HidAddIdByte(uint8_t* report, uint32_t room, uint32_t* len, bool usesIds)
{
    if (usesIds || room == 0)
        return;
    uint32_t n = *len;
    // One byte of room is kept for the id. With room 64, a length of 63 gives a 64-byte report,
    // while a length of 64 is cut to 63 first.
    if (n > room - 1)
        n = room - 1;
    // Source and target overlap by all but one byte, hence memmove.
    std::memmove(report + 1, report, n);
    report[0] = 0;
    *len = n + 1;
}

CPosixHid::CPosixHid(const std::string& sysRoot, const std::string& devRoot) : m_strSys(sysRoot), m_strDev(devRoot) {}

uint32_t CPosixHid::ListInterfaces(std::vector<std::string>* paths)
{
    if (paths == nullptr)
        return HID_ERROR_GEN_FAILURE;
    paths->clear();
    const std::string strClass = m_strSys + "/class/hidraw";
    std::vector<std::string> vecNodes;
    if (!sysfs::ListDir(strClass, "hidraw", &vecNodes))
        return HID_ERROR_GEN_FAILURE;
    for (const std::string& strNode : vecNodes) {
        std::string strUevent;
        uint16_t vid = 0, pid = 0;
        // A node whose uevent cannot be read or parsed, for instance because the device was just
        // unplugged, is left out without failing the whole listing.
        if (!sysfs::ReadSmallFile(strClass + "/" + strNode + "/device/uevent", &strUevent) ||
            !devpaths::ParseHidUevent(strUevent, &vid, &pid))
            continue;
        paths->push_back(devpaths::HidPath(vid, pid, strNode));
    }
    return 0;
}

uint32_t CPosixHid::Open(const std::string& path, HID_HANDLE* out)
{
    if (out == nullptr)
        return HID_ERROR_GEN_FAILURE;
    *out = 0;
    const std::string strNode = devpaths::NodeFromPath(path, "hidraw");
    if (strNode.empty())
        return HID_ERROR_NOT_CONNECTED;
    // Non-blocking, so that the time limit lies in PollFor and a later read or write cannot hang.
    const int fd = ::open((m_strDev + "/" + strNode).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return HidErrorFromErrno(errno);
    *out = static_cast<HID_HANDLE>(fd) + 1;
    return 0;
}

void CPosixHid::Close(HID_HANDLE h)
{
    if (h == 0)
        return;
    {
        // The entry goes before the descriptor is closed. Once closed, its number can be given to
        // a parallel Open, and a late erase would drop the record of that new handle.
        std::lock_guard<std::mutex> lock(m_mtx);
        m_mapUsesIds.erase(h);
    }
    ::close(Fd(h));
}

uint32_t CPosixHid::GetCaps(HID_HANDLE h, HidCaps* caps)
{
    if (h == 0 || caps == nullptr)
        return HID_ERROR_GEN_FAILURE;
    int nSize = 0;
    if (ioctl(Fd(h), HIDIOCGRDESCSIZE, &nSize) < 0)
        return HidErrorFromErrno(errno);
    // The size is checked before it goes into desc, whose value array holds
    // HID_MAX_DESCRIPTOR_SIZE bytes.
    if (nSize < 0 || nSize > HID_MAX_DESCRIPTOR_SIZE)
        return HID_ERROR_GEN_FAILURE;
    hidraw_report_descriptor desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.size = static_cast<uint32_t>(nSize);
    if (ioctl(Fd(h), HIDIOCGRDESC, &desc) < 0)
        return HidErrorFromErrno(errno);
    bool bIds = false;
    if (!ParseHidReportDescriptor(desc.value, desc.size, caps, &bIds))
        return HID_ERROR_GEN_FAILURE;
    // Reached only after a successful parse, so a failed call leaves an earlier record as it was.
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapUsesIds[h] = bIds;
    return 0;
}

bool CPosixHid::UsesIds(HID_HANDLE h)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapUsesIds.find(h);
    // A handle without a record counts as a device without ids.
    return it != m_mapUsesIds.end() && it->second;
}

uint32_t CPosixHid::Write(HID_HANDLE h, const uint8_t* report, uint32_t len, uint32_t timeoutMs)
{
    if (h == 0 || report == nullptr || len == 0)
        return HID_ERROR_GEN_FAILURE;
    const uint32_t rv = PollFor(Fd(h), POLLOUT, timeoutMs);
    if (rv != 0)
        return rv;
    // hidraw takes the id byte first in every case (0 for a device without ids).
    const ssize_t n = ::write(Fd(h), report, len);
    if (n < 0)
        return HidErrorFromErrno(errno);
    return static_cast<uint32_t>(n) == len ? 0 : HID_ERROR_GEN_FAILURE;
}

uint32_t CPosixHid::Read(HID_HANDLE h, uint8_t* report, uint32_t len, uint32_t timeoutMs, uint32_t* got)
{
    if (h == 0 || report == nullptr || len == 0 || got == nullptr)
        return HID_ERROR_GEN_FAILURE;
    *got = 0;
    const uint32_t rv = PollFor(Fd(h), POLLIN, timeoutMs);
    if (rv != 0)
        return rv;
    const bool bIds = UsesIds(h);
    // Without ids one byte is held back for the id. With len 65, at most 64 bytes are read,
    // HidAddIdByte moves them up by one and *got becomes 65.
    const ssize_t n = ::read(Fd(h), report, bIds ? len : len - 1);
    if (n < 0)
        return HidErrorFromErrno(errno);
    uint32_t nGot = static_cast<uint32_t>(n);
    HidAddIdByte(report, len, &nGot, bIds);
    *got = nGot;
    return 0;
}

uint32_t CPosixHid::SetFeature(HID_HANDLE h, const uint8_t* report, uint32_t len)
{
    if (h == 0 || report == nullptr || len == 0)
        return HID_ERROR_GEN_FAILURE;
    // The report carries commands with keys and PIN cryptograms: its copy is wiped.
    WipedBytes buf(report, report + len);
    if (ioctl(Fd(h), HIDIOCSFEATURE(len), buf.data()) < 0)
        return HidErrorFromErrno(errno);
    return 0;
}

uint32_t CPosixHid::GetFeature(HID_HANDLE h, uint8_t* report, uint32_t len)
{
    if (h == 0 || report == nullptr || len == 0)
        return HID_ERROR_GEN_FAILURE;
    // The length is part of the request number. hidraw takes the wanted report id from report[0],
    // so the caller sets it before the call.
    const int n = ioctl(Fd(h), HIDIOCGFEATURE(len), report);
    if (n < 0)
        return HidErrorFromErrno(errno);
    return 0;
}

// Asks the device nothing: the buffer is zeroed and any nonzero handle succeeds.
uint32_t CPosixHid::GetConfiguration(HID_HANDLE h, uint8_t* buf, uint32_t len)
{
    if (buf != nullptr && len != 0)
        std::memset(buf, 0, len);
    return h == 0 ? HID_ERROR_GEN_FAILURE : 0;
}

IHid* SystemHid()
{
    static CStaticInstance<CPosixHid> s_instance("/sys", "/dev");
    return s_instance.Get();
}

}  // namespace plat
