/*
 * Plays HID devices in memory: a command report is checked, its APDU runs on the device's card at
 * once, and the answer is kept until the host fetches it. Devices with an input report length work
 * by Write and Read, the others by SetFeature and GetFeature; both ways meet in TakeCommand and
 * AnswerReport. The pending, fetched and owner fields of a device link the two halves and reveal
 * handles that interleave. Queued faults are used up by the calls they fit, and breaches by the
 * host are recorded as violations. One mutex guards all of this; the helpers expect their caller
 * to hold it.
 */
#include "vtoken/usb/VtHidDouble.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vtoken {

namespace {
const uint32_t kFileNotFound = 2;
const uint32_t kInvalidHandle = 6;
const uint32_t kBadCommand = 22;

// Ignores case, for Open only; the other lookups compare exactly. The casts are needed because
// tolower is undefined for negative char values.
bool SamePath(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

CVtHidDouble::CVtHidDouble() = default;
CVtHidDouble::~CVtHidDouble() = default;

// The card pointer is kept and used for later commands, so the card must stay alive as long as the
// device can be used.
void CVtHidDouble::AddDevice(const std::string& strPath, const plat::HidCaps& caps, IVtCard* pCard)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    SDevice dev;
    dev.m_strPath = strPath;
    dev.m_caps = caps;
    dev.m_pCard = pCard;
    m_vecDevices.push_back(dev);
}

void CVtHidDouble::RemoveDevice(const std::string& strPath)
{
    // The entry stays in the list and open handles stay in the map: their calls then fail with
    // HID_ERROR_NOT_CONNECTED until they are closed.
    std::lock_guard<std::mutex> lock(m_mtx);
    for (SDevice& d : m_vecDevices)
        if (d.m_strPath == strPath)
            d.m_bPresent = false;
}

// Queues the fault nTimes, each entry good for one use. What nValue means depends on the fault: an
// error code, a false answer length or a false marker.
void CVtHidDouble::InjectFault(EVtHidFault eFault, uint32_t nValue, uint32_t nTimes)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    for (uint32_t i = 0; i < nTimes; ++i)
        m_vecFaults.emplace_back(eFault, nValue);
}

std::vector<std::string> CVtHidDouble::Violations() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecViolations;
}

std::vector<SVtHidCall> CVtHidDouble::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecCalls;
}

void CVtHidDouble::ClearCalls()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vecCalls.clear();
}

size_t CVtHidDouble::OpenHandles() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_mapHandles.size();
}

// Uses up the oldest queued fault of this kind and leaves other kinds in place. Without a match
// *pnValue is untouched, which lets AnswerReport preset the right values and have them replaced
// only by a fault.
bool CVtHidDouble::TakeFault(EVtHidFault eFault, uint32_t* pnValue)
{
    for (auto it = m_vecFaults.begin(); it != m_vecFaults.end(); ++it) {
        if (it->first != eFault)
            continue;
        if (pnValue != nullptr)
            *pnValue = it->second;
        m_vecFaults.erase(it);
        return true;
    }
    return false;
}

void CVtHidDouble::Violation(const std::string& strWhat) { m_vecViolations.push_back(strWhat); }

// Hands nResult back so that a caller can log and return in one statement. A 1500-byte report is
// logged with m_nLen 1500 but only its first 1024 bytes.
uint32_t CVtHidDouble::Log(EVtHidOp eOp, uint32_t nLen, uint32_t nTimeout, const uint8_t* pData, uint32_t nResult)
{
    SVtHidCall c;
    c.m_eOp = eOp;
    c.m_nLen = nLen;
    c.m_nTimeout = nTimeout;
    if (pData != nullptr)
        c.m_vecData.assign(pData, pData + std::min<uint32_t>(nLen, 1024));
    c.m_nResult = nResult;
    m_vecCalls.push_back(c);
    return nResult;
}

// The pointer returned leads into m_vecDevices, so it holds only while the mutex is held:
// AddDevice may move the elements.
CVtHidDouble::SDevice* CVtHidDouble::Resolve(plat::HID_HANDLE h, uint32_t* pnError)
{
    auto it = m_mapHandles.find(h);
    if (it == m_mapHandles.end()) {
        *pnError = kInvalidHandle;
        return nullptr;
    }
    for (SDevice& d : m_vecDevices) {
        if (d.m_strPath == it->second) {
            // A known handle of a removed device gets "not connected", unlike a handle that was
            // never opened or is closed.
            if (!d.m_bPresent)
                break;
            *pnError = 0;
            return &d;
        }
    }
    *pnError = plat::HID_ERROR_NOT_CONNECTED;
    return nullptr;
}

// A nonzero input length also selects the mode. With input 0 and feature 512, commands must be 512
// bytes long and come by SetFeature.
uint16_t CVtHidDouble::ReportLen(const SDevice& dev) const
{
    return dev.m_caps.inputReportLen != 0 ? dev.m_caps.inputReportLen : dev.m_caps.featureReportLen;
}

uint32_t CVtHidDouble::ListInterfaces(std::vector<std::string>* paths)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (paths == nullptr)
        return 87;
    // Cleared before the fault is looked at, so a failed listing leaves no old paths behind.
    paths->clear();
    if (TakeFault(VT_HID_FAIL_LIST))
        return 13;
    for (const SDevice& d : m_vecDevices)
        if (d.m_bPresent)
            paths->push_back(d.m_strPath);
    return 0;
}

uint32_t CVtHidDouble::Open(const std::string& path, plat::HID_HANDLE* out)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (out == nullptr)
        return 87;
    *out = 0;
    if (TakeFault(VT_HID_FAIL_OPEN))
        return kFileNotFound;
    for (const SDevice& d : m_vecDevices) {
        if (d.m_bPresent && SamePath(d.m_strPath, path)) {
            *out = m_nNextHandle++;
            // Stores the device's own spelling of the path, not the caller's, because Resolve
            // compares exactly.
            m_mapHandles[*out] = d.m_strPath;
            return 0;
        }
    }
    return kFileNotFound;
}

void CVtHidDouble::Close(plat::HID_HANDLE h)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // Only the handle goes: an answer still pending on the device keeps its owner, and if
    // unfetched it still bars commands from other handles.
    m_mapHandles.erase(h);
}

uint32_t CVtHidDouble::GetCaps(plat::HID_HANDLE h, plat::HidCaps* caps)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t nErr = 0;
    SDevice* pDev = Resolve(h, &nErr);
    if (pDev == nullptr)
        return nErr;
    if (caps == nullptr || TakeFault(VT_HID_FAIL_CAPS))
        return plat::HID_ERROR_GEN_FAILURE;
    *caps = pDev->m_caps;
    return 0;
}

// The report holds 0, 0x43, a two-byte length with the high byte first, the APDU from byte 4 and
// zeros to the end. Every check comes before the card is used, so a refused report leaves the
// previous answer as it was.
uint32_t CVtHidDouble::TakeCommand(SDevice& dev, plat::HID_HANDLE h, const uint8_t* report, uint32_t len)
{
    const uint32_t nReport = ReportLen(dev);
    if (report == nullptr || len != nReport) {
        Violation("command report length");
        return kBadCommand;
    }
    // Bytes 01 02 give 258. At least 5 bytes are required, and at most the report less its 4-byte
    // header: 60 for a 64-byte report.
    const uint32_t n = static_cast<uint32_t>(report[2]) << 8 | report[3];
    if (report[0] != 0 || report[1] != 0x43 || n < 5 || n + 4 > len) {
        Violation("command report frame");
        return kBadCommand;
    }
    if (!std::all_of(report + 4 + n, report + len, [](uint8_t b) { return b == 0; })) {
        Violation("command report padding");
        return kBadCommand;
    }
    // A host that gave up waiting may send its next command; another handle's command
    // before the answer was fetched is an interleaved exchange.
    if (dev.m_bPending && dev.m_hPendingBy != h && !dev.m_bFetched) {
        Violation("a command interleaved with another handle's exchange");
        return kBadCommand;
    }
    const uint8_t* apdu = report + 4;
    SVtResponse resp;
    // An APDU that begins with four zero bytes is a reset request and is not passed to Transmit;
    // the data from Reset becomes the answer.
    if (apdu[0] == 0 && apdu[1] == 0 && apdu[2] == 0 && apdu[3] == 0)
        resp.m_vecData = dev.m_pCard->Reset();
    else
        resp = dev.m_pCard->Transmit(apdu, n);
    dev.m_vecAnswer = resp.Bytes();
    // The answer is cut to fit behind the header, so the length reported later matches what can be
    // copied. The command still counts as taken.
    if (dev.m_vecAnswer.size() + 4 > nReport) {
        Violation("the card's answer does not fit the report");
        dev.m_vecAnswer.resize(nReport - 4);
    }
    dev.m_bPending = true;
    dev.m_bFetched = false;
    dev.m_hPendingBy = h;
    return 0;
}

void CVtHidDouble::AnswerReport(SDevice& dev, uint8_t* report, uint32_t len, bool bFaults)
{
    // A 2-byte answer in a 64-byte report reads 00 52 00 02, the two bytes, then A5 from byte 6 to
    // 63. len must be at least 4.
    std::memset(report, 0, len);
    uint32_t nLength = static_cast<uint32_t>(dev.m_vecAnswer.size());
    uint32_t nMarker = 0x52;
    if (bFaults) {
        TakeFault(VT_HID_ANSWER_LENGTH, &nLength);
        TakeFault(VT_HID_ANSWER_MARKER, &nMarker);
    }
    report[1] = static_cast<uint8_t>(nMarker);
    report[2] = static_cast<uint8_t>(nLength >> 8);
    report[3] = static_cast<uint8_t>(nLength & 0xFF);
    // Uses the real answer size, not nLength: an injected length changes only the header field and
    // never how much is copied.
    const size_t nCopy = std::min<size_t>(dev.m_vecAnswer.size(), len - 4);
    if (nCopy != 0)
        std::memcpy(report + 4, dev.m_vecAnswer.data(), nCopy);
    // What the device leaves after the answer is not zero, so that a host that reads past
    // the answer sees it.
    for (size_t i = 4 + nCopy; i < len; ++i)
        report[i] = 0xA5;
}

uint32_t CVtHidDouble::Write(plat::HID_HANDLE h, const uint8_t* report, uint32_t len, uint32_t timeoutMs)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t nErr = 0;
    SDevice* pDev = Resolve(h, &nErr);
    if (pDev == nullptr)
        return Log(VT_HID_WRITE, len, timeoutMs, report, nErr);
    if (pDev->m_caps.inputReportLen == 0) {
        Violation("output report to a feature-report device");
        return Log(VT_HID_WRITE, len, timeoutMs, report, kBadCommand);
    }
    uint32_t nValue = 0;
    // The fault strikes before TakeCommand, so the card does not see the command. A value of 0
    // stands for the general failure code.
    if (TakeFault(VT_HID_WRITE_FAIL, &nValue))
        return Log(VT_HID_WRITE, len, timeoutMs, report, nValue != 0 ? nValue : plat::HID_ERROR_GEN_FAILURE);
    return Log(VT_HID_WRITE, len, timeoutMs, report, TakeCommand(*pDev, h, report, len));
}

uint32_t CVtHidDouble::Read(plat::HID_HANDLE h, uint8_t* report, uint32_t len, uint32_t timeoutMs, uint32_t* got)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (got != nullptr)
        *got = 0;
    uint32_t nErr = 0;
    SDevice* pDev = Resolve(h, &nErr);
    if (pDev == nullptr)
        return Log(VT_HID_READ, len, timeoutMs, nullptr, nErr);
    if (report == nullptr || got == nullptr || len != pDev->m_caps.inputReportLen) {
        Violation("input read length");
        return Log(VT_HID_READ, len, timeoutMs, nullptr, kBadCommand);
    }
    uint32_t nValue = 0;
    // The pending answer is kept, so a later Read by the same handle can still fetch it.
    if (TakeFault(VT_HID_READ_FAIL, &nValue))
        return Log(VT_HID_READ, len, timeoutMs, nullptr, nValue != 0 ? nValue : plat::HID_ERROR_TIMEOUT);
    // Reports a timeout at once; the double does not really wait for timeoutMs.
    if (!pDev->m_bPending)
        return Log(VT_HID_READ, len, timeoutMs, nullptr, plat::HID_ERROR_TIMEOUT);
    if (pDev->m_hPendingBy != h) {
        Violation("an answer read by another handle");
        return Log(VT_HID_READ, len, timeoutMs, nullptr, kBadCommand);
    }
    AnswerReport(*pDev, report, len, true);
    // An input report is delivered once: a second Read without a new command times out.
    pDev->m_bPending = false;
    pDev->m_bFetched = true;
    *got = len;
    return Log(VT_HID_READ, len, timeoutMs, nullptr, 0);
}

uint32_t CVtHidDouble::SetFeature(plat::HID_HANDLE h, const uint8_t* report, uint32_t len)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t nErr = 0;
    SDevice* pDev = Resolve(h, &nErr);
    if (pDev == nullptr)
        return Log(VT_HID_SET, len, 0, report, nErr);
    if (pDev->m_caps.inputReportLen != 0) {
        Violation("feature report to an input-report device");
        return Log(VT_HID_SET, len, 0, report, kBadCommand);
    }
    // Set even if the command fails below, so that the faults meant for the GetFeature after a
    // SetFeature can apply.
    pDev->m_bAfterSet = true;
    uint32_t nValue = 0;
    // The value is returned as it is and the card is not run; unlike in Write, 0 is not replaced
    // and reads as success.
    if (TakeFault(VT_HID_SET_ERROR, &nValue))
        return Log(VT_HID_SET, len, 0, report, nValue);
    // Here the card does run the command, yet the host is told of a timeout. The fault is used up
    // even when TakeCommand refuses the report, whose own error is then returned.
    const bool bTaken121 = TakeFault(VT_HID_SET_TAKEN_121);
    const uint32_t rv = TakeCommand(*pDev, h, report, len);
    return Log(VT_HID_SET, len, 0, report, rv == 0 && bTaken121 ? plat::HID_ERROR_TIMEOUT : rv);
}

uint32_t CVtHidDouble::GetFeature(plat::HID_HANDLE h, uint8_t* report, uint32_t len)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t nErr = 0;
    SDevice* pDev = Resolve(h, &nErr);
    if (pDev == nullptr)
        return Log(VT_HID_GET, len, 0, nullptr, nErr);
    if (report == nullptr || len != pDev->m_caps.featureReportLen || pDev->m_caps.inputReportLen != 0) {
        Violation("feature read length or mode");
        return Log(VT_HID_GET, len, 0, nullptr, kBadCommand);
    }
    // The flag stays set until an answer is delivered, so faults apply to repeated polls: two
    // queued busy faults give two zero reports, and the third read gets the answer.
    const bool bAfterSet = pDev->m_bAfterSet;
    uint32_t nValue = 0;
    if (bAfterSet && TakeFault(VT_HID_GET_ERROR, &nValue))
        return Log(VT_HID_GET, len, 0, nullptr, nValue);
    // No answer yet is shown as success with an all-zero report, whose marker byte is thus 0. A
    // busy fault is not used up while nothing is pending.
    if (!pDev->m_bPending || (bAfterSet && TakeFault(VT_HID_GET_BUSY))) {
        std::memset(report, 0, len);
        return Log(VT_HID_GET, len, 0, nullptr, 0);
    }
    // Another handle may look at an answer once its own exchange fetched it.
    if (pDev->m_hPendingBy != h && !pDev->m_bFetched) {
        Violation("an answer read by another handle");
        return Log(VT_HID_GET, len, 0, nullptr, kBadCommand);
    }
    // The answer stays presented until the next command.
    AnswerReport(*pDev, report, len, bAfterSet);
    // m_bPending stays true, unlike in Read, so the same answer can be read again; those repeats
    // carry no faults. Being fetched, it no longer bars another handle's command.
    pDev->m_bFetched = true;
    pDev->m_bAfterSet = false;
    return Log(VT_HID_GET, len, 0, nullptr, 0);
}

uint32_t CVtHidDouble::GetConfiguration(plat::HID_HANDLE h, uint8_t* buf, uint32_t len)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    uint32_t nErr = 0;
    if (Resolve(h, &nErr) == nullptr)
        return Log(VT_HID_CONFIG, len, 0, nullptr, nErr);
    // A null buffer is accepted too, and the call succeeds without writing anything.
    if (buf != nullptr)
        std::memset(buf, 0, len);
    return Log(VT_HID_CONFIG, len, 0, nullptr, 0);
}

}  // namespace vtoken
