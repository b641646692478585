// The HID transport: a token of the maker's vendor id seen as a HID device (type 4). A
// command travels as one framed report to the device and the answer as one framed report
// from it: output and input reports when the device has input reports, feature reports
// otherwise. Its device name is the HID interface path.
#pragma once

#include <string>
#include <vector>

#include "cspp11/TSKeyMgr/CDevice.h"
#include "platform/PlatHid.h"

#define HID_FRAME_ROOM 512u      // frames are built and received in buffers of this size
#define HID_MAX_REPORT_LEN 513u  // the id byte and one whole frame
#define HID_MIN_REPORT_LEN 4u    // the id byte and a frame header
#define HID_WRITE_TIMEOUT_MS 2000u
#define HID_RECV_TIMEOUT_S 20u
#define HID_KEYGEN_TIMEOUT_S 50u  // RSA key generation
#define HID_FEATURE_SEND_TRIES 21u

class CDevHID : public CDevice {
public:
    CDevHID();
    ~CDevHID() override;

    TSRV GetDevType(u32* type) override;

    // Clears the 12 names and lists the maker's present HID devices, at most 12; 0, or
    // TSR_NOT_SUPPORTED when the list cannot be obtained.
    static TSRV EnumDevice(char names[][TS_DEV_NAME_LEN], u32* count);

    TSRV __OpenDevice(const char* name) override;
    void __CloseDevice() override;
    TSRV __SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen) override;

    // One command frame out, one answer frame (room HID_FRAME_ROOM) in. When a feature
    // report set timed out but the device took the command and presents its answer, Send
    // puts that answer frame ('R' first) in the command frame's place.
    TSRV Send(u32 useInputReports, u8* frame, u32* frameLen);
    TSRV Recv(u32 useInputReports, u8* frame, u32* frameLen, u32 timeoutSeconds);

    u16 ReportLength() const { return m_usReportLen; }
    bool UsesInputReports() const { return m_bUseInputReports != 0; }

private:
    // A handle and a report length that an open accepted.
    bool IsOpen() const;
    // The answer frame in a report (after its id byte) when its marker and length are
    // sound: copies it to frame and sets *frameLen.
    bool TakeAnswerReport(const u8* report, u8* frame, u32* frameLen);

    u16 m_usReportLen;
    u32 m_bUseInputReports;
    plat::HID_HANDLE m_hDevice;
};

// The answer frame of a report of reportLen bytes (id byte first) when its marker is 'R'
// and its length leaves room for a status word inside the report: the report's bytes
// after the id copied to frame (room HID_FRAME_ROOM), *frameLen = N + 3.
bool HidTakeAnswerReport(const u8* report, u32 reportLen, u8* frame, u32* frameLen);
// The answer of a frame that HidTakeAnswerReport took: its N - 2 data bytes copied to resp
// (room *respLen) and its status word (the reset request's last two bytes are dropped
// alike); TSR_BUFFER_TOO_SMALL when the data do not fit.
TSRV HidAnswerFromFrame(const u8* frame, u32 frameLen, bool reset, u8* resp, u32* respLen);

TSRV HIDEnumerate(u32 type, std::vector<std::string>* names);
CDevice* HIDCreate(u32 type);
