/*
 * Carries token commands over SCSI pass-through. Enumeration lists the interface paths of one
 * device class and keeps those IsOwnDevicePath accepts; such a path is later opened into the
 * single handle the object holds. An exchange then needs that open handle and runs two SCSI
 * commands in order, one writing the framed command and one reading the framed reply, which
 * UdkParseReplyFrame splits into data and status word. Locking and chaining are left to the
 * CDevice base.
 */
#include "cspp11/TSKeyMgr/CDevUdk.h"

#include <cstring>
#include <new>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "platform/PlatWipe.h"

namespace {

const u8 kSendCdb[12] = {0xFA, 0x3A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const u8 kRecvCdb[12] = {0xFA, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The request keeps the data pointer, not a copy, so the buffer must outlive the Execute call.
void FillRequest(plat::ScsiCommand* req, const u8* cdb, u8 direction, u8* data, u32 dataLen)
{
    req->pathId = 0;
    req->targetId = UDK_TARGET_ID;
    req->lun = 0;
    req->cdbLen = 12;
    std::memcpy(req->cdb, cdb, 12);
    req->direction = direction;
    req->data = data;
    req->dataLen = dataLen;
    req->timeoutSec = UDK_SCSI_TIMEOUT_S;
}

// Looks at four bytes only, so the caller must already have checked that the command is at least
// that long.
bool IsResetRequest(const u8* cmd) { return cmd[0] == 0 && cmd[1] == 0 && cmd[2] == 0 && cmd[3] == 0; }

}  // namespace

CDevUdk::CDevUdk() : m_hDevice(0) {}

// Closing has to happen here, because the base class declares __CloseDevice pure and its
// destructor does not call it.
CDevUdk::~CDevUdk() { __CloseDevice(); }

TSRV CDevUdk::GetDevType(u32* type)
{
    if (type == nullptr)
        return TSR_INVALID_PARAM;
    *type = 0;
    // The upper-case patterns match because _CreateDevice upper-cases the stored name unless
    // m_bKeepNameCase is set.
    if (std::strstr(m_szDevName, "USBSTOR#DISK") != nullptr)
        *type = DEV_TYPE_UDK_DISK;
    else if (std::strstr(m_szDevName, "USBSTOR#CDROM") != nullptr)
        *type = DEV_TYPE_UDK_CDROM;
    return TSR_OK;
}

TSRV CDevUdk::EnumDevice(char names[][TS_DEV_NAME_LEN], u32* count, u32* type)
{
    if (names == nullptr || count == nullptr || type == nullptr)
        return TSR_INVALID_PARAM;
    // Clears the whole table, so names must have TS_MAX_DEV_SUM rows whatever the number of
    // devices found.
    std::memset(names, 0, TS_MAX_DEV_SUM * TS_DEV_NAME_LEN);
    *count = 0;
    // A type other than the disk one is listed as CD-ROM.
    const u32 nClass = *type == DEV_TYPE_UDK_DISK ? plat::SCSI_CLASS_DISK : plat::SCSI_CLASS_CDROM;
    std::vector<std::string> vecPaths;
    if (plat::GetScsi()->ListInterfaces(nClass, &vecPaths) != 0)
        return TSR_NOT_SUPPORTED;
    for (const std::string& strPath : vecPaths) {
        if (*count >= TS_MAX_DEV_SUM)
            break;
        if (!IsOwnDevicePath(strPath.c_str(), *type))
            continue;
        // A path of exactly TS_DEV_NAME_LEN characters is skipped too, since its terminator would
        // not fit.
        if (strPath.size() >= TS_DEV_NAME_LEN) {
            TS_LOG(TS_LOG_ERR, "CDevUdk::EnumDevice path of %u characters skipped", static_cast<u32>(strPath.size()));
            continue;
        }
        std::memcpy(names[*count], strPath.c_str(), strPath.size() + 1);
        ++*count;
    }
    return TSR_OK;
}

TSRV CDevUdk::__OpenDevice(const char* name)
{
    if (name == nullptr)
        return TSR_INVALID_PARAM;
    // Reopening drops the old handle first, so a failed open leaves the object closed rather than
    // on the previous device.
    if (m_hDevice != 0) {
        __CloseDevice();
        m_szDevName[0] = '\0';
    }
    plat::SCSI_HANDLE h = 0;
    const u32 rv = plat::GetScsi()->Open(name, &h);
    if (rv != 0 || h == 0) {
        TS_LOG(TS_LOG_ERR, "CreateFile %s failed, LastError:0x%08x", name, rv);
        return TSR_DEVICE_ERROR;
    }
    m_hDevice = h;
    return TSR_OK;
}

void CDevUdk::__CloseDevice()
{
    if (m_hDevice == 0)
        return;
    plat::GetScsi()->Close(m_hDevice);
    m_hDevice = 0;
}

TSRV CDevUdk::__SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen)
{
    if (m_hDevice == 0 || cmd == nullptr || cmdLen == nullptr || resp == nullptr || respLen == nullptr || *cmdLen < 5 ||
        *cmdLen > UDK_MAX_APDU)
        return TSR_INVALID_PARAM;
    plat::IScsi* pScsi = plat::GetScsi();
    const u32 n = *cmdLen;

    // Both frames may carry PINs, keys or their cryptograms.
    u8 byFrame[UDK_FRAME_LEN];
    u8 byReply[UDK_FRAME_LEN];
    // Declared before the first return that follows, so both frames are wiped on each way out.
    CScopedWipe wipeFrame(byFrame, sizeof(byFrame));
    CScopedWipe wipeReply(byReply, sizeof(byReply));
    // Frame header: 0x43, then the command length, high byte first. A 300-byte command gives 43 01
    // 2C and a transfer of 303 bytes.
    byFrame[0] = 0x43;
    byFrame[1] = static_cast<u8>(n >> 8);
    byFrame[2] = static_cast<u8>(n & 0xFF);
    std::memcpy(byFrame + 3, cmd, n);

    plat::ScsiCommand req;
    FillRequest(&req, kSendCdb, plat::SCSI_DATA_OUT, byFrame, n + 3);
    u32 rv = pScsi->Execute(m_hDevice, &req);
    if (rv != 0) {
        TS_LOG(TS_LOG_ERR, "CDevUdk::__SendAPDU send request failed, LastError:0x%08x", rv);
        return TSR_DEVICE_ERROR;
    }
    if (req.senseLen != 0)
        return TSR_SCSI_SEND_SENSE;

    // Zeroed so that a transfer that delivers nothing reads as length 0, which is refused for an
    // ordinary command.
    std::memset(byReply, 0, sizeof(byReply));
    // Starts from a fresh request so that no result field of the send carries over into the
    // receive.
    req = plat::ScsiCommand();
    FillRequest(&req, kRecvCdb, plat::SCSI_DATA_IN, byReply, UDK_FRAME_LEN);
    rv = pScsi->Execute(m_hDevice, &req);
    if (rv != 0) {
        TS_LOG(TS_LOG_ERR, "CDevUdk::__SendAPDU receive request failed, LastError:0x%08x", rv);
        return TSR_DEVICE_ERROR;
    }
    if (req.senseLen != 0)
        return TSR_SCSI_RECV_SENSE;

    return UdkParseReplyFrame(byReply, IsResetRequest(cmd), resp, respLen);
}

TSRV UdkParseReplyFrame(const u8* reply, bool reset, u8* resp, u32* respLen)
{
    // The reply's length must stay inside the frame, and an ordinary answer ends with its
    // status word.
    const u32 nAnswer = static_cast<u32>(reply[1]) << 8 | reply[2];
    if (nAnswer > UDK_FRAME_LEN - 3 || (!reset && nAnswer < 2)) {
        TS_LOG(TS_LOG_ERR, "CDevUdk::__SendAPDU reply length %u refused", nAnswer);
        return TSR_RECV_FAILED;
    }
    const u32 nData = reset ? nAnswer : nAnswer - 2;
    // For a length field of 00 12, nAnswer is 18 and nData 16, so the data are reply[3] to
    // reply[18] and the status word is reply[19] and reply[20].
    const TSRV result = reset ? TSR_OK : CARD_SW(static_cast<u16>(reply[3 + nData] << 8 | reply[4 + nData]));
    if (nData > *respLen)
        return TSR_BUFFER_TOO_SMALL;
    if (nData != 0)
        std::memcpy(resp, reply + 3, nData);
    *respLen = nData;
    return result;
}

TSRV UdkEnumerate(u32 type, std::vector<std::string>* names)
{
    char(*pNames)[TS_DEV_NAME_LEN] = new (std::nothrow) char[TS_MAX_DEV_SUM][TS_DEV_NAME_LEN];
    if (pNames == nullptr)
        return TSR_NO_MEMORY;
    u32 nCount = 0;
    u32 nType = type;
    const TSRV tsrv = CDevUdk::EnumDevice(pNames, &nCount, &nType);
    // When EnumDevice fails the count is still 0, so nothing is appended; names already in the
    // vector stay.
    for (u32 i = 0; i < nCount && i < TS_MAX_DEV_SUM; ++i)
        names->emplace_back(pNames[i]);
    delete[] pNames;
    return tsrv;
}

CDevice* UdkCreate(u32 type)
{
    (void)type;
    return new (std::nothrow) CDevUdk();
}
