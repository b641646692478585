// The USB mass-storage transport: a token seen as a CD-ROM-class (type 2) or disk-class
// (type 1) device, reached by two vendor-specific SCSI commands per exchange, one that
// sends the framed command and one that fetches the framed reply. Its device name is the
// device interface path.
#pragma once

#include <string>
#include <vector>

#include "cspp11/TSKeyMgr/CDevice.h"
#include "platform/PlatScsi.h"

// The framing both SCSI commands use.
#define UDK_FRAME_LEN 512u
#define UDK_MAX_APDU 509u        // a command frame is n + 3 bytes of the 512
#define UDK_SCSI_TIMEOUT_S 300u  // pass-through time-out of either command
#define UDK_TARGET_ID 1u

class CDevUdk : public CDevice {
public:
    CDevUdk();
    ~CDevUdk() override;

    // 1 when the device name names a disk-class device, 2 a CD-ROM-class one, else 0.
    TSRV GetDevType(u32* type) override;

    // Clears the 12 names and lists the maker's present devices of the class of *type
    // (1 or 2), at most 12; 0, or TSR_NOT_SUPPORTED when the list cannot be obtained.
    static TSRV EnumDevice(char names[][TS_DEV_NAME_LEN], u32* count, u32* type);

    TSRV __OpenDevice(const char* name) override;
    void __CloseDevice() override;
    TSRV __SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen) override;

private:
    plat::SCSI_HANDLE m_hDevice;
};

// The answer of a reply frame (UDK_FRAME_LEN bytes): its data copied to resp (room
// *respLen) and, unless it answers the reset request, its status word; TSR_RECV_FAILED for
// a length beyond the frame or without room for a status word, TSR_BUFFER_TOO_SMALL when
// the data do not fit (nothing copied).
TSRV UdkParseReplyFrame(const u8* reply, bool reset, u8* resp, u32* respLen);

// The transport's entry points for the enumeration and creation by device type.
TSRV UdkEnumerate(u32 type, std::vector<std::string>* names);
CDevice* UdkCreate(u32 type);
