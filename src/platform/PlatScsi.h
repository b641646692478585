// SCSI pass-through to USB mass-storage devices: the interface paths of one device class
// and the execution of a command block with its data, direction, time-out, ids and a
// 96-byte sense area.
//
// Win32: SetupAPI interface enumeration and IOCTL_SCSI_PASS_THROUGH_DIRECT. POSIX: the USB
// devices of /sys/class/scsi_generic, named in the Windows shape
// "\\?\usbstor#cdrom&ven_<vendor>&prod_<model>#sgN#{class}" (vendor and model lower-cased
// and restricted, see PlatScsiPaths), and SG_IO on /dev/sgN.
//
// Results are the system's error codes (GetLastError, errno); 0 is success.
// GetScsi() is the process-wide instance (the system's unless a test put a double there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Device classes of the interface listing.
const uint32_t SCSI_CLASS_DISK = 1;
const uint32_t SCSI_CLASS_CDROM = 2;

// Data directions (the values of SCSI_IOCTL_DATA_*).
const uint8_t SCSI_DATA_OUT = 0;
const uint8_t SCSI_DATA_IN = 1;
const uint8_t SCSI_DATA_NONE = 2;

const size_t SCSI_SENSE_ROOM = 96;
const size_t SCSI_CDB_ROOM = 16;

typedef uintptr_t SCSI_HANDLE;  // 0 is none

// One command block and what the driver reported about it.
struct ScsiCommand {
    uint8_t pathId = 0;
    uint8_t targetId = 0;
    uint8_t lun = 0;
    uint8_t cdbLen = 0;
    uint8_t cdb[SCSI_CDB_ROOM] = {};
    uint8_t direction = SCSI_DATA_NONE;
    uint8_t* data = nullptr;  // transferred in place
    uint32_t dataLen = 0;
    uint32_t timeoutSec = 0;
    // Out: the sense bytes the driver returned (0 when none) and the SCSI status.
    uint8_t senseLen = 0;
    uint8_t sense[SCSI_SENSE_ROOM] = {};
    uint8_t scsiStatus = 0;
};

class IScsi {
public:
    virtual ~IScsi() = default;
    // The paths of the present interfaces of a class (SCSI_CLASS_*), in the system's
    // order. Non-zero when the list cannot be obtained.
    virtual uint32_t ListInterfaces(uint32_t devClass, std::vector<std::string>* paths) = 0;
    // Opens a path for reading and writing, shared with others, existing devices only.
    virtual uint32_t Open(const std::string& path, SCSI_HANDLE* out) = 0;
    virtual void Close(SCSI_HANDLE h) = 0;
    // Carries out one command block. Non-zero when the request itself failed; sense data
    // of a carried-out request are reported in cmd->senseLen.
    virtual uint32_t Execute(SCSI_HANDLE h, ScsiCommand* cmd) = 0;
};

IScsi* GetScsi();
// Puts a test double in place of the system's service; null puts the system's back.
void SetScsiForTests(IScsi* scsi);

}  // namespace plat
