// SCSI pass-through over SetupAPI and IOCTL_SCSI_PASS_THROUGH_DIRECT.
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/PlatScsi.h"
#include "platform/win32/WinDevInterfaces.h"

namespace plat {

namespace {

// Sends SCSI commands to disks and CD-ROM drives through the Windows pass-through request.
// ListInterfaces finds device paths, Open turns one into a handle, Execute runs commands on it and
// Close releases it, with SystemScsi supplying the shared object. The uint32_t results of Open and
// Execute are Win32 error codes, 0 for success; the device's own verdict comes back separately in
// the command's scsiStatus and sense.
const GUID kDiskClass = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kCdromClass = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The request block with its sense area directly after the structure.
struct SptdWithSense {
    SCSI_PASS_THROUGH_DIRECT sptd;
    UCHAR sense[SCSI_SENSE_ROOM];
};

class CWinScsi : public IScsi {
public:
    uint32_t ListInterfaces(uint32_t devClass, std::vector<std::string>* paths) override
    {
        // Any class other than SCSI_CLASS_DISK selects the CD-ROM interface.
        return ListDeviceInterfaces(devClass == SCSI_CLASS_DISK ? kDiskClass : kCdromClass, paths);
    }
    uint32_t Open(const std::string& path, SCSI_HANDLE* out) override
    {
        if (out == nullptr)
            return ERROR_INVALID_PARAMETER;
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        // Failure is stored as 0, the value that Close ignores and Execute rejects.
        if (h == INVALID_HANDLE_VALUE) {
            *out = 0;
            return GetLastError();
        }
        *out = reinterpret_cast<SCSI_HANDLE>(h);
        return 0;
    }
    void Close(SCSI_HANDLE h) override
    {
        if (h != 0)
            CloseHandle(reinterpret_cast<HANDLE>(h));
    }
    uint32_t Execute(SCSI_HANDLE h, ScsiCommand* cmd) override
    {
        if (h == 0 || cmd == nullptr)
            return ERROR_INVALID_HANDLE;
        SptdWithSense req;
        std::memset(&req, 0, sizeof(req));
        req.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
        req.sptd.PathId = cmd->pathId;
        req.sptd.TargetId = cmd->targetId;
        req.sptd.Lun = cmd->lun;
        // Limits the copy below to the structure's Cdb array.
        req.sptd.CdbLength = cmd->cdbLen > sizeof(req.sptd.Cdb) ? sizeof(req.sptd.Cdb) : cmd->cdbLen;
        std::memcpy(req.sptd.Cdb, cmd->cdb, req.sptd.CdbLength);
        req.sptd.SenseInfoLength = SCSI_SENSE_ROOM;
        // The driver finds the sense area by its offset from the start of the request, not by a
        // pointer.
        req.sptd.SenseInfoOffset = offsetof(SptdWithSense, sense);
        req.sptd.DataIn = cmd->direction;
        req.sptd.DataTransferLength = cmd->dataLen;
        req.sptd.DataBuffer = cmd->data;
        req.sptd.TimeOutValue = cmd->timeoutSec;
        DWORD nReturned = 0;
        // One block serves as input and output, so status and sense return in req. On failure cmd
        // is left unchanged.
        if (!DeviceIoControl(reinterpret_cast<HANDLE>(h), IOCTL_SCSI_PASS_THROUGH_DIRECT, &req, sizeof(req), &req,
                             sizeof(req), &nReturned, nullptr))
            return GetLastError();
        cmd->scsiStatus = req.sptd.ScsiStatus;
        // Success here means the request was carried out; the device may still have refused the
        // command, so callers must look at scsiStatus.
        cmd->senseLen = req.sptd.SenseInfoLength > SCSI_SENSE_ROOM ? SCSI_SENSE_ROOM : req.sptd.SenseInfoLength;
        std::memcpy(cmd->sense, req.sense, cmd->senseLen);
        return 0;
    }
};

}  // namespace

IScsi* SystemScsi()
{
    static CWinScsi* s_p = new CWinScsi();
    return s_p;
}

}  // namespace plat
