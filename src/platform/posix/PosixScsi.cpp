/*
 * Finds USB disks and CD drives in sysfs and runs SCSI commands on their sg nodes. ListInterfaces
 * builds path strings, and Open takes the node name back out of such a path and returns a handle
 * for Execute and finally Close. Execute lets FillSgHeader describe the command, issues the ioctl
 * and has SgResult turn the outcome into 0 or an errno value.
 */
#include "platform/posix/PosixScsi.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/PlatDevPaths.h"
#include "platform/posix/PosixSysfs.h"

namespace plat {

void FillSgHeader(ScsiCommand* cmd, sg_io_hdr_t* hdr)
{
    // Fields not set below must be 0; a non-zero iovec_count, for instance, would make the driver
    // read dxferp as a scatter list.
    std::memset(hdr, 0, sizeof(*hdr));
    hdr->interface_id = 'S';
    switch (cmd->direction) {
    case SCSI_DATA_OUT: hdr->dxfer_direction = SG_DXFER_TO_DEV; break;
    case SCSI_DATA_IN: hdr->dxfer_direction = SG_DXFER_FROM_DEV; break;
    default: hdr->dxfer_direction = SG_DXFER_NONE; break;
    }
    hdr->cmd_len = std::min<uint8_t>(cmd->cdbLen, static_cast<uint8_t>(SCSI_CDB_ROOM));
    // The header only points at the caller's buffers, so they must stay valid until the ioctl
    // returns.
    hdr->cmdp = cmd->cdb;
    hdr->mx_sb_len = static_cast<unsigned char>(SCSI_SENSE_ROOM);
    hdr->sbp = cmd->sense;
    hdr->dxfer_len = cmd->direction == SCSI_DATA_NONE ? 0 : cmd->dataLen;
    hdr->dxferp = cmd->direction == SCSI_DATA_NONE ? nullptr : cmd->data;
    // Milliseconds; a time-out beyond what the field holds becomes the largest one.
    const uint64_t ms = static_cast<uint64_t>(cmd->timeoutSec) * 1000u;
    // 4294967 seconds gives 4294967000 and fits; 4294968 gives 4294968000 and is capped.
    hdr->timeout = ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(ms);
    // The ids are the host adapter's own on Linux; the node names the device.
    hdr->flags = 0;
}

uint32_t SgResult(const sg_io_hdr_t& hdr, ScsiCommand* cmd)
{
    const unsigned kDriverSense = 0x08;  // DRIVER_SENSE: sense data came with the status
    cmd->scsiStatus = hdr.status;
    cmd->senseLen = hdr.sb_len_wr > SCSI_SENSE_ROOM ? static_cast<uint8_t>(SCSI_SENSE_ROOM) : hdr.sb_len_wr;
    // A driver_status of 0x08 alone passes, while 0x0E leaves 0x06 and gives EIO. A non-zero SCSI
    // status is not an error here, so callers must check scsiStatus even after 0.
    if (hdr.host_status != 0 || (hdr.driver_status & ~kDriverSense) != 0)
        return EIO;
    return 0;
}

CPosixScsi::CPosixScsi(const std::string& sysRoot, const std::string& devRoot) : m_strSys(sysRoot), m_strDev(devRoot) {}

uint32_t CPosixScsi::ListInterfaces(uint32_t devClass, std::vector<std::string>* paths)
{
    if (paths == nullptr)
        return EINVAL;
    paths->clear();
    const std::string strClass = m_strSys + "/class/scsi_generic";
    std::vector<std::string> vecNodes;
    if (!sysfs::ListDir(strClass, "sg", &vecNodes))
        return ENOENT;
    // SCSI peripheral device types: 0 direct access (disk), 5 CD/DVD.
    const int nWanted = devClass == SCSI_CLASS_DISK ? 0 : 5;
    for (const std::string& strNode : vecNodes) {
        const std::string strEntry = strClass + "/" + strNode;
        if (!sysfs::ResolvesThroughUsb(strEntry))
            continue;
        std::string strType;
        if (!sysfs::ReadSmallFile(strEntry + "/device/type", &strType) || std::atoi(strType.c_str()) != nWanted)
            continue;
        std::string strVendor, strModel;
        // A failed read is ignored, so the device is still listed.
        sysfs::ReadSmallFile(strEntry + "/device/vendor", &strVendor);
        sysfs::ReadSmallFile(strEntry + "/device/model", &strModel);
        paths->push_back(devpaths::UsbstorPath(devClass, strVendor, strModel, strNode));
    }
    return 0;
}

uint32_t CPosixScsi::Open(const std::string& path, SCSI_HANDLE* out)
{
    if (out == nullptr)
        return EINVAL;
    *out = 0;
    const std::string strNode = devpaths::NodeFromPath(path, "sg");
    if (strNode.empty())
        return ENOENT;
    // O_NONBLOCK keeps the open from waiting while another process holds the node exclusively.
    const int fd = ::open((m_strDev + "/" + strNode).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return static_cast<uint32_t>(errno);
    // Blocking from here: SG_IO waits for its command.
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    *out = static_cast<SCSI_HANDLE>(fd) + 1;
    return 0;
}

void CPosixScsi::Close(SCSI_HANDLE h)
{
    // A handle is the descriptor plus one, which leaves 0 free to mean none: descriptor 0 is
    // handle 1.
    if (h != 0)
        ::close(static_cast<int>(h - 1));
}

uint32_t CPosixScsi::Execute(SCSI_HANDLE h, ScsiCommand* cmd)
{
    if (h == 0 || cmd == nullptr)
        return EBADF;
    sg_io_hdr_t hdr;
    FillSgHeader(cmd, &hdr);
    int rc;
    do {
        rc = ioctl(static_cast<int>(h - 1), SG_IO, &hdr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return static_cast<uint32_t>(errno);
    return SgResult(hdr, cmd);
}

IScsi* SystemScsi()
{
    // Never deleted, so it stays usable while static destructors run.
    static CPosixScsi* s_p = new CPosixScsi("/sys", "/dev");
    return s_p;
}

}  // namespace plat
