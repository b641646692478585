// An in-process SCSI pass-through service for tests: mass-storage tokens (virtual cards
// behind the maker's send and receive command blocks) that check every request strictly
// and inject the failures a host must survive.
//
// Every request is checked: the 12-byte command block FA 3A (send, data to the device, the
// command frame 'C' n_hi n_lo APDU, exactly n + 3 bytes) or FA 08 (receive, data from the
// device, 512 bytes that the host zeroed), path 0, target 1, unit 0, a time-out of 300 s; a
// send is followed by the receive of the same handle, never by another send. A request
// that breaks a rule is recorded in Violations() and refused.
//
// Put it in place with plat::SetScsiForTests(&double). All calls are serialised.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatScsi.h"
#include "vtoken/VtCard.h"

namespace vtoken {

// A reply frame of 512 bytes carries 509 answer bytes: data and the status word.
const size_t VT_SCSI_MAX_ANSWER_DATA = 507;
// The system error a failed request reports (ERROR_GEN_FAILURE).
const uint32_t VT_SCSI_REQUEST_ERROR = 31;

enum EVtScsiFault {
    VT_SCSI_FAIL_LIST,     // the interface list cannot be obtained
    VT_SCSI_FAIL_OPEN,     // the next open fails (ERROR_FILE_NOT_FOUND)
    VT_SCSI_FAIL_SEND,     // the send request fails; the command does not reach the card
    VT_SCSI_FAIL_RECV,     // the receive request fails; the answer is lost
    VT_SCSI_SENSE_SEND,    // the send request reports sense data; the command does not reach the card
    VT_SCSI_SENSE_RECV,    // the receive request reports sense data
    VT_SCSI_REPLY_LENGTH,  // the next reply frame carries the fault's value as its length field
};

struct SVtScsiCall {
    std::string m_strPath;
    bool m_bSend = false;  // FA 3A
    uint8_t m_byCdb[16] = {};
    uint8_t m_byCdbLen = 0;
    uint8_t m_byDirection = 0;
    uint32_t m_nDataLen = 0;
    uint32_t m_nTimeout = 0;
    uint8_t m_byPath = 0, m_byTarget = 0, m_byLun = 0;
    bool m_bZeroed = false;          // receive: the host's buffer was all zero
    std::vector<uint8_t> m_vecData;  // send: the frame as it arrived
    uint32_t m_nResult = 0;
};

class CVtScsiDouble : public plat::IScsi {
public:
    CVtScsiDouble();
    ~CVtScsiDouble() override;
    CVtScsiDouble(const CVtScsiDouble&) = delete;
    CVtScsiDouble& operator=(const CVtScsiDouble&) = delete;

    // A device of the class (plat::SCSI_CLASS_*) at the path, listed in adding order; the
    // card is not owned and must stay alive while the device is there.
    void AddDevice(const std::string& strPath, uint32_t nClass, IVtCard* pCard);
    // Its handles then fail every request with ERROR_DEVICE_NOT_CONNECTED (1167).
    void RemoveDevice(const std::string& strPath);

    // The next nTimes occurrences of the step fail as described; nValue is the length
    // field of VT_SCSI_REPLY_LENGTH.
    void InjectFault(EVtScsiFault eFault, uint32_t nValue = 0, uint32_t nTimes = 1);

    std::vector<std::string> Violations() const;
    std::vector<SVtScsiCall> Calls() const;
    void ClearCalls();
    size_t OpenHandles() const;

    // plat::IScsi
    uint32_t ListInterfaces(uint32_t devClass, std::vector<std::string>* paths) override;
    uint32_t Open(const std::string& path, plat::SCSI_HANDLE* out) override;
    void Close(plat::SCSI_HANDLE h) override;
    uint32_t Execute(plat::SCSI_HANDLE h, plat::ScsiCommand* cmd) override;

private:
    struct SDevice {
        std::string m_strPath;
        uint32_t m_nClass = 0;
        IVtCard* m_pCard = nullptr;
        bool m_bPresent = true;
        bool m_bPending = false;  // a command was sent and its reply not yet fetched
        plat::SCSI_HANDLE m_hPendingBy = 0;
        std::vector<uint8_t> m_vecReply;  // the answer bytes of the pending command
    };
    struct SFault {
        EVtScsiFault m_eFault;
        uint32_t m_nValue;
    };

    bool TakeFault(EVtScsiFault eFault, uint32_t* pnValue = nullptr);
    void Violation(const std::string& strWhat);
    uint32_t Send(SDevice& dev, plat::SCSI_HANDLE h, plat::ScsiCommand* cmd);
    uint32_t Receive(SDevice& dev, plat::SCSI_HANDLE h, plat::ScsiCommand* cmd);

    mutable std::mutex m_mtx;
    std::vector<SDevice> m_vecDevices;
    std::map<plat::SCSI_HANDLE, std::string> m_mapHandles;
    std::vector<SFault> m_vecFaults;
    std::vector<std::string> m_vecViolations;
    std::vector<SVtScsiCall> m_vecCalls;
    plat::SCSI_HANDLE m_nNextHandle = 0x100;
};

}  // namespace vtoken
