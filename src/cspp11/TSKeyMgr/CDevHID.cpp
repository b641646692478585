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
    m_hDevice = h;
    plat::HidCaps caps;
    if (pHid->GetCaps(h, &caps) != 0)
        return TSR_DEVICE_ERROR;  // the handle is closed with the object
    if (caps.inputReportLen != 0) {
        m_bUseInputReports = 1;
        m_usReportLen = caps.inputReportLen;
    } else {
        m_bUseInputReports = 0;
        m_usReportLen = caps.featureReportLen;
    }
    // One report carries one whole frame of at most 512 bytes after its id byte.
    if (m_usReportLen < HID_MIN_REPORT_LEN || m_usReportLen > HID_MAX_REPORT_LEN) {
        TS_LOG(TS_LOG_ERR, "CDevHID::__OpenDevice report length %u refused", static_cast<u32>(m_usReportLen));
        return TSR_DEVICE_ERROR;
    }
    return TSR_OK;
}

void CDevHID::__CloseDevice()
{
    if (m_hDevice == 0)
        return;
    plat::GetHid()->Close(m_hDevice);
    m_hDevice = 0;
}

bool CDevHID::TakeAnswerReport(const u8* report, u8* frame, u32* frameLen)
{
    if (report[1] != kAnswerMarker)
        return false;
    const u32 nLen = SoundFrameLength(report + 1, m_usReportLen - 1u);
    if (nLen == 0) {
        TS_LOG(TS_LOG_ERR, "CDevHID::Recv answer length refused");
        return false;
    }
    std::memcpy(frame, report + 1, m_usReportLen - 1u);
    *frameLen = nLen;
    return true;
}

TSRV CDevHID::Send(u32 useInputReports, u8* frame, u32* frameLen)
{
    if (m_hDevice == 0 || frame == nullptr || frameLen == nullptr || *frameLen > m_usReportLen - 1u)
        return TSR_SEND_FAILED;
    plat::IHid* pHid = plat::GetHid();
    u8 byReport[HID_MAX_REPORT_LEN];
    CScopedWipe wipe(byReport, sizeof(byReport));
    std::memset(byReport, 0, m_usReportLen);
    std::memcpy(byReport + 1, frame, *frameLen);
    if (useInputReports != 0)
        return pHid->Write(m_hDevice, byReport, m_usReportLen, HID_WRITE_TIMEOUT_MS) == 0 ? TSR_OK : TSR_SEND_FAILED;

    u32 rv = 0;
    for (u32 nTry = 0; nTry < HID_FEATURE_SEND_TRIES; ++nTry) {
        rv = pHid->SetFeature(m_hDevice, byReport, m_usReportLen);
        if (rv == 0)
            return TSR_OK;
        if (rv == plat::HID_ERROR_NOT_CONNECTED)
            return rv;
        if (rv != plat::HID_ERROR_TIMEOUT)
            continue;
        // The device may have taken the command all the same: its next feature report
        // then ends with 90 00.
        plat::GetClock()->SleepMs(kSendTimeoutWaitMs);
        u8 byBack[HID_MAX_REPORT_LEN];
        CScopedWipe wipeBack(byBack, sizeof(byBack));
        std::memset(byBack, 0, m_usReportLen);
        if (pHid->GetFeature(m_hDevice, byBack, m_usReportLen) != 0)
            continue;
        // Read back beside the command: a report that does not confirm it must not take
        // the command's place in the next attempt.
        const u8* pBack = byBack + 1;
        const u32 n = SoundFrameLength(pBack, m_usReportLen - 1u);
        if (n != 0 && pBack[n - 2] == 0x90 && pBack[n - 1] == 0x00)
            return TSR_OK;
    }
    return rv;
}

TSRV CDevHID::Recv(u32 useInputReports, u8* frame, u32* frameLen, u32 timeoutSeconds)
{
    if (m_hDevice == 0 || frame == nullptr || frameLen == nullptr)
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
    if (m_hDevice == 0)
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

    std::memset(byFrame, 0, sizeof(byFrame));
    nFrame = 0;
    rv = Recv(m_bUseInputReports, byFrame, &nFrame, nTimeout);
    if (rv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CDevHID::__SendAPDU Recv failed, rv = 0x%08x. dwRecvTimeOut = %d", rv,
               static_cast<int>(nTimeout));
        return TSR_RECV_FAILED;
    }
    // Recv checked 2 <= N and that the frame lies inside the report.
    const u32 nAnswer = nFrame - 3;
    const u32 nData = nAnswer - 2;
    if (*respLen < nData)
        return TSR_BUFFER_TOO_SMALL;
    if (nData != 0)
        std::memcpy(resp, byFrame + 3, nData);
    *respLen = nData;
    if (cmd[0] == 0 && cmd[1] == 0 && cmd[2] == 0 && cmd[3] == 0)
        return TSR_OK;
    return CARD_SW(static_cast<u16>(byFrame[3 + nData] << 8 | byFrame[4 + nData]));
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
