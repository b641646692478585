#include "cspp11/TSKeyMgr/CDevHID.h"

#include <cstring>
#include <new>

#include "common/log/Logger.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "platform/PlatClock.h"
#include "platform/PlatWipe.h"

namespace {

const u8 kCommandMarker = 0x43;  // 'C'
const u8 kAnswerMarker = 0x52;   // 'R'

// Waits between the polls of a feature-report answer, by poll number; 800 ms afterwards.
const u32 kFeatureWaits[10] = {0, 10, 10, 10, 20, 100, 500, 500, 500, 800};
const u32 kFeatureWaitAfter = 800;
const u32 kTimeoutRetryWaitMs = 1000;
const u32 kSendTimeoutWaitMs = 400;
const u32 kConfigRequestLen = 16;

// The answer frame's length N + 3 when N leaves room for the status word and the frame
// stays inside the report's bytes after the id; 0 otherwise.
u32 SoundFrameLength(const u8* frame, u32 room)
{
    const u32 n = static_cast<u32>(frame[1]) << 8 | frame[2];
    if (n < 2 || n + 3 > room)
        return 0;
    return n + 3;
}

}  // namespace

bool HidTakeAnswerReport(const u8* report, u32 reportLen, u8* frame, u32* frameLen)
{
    if (reportLen < HID_MIN_REPORT_LEN || reportLen > HID_MAX_REPORT_LEN || report[1] != kAnswerMarker)
        return false;
    const u32 nLen = SoundFrameLength(report + 1, reportLen - 1u);
    if (nLen == 0) {
        TS_LOG(TS_LOG_ERR, "CDevHID::Recv answer length refused");
        return false;
    }
    std::memcpy(frame, report + 1, reportLen - 1u);
    *frameLen = nLen;
    return true;
}

TSRV HidAnswerFromFrame(const u8* frame, u32 frameLen, bool reset, u8* resp, u32* respLen)
{
    // The frame was taken from a report: 2 <= N and the frame lies inside the report.
    if (frameLen < 5 || frameLen > HID_FRAME_ROOM)
        return TSR_RECV_FAILED;
    const u32 nData = frameLen - 3 - 2;
    if (*respLen < nData)
        return TSR_BUFFER_TOO_SMALL;
    if (nData != 0)
        std::memcpy(resp, frame + 3, nData);
    *respLen = nData;
    if (reset)
        return TSR_OK;
    return CARD_SW(static_cast<u16>(frame[3 + nData] << 8 | frame[4 + nData]));
}

CDevHID::CDevHID() : m_usReportLen(0), m_bUseInputReports(0), m_hDevice(0) {}

CDevHID::~CDevHID() { __CloseDevice(); }

TSRV CDevHID::GetDevType(u32* type)
{
    if (type == nullptr)
        return TSR_INVALID_PARAM;
    *type = DEV_TYPE_HID;
    return TSR_OK;
}

TSRV CDevHID::EnumDevice(char names[][TS_DEV_NAME_LEN], u32* count)
{
    if (names == nullptr || count == nullptr)
        return TSR_INVALID_PARAM;
    std::memset(names, 0, TS_MAX_DEV_SUM * TS_DEV_NAME_LEN);
    *count = 0;
    std::vector<std::string> vecPaths;
    if (plat::GetHid()->ListInterfaces(&vecPaths) != 0)
        return TSR_NOT_SUPPORTED;
    for (const std::string& strPath : vecPaths) {
        if (*count >= TS_MAX_DEV_SUM)
            break;
        if (!IsOwnDevicePath(strPath.c_str(), DEV_TYPE_HID))
            continue;
        if (strPath.size() >= TS_DEV_NAME_LEN) {
            TS_LOG(TS_LOG_ERR, "CDevHID::EnumDevice path of %u characters skipped", static_cast<u32>(strPath.size()));
            continue;
        }
        std::memcpy(names[*count], strPath.c_str(), strPath.size() + 1);
        ++*count;
    }
    return TSR_OK;
}

TSRV CDevHID::__OpenDevice(const char* name)
{
    if (name == nullptr)
        return TSR_INVALID_PARAM;
    __CloseDevice();
    plat::IHid* pHid = plat::GetHid();
    plat::HID_HANDLE h = 0;
    if (pHid->Open(name, &h) != 0 || h == 0)
        return TSR_DEVICE_ERROR;
    plat::HidCaps caps;
    if (pHid->GetCaps(h, &caps) != 0) {
        pHid->Close(h);
        return TSR_DEVICE_ERROR;
    }
    const u32 bInput = caps.inputReportLen != 0 ? 1u : 0u;
    const u16 usLen = bInput != 0 ? caps.inputReportLen : caps.featureReportLen;
    // One report carries one whole frame of at most 512 bytes after its id byte. A refused
    // open keeps neither the handle nor the length, so that every exchange is refused.
    if (usLen < HID_MIN_REPORT_LEN || usLen > HID_MAX_REPORT_LEN) {
        TS_LOG(TS_LOG_ERR, "CDevHID::__OpenDevice report length %u refused", static_cast<u32>(usLen));
        pHid->Close(h);
        return TSR_DEVICE_ERROR;
    }
    m_hDevice = h;
    m_bUseInputReports = bInput;
    m_usReportLen = usLen;
    return TSR_OK;
}

bool CDevHID::IsOpen() const
{
    return m_hDevice != 0 && m_usReportLen >= HID_MIN_REPORT_LEN && m_usReportLen <= HID_MAX_REPORT_LEN;
}

void CDevHID::__CloseDevice()
{
    if (m_hDevice == 0)
        return;
    plat::GetHid()->Close(m_hDevice);
    m_hDevice = 0;
    m_usReportLen = 0;
    m_bUseInputReports = 0;
}

bool CDevHID::TakeAnswerReport(const u8* report, u8* frame, u32* frameLen)
{
    return HidTakeAnswerReport(report, m_usReportLen, frame, frameLen);
}

TSRV CDevHID::Send(u32 useInputReports, u8* frame, u32* frameLen)
{
    if (!IsOpen() || frame == nullptr || frameLen == nullptr || *frameLen > m_usReportLen - 1u)
        return TSR_SEND_FAILED;
    plat::IHid* pHid = plat::GetHid();
    u8 byReport[HID_MAX_REPORT_LEN];
    CScopedWipe wipe(byReport, sizeof(byReport));
    std::memset(byReport, 0, m_usReportLen);
    std::memcpy(byReport + 1, frame, *frameLen);
    if (useInputReports != 0)
        return pHid->Write(m_hDevice, byReport, m_usReportLen, HID_WRITE_TIMEOUT_MS) == 0 ? TSR_OK : TSR_SEND_FAILED;

    // The device keeps presenting its last answer until it takes the next command. What
    // it presents now tells, after a set that timed out, whether the command was taken.
    u8 byBefore[HID_MAX_REPORT_LEN];
    u8 byBack[HID_MAX_REPORT_LEN];
    CScopedWipe wipeBefore(byBefore, sizeof(byBefore));
    CScopedWipe wipeBack(byBack, sizeof(byBack));
    std::memset(byBefore, 0, m_usReportLen);
    const bool bBefore = pHid->GetFeature(m_hDevice, byBefore, m_usReportLen) == 0;

    u32 rv = 0;
    for (u32 nTry = 0; nTry < HID_FEATURE_SEND_TRIES; ++nTry) {
        rv = pHid->SetFeature(m_hDevice, byReport, m_usReportLen);
        if (rv == 0)
            return TSR_OK;
        if (rv == plat::HID_ERROR_NOT_CONNECTED)
            return rv;
        if (rv != plat::HID_ERROR_TIMEOUT)
            continue;
        // The device may have taken the command all the same.
        plat::GetClock()->SleepMs(kSendTimeoutWaitMs);
        std::memset(byBack, 0, m_usReportLen);
        if (pHid->GetFeature(m_hDevice, byBack, m_usReportLen) != 0)
            continue;
        const bool bUnchanged = bBefore && std::memcmp(byBack, byBefore, m_usReportLen) == 0;
        if (bUnchanged)
            continue;  // still the earlier answer: the command did not arrive
        // Any well-formed answer presented now is this command's: it takes the command
        // frame's place and the receive step uses it as it is.
        u32 nAnswer = 0;
        if (TakeAnswerReport(byBack, frame, &nAnswer)) {
            *frameLen = nAnswer;
            return TSR_OK;
        }
        // Something other than the earlier answer: the device is working on the command.
        if (bBefore)
            return TSR_OK;
    }
    return rv;
}

TSRV CDevHID::Recv(u32 useInputReports, u8* frame, u32* frameLen, u32 timeoutSeconds)
{
    if (!IsOpen() || frame == nullptr || frameLen == nullptr)
        return TSR_RECV_FAILED;
    plat::IHid* pHid = plat::GetHid();
    u8 byReport[HID_MAX_REPORT_LEN];
    CScopedWipe wipe(byReport, sizeof(byReport));
    std::memset(byReport, 0, sizeof(byReport));

    if (useInputReports != 0) {
        u32 nGot = 0;
        if (pHid->Read(m_hDevice, byReport, m_usReportLen, timeoutSeconds * 1000u, &nGot) != 0 || nGot == 0)
            return TSR_RECV_FAILED;
        return TakeAnswerReport(byReport, frame, frameLen) ? TSR_OK : TSR_RECV_FAILED;
    }

    u32 nTotal = 0;
    for (u32 nPoll = 0;; ++nPoll) {
        std::memset(byReport, 0, m_usReportLen);
        const u32 rv = pHid->GetFeature(m_hDevice, byReport, m_usReportLen);
        if (rv == 0 && byReport[1] == kAnswerMarker)
            return TakeAnswerReport(byReport, frame, frameLen) ? TSR_OK : TSR_RECV_FAILED;
        u32 nWait;
        if (rv == plat::HID_ERROR_NOT_CONNECTED) {
            return rv;
        } else if (rv == plat::HID_ERROR_TIMEOUT) {
            u8 byConfig[kConfigRequestLen] = {0};
            pHid->GetConfiguration(m_hDevice, byConfig, sizeof(byConfig));
            nWait = kTimeoutRetryWaitMs;
        } else {
            nWait = nPoll < 10 ? kFeatureWaits[nPoll] : kFeatureWaitAfter;
        }
        nTotal += nWait;
        if (nTotal >= timeoutSeconds * 1000u) {
            TS_LOG(TS_LOG_ERR, "CDevHID::Recv failed, TimeOut.");
            return TSR_RECV_FAILED;
        }
        if (nWait != 0)
            plat::GetClock()->SleepMs(nWait);
    }
}

TSRV CDevHID::__SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen)
{
    if (cmd == nullptr || cmdLen == nullptr || resp == nullptr || respLen == nullptr || *cmdLen < 5)
        return TSR_INVALID_PARAM;
    if (!IsOpen())
        return TSR_SEND_FAILED;
    const u32 n = *cmdLen;
    // One report carries the whole frame (the id byte, a 3-byte header and the command): a
    // longer command is refused, never cut. The report is at least HID_MIN_REPORT_LEN long.
    if (n > m_usReportLen - 4u)
        return TSR_INVALID_PARAM;
    // RSA key generation (80 CE, first data byte 00 or 01) takes longer.
    const bool bKeyGen = cmd[0] == 0x80 && cmd[1] == 0xCE && n > 5 && (cmd[5] == 0x00 || cmd[5] == 0x01);
    const u32 nTimeout = bKeyGen ? HID_KEYGEN_TIMEOUT_S : HID_RECV_TIMEOUT_S;

    u8 byFrame[HID_FRAME_ROOM];
    CScopedWipe wipe(byFrame, sizeof(byFrame));
    byFrame[0] = kCommandMarker;
    byFrame[1] = static_cast<u8>(n >> 8);
    byFrame[2] = static_cast<u8>(n & 0xFF);
    std::memcpy(byFrame + 3, cmd, n);
    u32 nFrame = n + 3;
    TSRV rv = Send(m_bUseInputReports, byFrame, &nFrame);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CDevHID::__SendAPDU Send failed, rv = 0x%08x", rv);
        return TSR_SEND_FAILED;
    }

    // A feature-report send that timed out may have read this command's answer already.
    if (byFrame[0] == kAnswerMarker) {
        rv = TSR_OK;
    } else {
        std::memset(byFrame, 0, sizeof(byFrame));
        nFrame = 0;
        rv = Recv(m_bUseInputReports, byFrame, &nFrame, nTimeout);
    }
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CDevHID::__SendAPDU Recv failed, rv = 0x%08x. dwRecvTimeOut = %d", rv,
               static_cast<int>(nTimeout));
        return TSR_RECV_FAILED;
    }
    const bool bReset = cmd[0] == 0 && cmd[1] == 0 && cmd[2] == 0 && cmd[3] == 0;
    return HidAnswerFromFrame(byFrame, nFrame, bReset, resp, respLen);
}

TSRV HIDEnumerate(u32 type, std::vector<std::string>* names)
{
    (void)type;
    char(*pNames)[TS_DEV_NAME_LEN] = new (std::nothrow) char[TS_MAX_DEV_SUM][TS_DEV_NAME_LEN];
    if (pNames == nullptr)
        return TSR_NO_MEMORY;
    u32 nCount = 0;
    const TSRV tsrv = CDevHID::EnumDevice(pNames, &nCount);
    for (u32 i = 0; i < nCount && i < TS_MAX_DEV_SUM; ++i)
        names->emplace_back(pNames[i]);
    delete[] pNames;
    return tsrv;
}

CDevice* HIDCreate(u32 type)
{
    (void)type;
    return new (std::nothrow) CDevHID();
}
