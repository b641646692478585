// HID devices: the interface paths of the HID class, open, capabilities, input and output
// reports with time-outs, feature reports and the configuration request.
//
// Every report starts with its report-id byte (0 for a device without report ids) and the
// lengths of the capabilities count it, on both backends. Errors use the Windows numbering
// that callers act on: HID_ERROR_TIMEOUT (121) and HID_ERROR_NOT_CONNECTED (1167); other
// failures are the system's own codes on Win32 and HID_ERROR_GEN_FAILURE on POSIX.
//
// Win32: the HID library and overlapped file I/O. POSIX: hidraw, vendor and product from
// sysfs, paths "\\?\hid#vid_xxxx&pid_xxxx#hidrawN", report lengths from the report
// descriptor (PlatHidDescriptor.h), poll for the time-outs.
//
// GetHid() is the process-wide instance (the system's unless a test put a double there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

const uint32_t HID_ERROR_GEN_FAILURE = 31;
const uint32_t HID_ERROR_TIMEOUT = 121;         // ERROR_SEM_TIMEOUT
const uint32_t HID_ERROR_NOT_CONNECTED = 1167;  // ERROR_DEVICE_NOT_CONNECTED

typedef uintptr_t HID_HANDLE;  // 0 is none

// Report lengths in bytes, report-id byte included (0: the device has no such report).
struct HidCaps {
    uint16_t inputReportLen = 0;
    uint16_t outputReportLen = 0;
    uint16_t featureReportLen = 0;
};

class IHid {
public:
    virtual ~IHid() = default;
    // The paths of the present HID interfaces. Non-zero when the list cannot be obtained.
    virtual uint32_t ListInterfaces(std::vector<std::string>* paths) = 0;
    // Opens for reading and writing, shared, existing devices only, for timed transfers.
    virtual uint32_t Open(const std::string& path, HID_HANDLE* out) = 0;
    virtual void Close(HID_HANDLE h) = 0;
    virtual uint32_t GetCaps(HID_HANDLE h, HidCaps* caps) = 0;
    // Writes one output report; HID_ERROR_TIMEOUT when it is not done within timeoutMs.
    virtual uint32_t Write(HID_HANDLE h, const uint8_t* report, uint32_t len, uint32_t timeoutMs) = 0;
    // Reads one input report into report (room len), waiting up to timeoutMs; a pending
    // read that times out is cancelled (HID_ERROR_TIMEOUT). *got is its length.
    virtual uint32_t Read(HID_HANDLE h, uint8_t* report, uint32_t len, uint32_t timeoutMs, uint32_t* got) = 0;
    virtual uint32_t SetFeature(HID_HANDLE h, const uint8_t* report, uint32_t len) = 0;
    // report[0] names the report id on entry.
    virtual uint32_t GetFeature(HID_HANDLE h, uint8_t* report, uint32_t len) = 0;
    // The device's configuration request (HidD_GetConfiguration); nothing on POSIX.
    virtual uint32_t GetConfiguration(HID_HANDLE h, uint8_t* buf, uint32_t len) = 0;
};

IHid* GetHid();
void SetHidForTests(IHid* hid);

}  // namespace plat
