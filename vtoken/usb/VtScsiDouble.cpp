/*
 * Plays the device side of SCSI pass-through for tests, handing each well-formed command to a
 * virtual card and keeping its answer until it is fetched. AddDevice comes first, then Open turns
 * a path into a handle, and Execute routes requests by that handle to Send or Receive. Send runs
 * the card and leaves the answer pending on the device; Receive, from the same handle, frames it
 * and clears the pending state. Queued faults are used up along the way, while violations and
 * calls are collected for the test to read. One mutex guards all of this state.
 */
#include "vtoken/usb/VtScsiDouble.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace vtoken {

namespace {

// Both blocks are compared over all 12 bytes, so a non-zero byte in the tail makes the command
// unknown.
const uint8_t kSendCdb[12] = {0xFA, 0x3A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kRecvCdb[12] = {0xFA, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint32_t kFrameLen = 512;
const uint32_t kNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
const uint32_t kFileNotFound = 2;     // ERROR_FILE_NOT_FOUND
const uint32_t kInvalidHandle = 6;    // ERROR_INVALID_HANDLE
const uint32_t kBadCommand = 22;      // ERROR_BAD_COMMAND

// Sense data of a failed command (fixed format, "hardware error").
const uint8_t kSense[18] = {0x70, 0, 0x04, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x44, 0, 0, 0, 0, 0};

}  // namespace

CVtScsiDouble::CVtScsiDouble() = default;
CVtScsiDouble::~CVtScsiDouble() = default;

void CVtScsiDouble::AddDevice(const std::string& strPath, uint32_t nClass, IVtCard* pCard)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    SDevice dev;
    dev.m_strPath = strPath;
    dev.m_nClass = nClass;
    dev.m_pCard = pCard;
    m_vecDevices.push_back(dev);
}

void CVtScsiDouble::RemoveDevice(const std::string& strPath)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // The entry is marked, not erased: open handles still find it and get 1167, where an unknown
    // handle gets 6.
    for (SDevice& d : m_vecDevices)
        if (d.m_strPath == strPath)
            d.m_bPresent = false;
}

void CVtScsiDouble::InjectFault(EVtScsiFault eFault, uint32_t nValue, uint32_t nTimes)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // One queue entry per occurrence; nTimes 0 queues nothing.
    for (uint32_t i = 0; i < nTimes; ++i)
        m_vecFaults.push_back({eFault, nValue});
}

std::vector<std::string> CVtScsiDouble::Violations() const
{
    // The result is a copy made under the lock, so a test can walk it while other threads go on
    // recording.
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecViolations;
}

std::vector<SVtScsiCall> CVtScsiDouble::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecCalls;
}

void CVtScsiDouble::ClearCalls()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vecCalls.clear();
}

size_t CVtScsiDouble::OpenHandles() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_mapHandles.size();
}

// Uses up the oldest queued fault of this kind and leaves other kinds in place, so faults of
// different steps may be queued in any order. Without a match *pnValue keeps its value, which
// Receive relies on. The caller holds m_mtx.
bool CVtScsiDouble::TakeFault(EVtScsiFault eFault, uint32_t* pnValue)
{
    for (auto it = m_vecFaults.begin(); it != m_vecFaults.end(); ++it) {
        if (it->m_eFault != eFault)
            continue;
        if (pnValue != nullptr)
            *pnValue = it->m_nValue;
        m_vecFaults.erase(it);
        return true;
    }
    return false;
}

// Called with m_mtx already held; locking again here would deadlock, since std::mutex is not
// recursive.
void CVtScsiDouble::Violation(const std::string& strWhat) { m_vecViolations.push_back(strWhat); }

uint32_t CVtScsiDouble::ListInterfaces(uint32_t devClass, std::vector<std::string>* paths)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (paths == nullptr)
        return 87;
    // Cleared before the fault check, so a failed call leaves an empty list rather than old
    // entries.
    paths->clear();
    if (TakeFault(VT_SCSI_FAIL_LIST))
        return 13;  // ERROR_INVALID_DATA
    for (const SDevice& d : m_vecDevices)
        if (d.m_bPresent && d.m_nClass == devClass)
            paths->push_back(d.m_strPath);
    return 0;
}

uint32_t CVtScsiDouble::Open(const std::string& path, plat::SCSI_HANDLE* out)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (out == nullptr)
        return 87;
    *out = 0;
    if (TakeFault(VT_SCSI_FAIL_OPEN))
        return kFileNotFound;
    // Device paths are not case-sensitive.
    for (const SDevice& d : m_vecDevices) {
        if (!d.m_bPresent || d.m_strPath.size() != path.size())
            continue;
        bool bSame = true;
        // The lengths are already equal here. The casts matter because tolower is undefined for
        // negative char values.
        for (size_t i = 0; i < path.size() && bSame; ++i)
            bSame = std::tolower(static_cast<unsigned char>(path[i])) ==
                    std::tolower(static_cast<unsigned char>(d.m_strPath[i]));
        if (bSame) {
            *out = m_nNextHandle++;
            // The handle keeps the device's own spelling of the path, so Execute can compare
            // exactly. A pointer would not do: m_vecDevices may move its elements when a device is
            // added.
            m_mapHandles[*out] = d.m_strPath;
            return 0;
        }
    }
    return kFileNotFound;
}

void CVtScsiDouble::Close(plat::SCSI_HANDLE h)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // Only the handle goes. An answer still pending on the device stays, so a send from another
    // handle is refused as interleaved.
    m_mapHandles.erase(h);
}

uint32_t CVtScsiDouble::Execute(plat::SCSI_HANDLE h, plat::ScsiCommand* cmd)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // Requests refused before the call record is built (null command, unknown handle, absent
    // device) do not show up in Calls().
    if (cmd == nullptr)
        return 87;
    auto itHandle = m_mapHandles.find(h);
    if (itHandle == m_mapHandles.end())
        return kInvalidHandle;
    SDevice* pDev = nullptr;
    // There is no break, so when a path was added more than once the device added last is used.
    for (SDevice& d : m_vecDevices)
        if (d.m_strPath == itHandle->second)
            pDev = &d;
    if (pDev == nullptr || !pDev->m_bPresent)
        return kNotConnected;

    SVtScsiCall call;
    call.m_strPath = pDev->m_strPath;
    call.m_byCdbLen = cmd->cdbLen;
    std::memcpy(call.m_byCdb, cmd->cdb, sizeof(call.m_byCdb));
    call.m_byDirection = cmd->direction;
    call.m_nDataLen = cmd->dataLen;
    call.m_nTimeout = cmd->timeoutSec;
    call.m_byPath = cmd->pathId;
    call.m_byTarget = cmd->targetId;
    call.m_byLun = cmd->lun;
    // Cleared up front, so that sense data left from an earlier use of the same structure is not
    // taken for this request's.
    cmd->senseLen = 0;
    cmd->scsiStatus = 0;

    uint32_t rv = 0;
    // Checked before the command block is looked at; a request with wrong ids is refused and
    // logged, but never reaches the card.
    bool bIdsOk = cmd->pathId == 0 && cmd->targetId == 1 && cmd->lun == 0 && cmd->timeoutSec == 300;
    if (!bIdsOk) {
        Violation("ids or time-out");
        rv = kBadCommand;
    } else if (cmd->cdbLen == 12 && std::memcmp(cmd->cdb, kSendCdb, 12) == 0) {
        call.m_bSend = true;
        if (cmd->data != nullptr)
            call.m_vecData.assign(cmd->data, cmd->data + std::min<uint32_t>(cmd->dataLen, 1024));
        rv = Send(*pDev, h, cmd);
    } else if (cmd->cdbLen == 12 && std::memcmp(cmd->cdb, kRecvCdb, 12) == 0) {
        // Must be worked out before Receive overwrites the buffer with the reply. The length test
        // comes first, so that all_of never runs past a shorter buffer.
        call.m_bZeroed = cmd->data != nullptr && cmd->dataLen == kFrameLen &&
                         std::all_of(cmd->data, cmd->data + kFrameLen, [](uint8_t b) { return b == 0; });
        rv = Receive(*pDev, h, cmd);
    } else {
        Violation("unknown command block");
        rv = kBadCommand;
    }
    call.m_nResult = rv;
    m_vecCalls.push_back(call);
    return rv;
}

uint32_t CVtScsiDouble::Send(SDevice& dev, plat::SCSI_HANDLE h, plat::ScsiCommand* cmd)
{
    if (cmd->direction != plat::SCSI_DATA_OUT) {
        Violation("send: direction");
        return kBadCommand;
    }
    if (cmd->data == nullptr || cmd->dataLen < 3 || cmd->dataLen > kFrameLen) {
        Violation("send: transfer length");
        return kBadCommand;
    }
    const uint8_t* f = cmd->data;
    const uint32_t n = static_cast<uint32_t>(f[1]) << 8 | f[2];
    // The transfer must be exactly header plus APDU: a 5-byte APDU arrives as 43 00 05 and 5
    // bytes, dataLen 8. With the 512-byte limit above, n is 509 at most.
    if (f[0] != 0x43 || n + 3 != cmd->dataLen || n < 5) {
        Violation("send: frame");
        return kBadCommand;
    }
    if (dev.m_bPending) {
        // Another command's reply was never fetched: two exchanges are interleaved.
        Violation(dev.m_hPendingBy == h ? "send: the previous reply was not fetched"
                                        : "send: interleaved with another handle's exchange");
        return kBadCommand;
    }
    // Faults are tried only after all checks, so a malformed request does not use one up. Nothing
    // becomes pending, and the host's next step is a new send, not a receive.
    if (TakeFault(VT_SCSI_FAIL_SEND))
        return VT_SCSI_REQUEST_ERROR;
    // The request itself succeeds with 0; the failure shows only in scsiStatus and the sense data,
    // which the host has to look at.
    if (TakeFault(VT_SCSI_SENSE_SEND)) {
        std::memcpy(cmd->sense, kSense, sizeof(kSense));
        cmd->senseLen = sizeof(kSense);
        cmd->scsiStatus = 0x02;  // CHECK CONDITION
        return 0;
    }
    const uint8_t* apdu = f + 3;
    // Only the first four bytes decide, so an APDU starting 00 00 00 00 never reaches Transmit.
    if (apdu[0] == 0 && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0) {
        // The reset request: the whole reply is the answer to reset.
        dev.m_vecReply = dev.m_pCard->Reset();
    } else {
        dev.m_vecReply = dev.m_pCard->Transmit(apdu, n).Bytes();
    }
    dev.m_bPending = true;
    dev.m_hPendingBy = h;
    return 0;
}

uint32_t CVtScsiDouble::Receive(SDevice& dev, plat::SCSI_HANDLE h, plat::ScsiCommand* cmd)
{
    if (cmd->direction != plat::SCSI_DATA_IN) {
        Violation("receive: direction");
        return kBadCommand;
    }
    if (cmd->data == nullptr || cmd->dataLen != kFrameLen) {
        Violation("receive: transfer length");
        return kBadCommand;
    }
    // Recorded without refusing: the receive goes on and can still deliver the answer.
    if (!std::all_of(cmd->data, cmd->data + kFrameLen, [](uint8_t b) { return b == 0; }))
        Violation("receive: the buffer was not zeroed");
    if (!dev.m_bPending) {
        Violation("receive: no command was sent");
        return kBadCommand;
    }
    if (dev.m_hPendingBy != h) {
        Violation("receive: interleaved with another handle's exchange");
        return kBadCommand;
    }
    // The exchange ends before the faults are tried. A receive that fails by injection therefore
    // loses the answer, and the device takes the next send.
    dev.m_bPending = false;
    std::vector<uint8_t> vecReply;
    vecReply.swap(dev.m_vecReply);
    if (TakeFault(VT_SCSI_FAIL_RECV))
        return VT_SCSI_REQUEST_ERROR;
    if (TakeFault(VT_SCSI_SENSE_RECV)) {
        std::memcpy(cmd->sense, kSense, sizeof(kSense));
        cmd->senseLen = sizeof(kSense);
        cmd->scsiStatus = 0x02;
        return 0;
    }
    // 512 bytes less the 3-byte header leave 509; a longer answer is recorded and cut, and the
    // host still gets a frame.
    if (vecReply.size() > kFrameLen - 3) {
        Violation("receive: the card's answer does not fit the reply frame");
        vecReply.resize(kFrameLen - 3);
    }
    uint32_t nLength = static_cast<uint32_t>(vecReply.size());
    // Only the length field is replaced, not the bytes that follow. With the value 600 and the
    // answer 90 00, the frame starts 52 02 58 90 00 and the filler comes after it.
    TakeFault(VT_SCSI_REPLY_LENGTH, &nLength);
    uint8_t* f = cmd->data;
    f[0] = 0x52;
    f[1] = static_cast<uint8_t>(nLength >> 8);
    f[2] = static_cast<uint8_t>(nLength & 0xFF);
    if (!vecReply.empty())
        std::memcpy(f + 3, vecReply.data(), vecReply.size());
    // The rest of the frame is what the device leaves there: not zero, so that a host that
    // reads past the answer sees it.
    for (size_t i = 3 + vecReply.size(); i < kFrameLen; ++i)
        f[i] = 0xA5;
    return 0;
}

}  // namespace vtoken
