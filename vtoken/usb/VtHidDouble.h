// An in-process HID service for tests: tokens (virtual cards) behind the maker's report
// framing, in output/input-report or feature-report mode, that check every report strictly
// and inject the failures a host must survive (the 121 and 1167 error patterns, failed
// transfers, hostile answer lengths, wrong markers, a device that stays busy).
//
// Checked: every report written or set is exactly the device's report length, starts with
// report id 0 and the frame 'C' n_hi n_lo APDU (n >= 5, the frame inside the report) and
// is zero after the frame; every read asks for the report length; the answer is fetched
// by the handle that sent the command, and no other handle sends before that. A breach is recorded in
// Violations() and the report refused.
//
// In feature mode the answer stays presented until the next command is taken: a feature
// read before a set, or after a set the device did not take, shows the earlier answer.
//
// Put it in place with plat::SetHidForTests(&double). All calls are serialised.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatHid.h"
#include "vtoken/VtCard.h"

namespace vtoken {

// The answer data one report of that length carries (id byte, frame header, status word).
inline uint32_t VtHidMaxAnswerData(uint32_t nReportLen) { return nReportLen > 6 ? nReportLen - 6 : 0; }

enum EVtHidFault {
    VT_HID_FAIL_LIST,      // the interface list cannot be obtained
    VT_HID_FAIL_OPEN,      // the next open fails (ERROR_FILE_NOT_FOUND)
    VT_HID_FAIL_CAPS,      // the capabilities cannot be read
    VT_HID_WRITE_FAIL,     // an output report fails with value (31 when 0)
    VT_HID_READ_FAIL,      // an input read fails with value (121 when 0: nothing in time)
    VT_HID_SET_ERROR,      // setting a feature report fails with value; the command is not taken
    VT_HID_SET_TAKEN_121,  // setting a feature report answers 121, but the command was taken
    VT_HID_GET_ERROR,      // getting a feature report fails with value
    VT_HID_GET_BUSY,       // getting a feature report gives a report without the answer marker
    VT_HID_ANSWER_LENGTH,  // the next answer frame carries value as its length field
    VT_HID_ANSWER_MARKER,  // the next answer frame starts with value instead of 'R'
};

enum EVtHidOp { VT_HID_WRITE, VT_HID_READ, VT_HID_SET, VT_HID_GET, VT_HID_CONFIG };

struct SVtHidCall {
    EVtHidOp m_eOp = VT_HID_WRITE;
    uint32_t m_nLen = 0;
    uint32_t m_nTimeout = 0;         // write and read
    std::vector<uint8_t> m_vecData;  // write and set: the report as it arrived
    uint32_t m_nResult = 0;
};

class CVtHidDouble : public plat::IHid {
public:
    CVtHidDouble();
    ~CVtHidDouble() override;
    CVtHidDouble(const CVtHidDouble&) = delete;
    CVtHidDouble& operator=(const CVtHidDouble&) = delete;

    // A device at the path with these capabilities (input length 0: feature mode); the
    // card is not owned and must stay alive while the device is there.
    void AddDevice(const std::string& strPath, const plat::HidCaps& caps, IVtCard* pCard);
    // Its handles then fail every call with 1167.
    void RemoveDevice(const std::string& strPath);
    void InjectFault(EVtHidFault eFault, uint32_t nValue = 0, uint32_t nTimes = 1);

    std::vector<std::string> Violations() const;
    std::vector<SVtHidCall> Calls() const;
    void ClearCalls();
    size_t OpenHandles() const;

    // plat::IHid
    uint32_t ListInterfaces(std::vector<std::string>* paths) override;
    uint32_t Open(const std::string& path, plat::HID_HANDLE* out) override;
    void Close(plat::HID_HANDLE h) override;
    uint32_t GetCaps(plat::HID_HANDLE h, plat::HidCaps* caps) override;
    uint32_t Write(plat::HID_HANDLE h, const uint8_t* report, uint32_t len, uint32_t timeoutMs) override;
    uint32_t Read(plat::HID_HANDLE h, uint8_t* report, uint32_t len, uint32_t timeoutMs, uint32_t* got) override;
    uint32_t SetFeature(plat::HID_HANDLE h, const uint8_t* report, uint32_t len) override;
    uint32_t GetFeature(plat::HID_HANDLE h, uint8_t* report, uint32_t len) override;
    uint32_t GetConfiguration(plat::HID_HANDLE h, uint8_t* buf, uint32_t len) override;

private:
    struct SDevice {
        std::string m_strPath;
        plat::HidCaps m_caps;
        IVtCard* m_pCard = nullptr;
        bool m_bPresent = true;
        bool m_bPending = false;  // an answer waits to be fetched
        bool m_bFetched = false;  // feature mode: the answer was fetched at least once
        // Feature mode: a report was set and its answer not yet fetched. The injected read
        // faults (busy, errors, answer length and marker) act on these reads only, never
        // on a host's look at what the device presents before it sets the next command.
        bool m_bAfterSet = false;
        plat::HID_HANDLE m_hPendingBy = 0;
        std::vector<uint8_t> m_vecAnswer;  // data and status word
    };

    SDevice* Resolve(plat::HID_HANDLE h, uint32_t* pnError);
    uint16_t ReportLen(const SDevice& dev) const;
    bool TakeFault(EVtHidFault eFault, uint32_t* pnValue = nullptr);
    void Violation(const std::string& strWhat);
    // Checks a command report and runs it on the card; 0 or an error.
    uint32_t TakeCommand(SDevice& dev, plat::HID_HANDLE h, const uint8_t* report, uint32_t len);
    // The answer report of the pending answer; bFaults: the injected answer faults apply.
    void AnswerReport(SDevice& dev, uint8_t* report, uint32_t len, bool bFaults);
    uint32_t Log(EVtHidOp eOp, uint32_t nLen, uint32_t nTimeout, const uint8_t* pData, uint32_t nResult);

    mutable std::mutex m_mtx;
    std::vector<SDevice> m_vecDevices;
    std::map<plat::HID_HANDLE, std::string> m_mapHandles;
    std::vector<std::pair<EVtHidFault, uint32_t>> m_vecFaults;
    std::vector<std::string> m_vecViolations;
    std::vector<SVtHidCall> m_vecCalls;
    plat::HID_HANDLE m_nNextHandle = 0x200;
};

}  // namespace vtoken
