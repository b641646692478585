// HID devices over the HID library and overlapped file I/O.
#include <windows.h>
// The HID library's headers declare its functions without C linkage.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#include <cstring>

#include "platform/PlatHid.h"
#include "platform/win32/WinDevInterfaces.h"

namespace plat {

namespace {

HANDLE H(HID_HANDLE h) { return reinterpret_cast<HANDLE>(h); }

// Runs one overlapped transfer and waits for it up to timeoutMs; a transfer that does not
// end in time is cancelled (HID_ERROR_TIMEOUT).
template <typename Start>
uint32_t Overlapped(HANDLE h, uint32_t timeoutMs, DWORD* done, Start start)
{
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof(ov));
    // A manual-reset event, initially unsignalled, so it stays set after the wait until the result
    // has been read.
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr)
        return GetLastError();
    uint32_t rv = 0;
    *done = 0;
    // A start that succeeds at once skips the wait. ERROR_IO_PENDING means the transfer is
    // running; any other error means it never began.
    if (!start(&ov)) {
        const DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) {
            CloseHandle(ov.hEvent);
            return err;
        }
        const DWORD w = WaitForSingleObject(ov.hEvent, timeoutMs);
        if (w != WAIT_OBJECT_0) {
            CancelIo(h);
            // Cancelling only requests the end. This waits until the system has finished with ov
            // and the caller's buffer; returning earlier would let it write into a stack frame
            // that is gone.
            GetOverlappedResult(h, &ov, done, TRUE);
            CloseHandle(ov.hEvent);
            *done = 0;
            return w == WAIT_TIMEOUT || w == WAIT_ABANDONED ? HID_ERROR_TIMEOUT : GetLastError();
        }
    }
    // No waiting is needed here, as the transfer has already completed; the call only fetches its
    // status and byte count.
    if (!GetOverlappedResult(h, &ov, done, FALSE))
        rv = GetLastError();
    CloseHandle(ov.hEvent);
    return rv;
}

// Holds no state; each device is known by its HID_HANDLE, where 0 means not open. Reads and writes
// go through Overlapped, while feature and configuration calls go straight to the HID library.
class CWinHid : public IHid {
public:
    uint32_t ListInterfaces(std::vector<std::string>* paths) override
    {
        GUID guid;
        HidD_GetHidGuid(&guid);
        return ListDeviceInterfaces(guid, paths);
    }
    uint32_t Open(const std::string& path, HID_HANDLE* out) override
    {
        if (out == nullptr)
            return ERROR_INVALID_PARAMETER;
        // The overlapped flag is what lets Read and Write give up after a timeout. The handle is
        // shared, so other programs may have the device open as well.
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            *out = 0;
            return GetLastError();
        }
        *out = reinterpret_cast<HID_HANDLE>(h);
        return 0;
    }
    void Close(HID_HANDLE h) override
    {
        if (h != 0)
            CloseHandle(H(h));
    }
    uint32_t GetCaps(HID_HANDLE h, HidCaps* caps) override
    {
        if (h == 0 || caps == nullptr)
            return ERROR_INVALID_PARAMETER;
        PHIDP_PREPARSED_DATA pData = nullptr;
        if (!HidD_GetPreparsedData(H(h), &pData))
            return GetLastError();
        HIDP_CAPS c;
        const NTSTATUS st = HidP_GetCaps(pData, &c);
        // Freed before the status is checked, so both outcomes release the library's block.
        HidD_FreePreparsedData(pData);
        if (st != HIDP_STATUS_SUCCESS)
            return ERROR_GEN_FAILURE;
        // These lengths include the leading report ID byte, so a device with 64 data bytes reports
        // 65.
        caps->inputReportLen = c.InputReportByteLength;
        caps->outputReportLen = c.OutputReportByteLength;
        caps->featureReportLen = c.FeatureReportByteLength;
        return 0;
    }
    uint32_t Write(HID_HANDLE h, const uint8_t* report, uint32_t len, uint32_t timeoutMs) override
    {
        DWORD done = 0;
        const uint32_t rv = Overlapped(H(h), timeoutMs, &done,
                                       [&](OVERLAPPED* ov) { return WriteFile(H(h), report, len, nullptr, ov); });
        // A report sent only in part counts as failed.
        if (rv == 0 && done != len)
            return ERROR_GEN_FAILURE;
        return rv;
    }
    uint32_t Read(HID_HANDLE h, uint8_t* report, uint32_t len, uint32_t timeoutMs, uint32_t* got) override
    {
        DWORD done = 0;
        const uint32_t rv = Overlapped(H(h), timeoutMs, &done,
                                       [&](OVERLAPPED* ov) { return ReadFile(H(h), report, len, nullptr, ov); });
        // A failed or timed-out read reports 0 bytes, so the caller never takes a stale count.
        if (got != nullptr)
            *got = rv == 0 ? done : 0;
        return rv;
    }
    uint32_t SetFeature(HID_HANDLE h, const uint8_t* report, uint32_t len) override
    {
        // The library's parameter is not const, hence the cast. Unlike Write, this call has no
        // timeout and blocks until the driver answers.
        return HidD_SetFeature(H(h), const_cast<uint8_t*>(report), len) ? 0 : GetLastError();
    }
    uint32_t GetFeature(HID_HANDLE h, uint8_t* report, uint32_t len) override
    {
        return HidD_GetFeature(H(h), report, len) ? 0 : GetLastError();
    }
    uint32_t GetConfiguration(HID_HANDLE h, uint8_t* buf, uint32_t len) override
    {
        return HidD_GetConfiguration(H(h), reinterpret_cast<PHIDD_CONFIGURATION>(buf), len) ? 0 : GetLastError();
    }
};

}  // namespace

IHid* SystemHid()
{
    // One shared instance, made on first use and kept until the process ends; callers must not
    // delete it.
    static CWinHid* s_p = new CWinHid();
    return s_p;
}

}  // namespace plat
