// The POSIX HID backend over hidraw. The sysfs and dev roots are parameters so that tests
// can give a fake tree; the id byte and the error mapping are pure functions.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/PlatHid.h"

namespace plat {

// The Windows error number for an errno of a hidraw call.
uint32_t HidErrorFromErrno(int err);
// hidraw leaves out the id byte of a device without report ids: put it back (id 0) so
// that the report has the Windows layout. *len is the bytes read on entry (at most room
// - 1 for such a device) and the report's length on return.
void HidAddIdByte(uint8_t* report, uint32_t room, uint32_t* len, bool usesIds);

class CPosixHid : public IHid {
public:
    CPosixHid(const std::string& sysRoot, const std::string& devRoot);
    uint32_t ListInterfaces(std::vector<std::string>* paths) override;
    uint32_t Open(const std::string& path, HID_HANDLE* out) override;
    void Close(HID_HANDLE h) override;
    uint32_t GetCaps(HID_HANDLE h, HidCaps* caps) override;
    uint32_t Write(HID_HANDLE h, const uint8_t* report, uint32_t len, uint32_t timeoutMs) override;
    uint32_t Read(HID_HANDLE h, uint8_t* report, uint32_t len, uint32_t timeoutMs, uint32_t* got) override;
    uint32_t SetFeature(HID_HANDLE h, const uint8_t* report, uint32_t len) override;
    uint32_t GetFeature(HID_HANDLE h, uint8_t* report, uint32_t len) override;
    uint32_t GetConfiguration(HID_HANDLE h, uint8_t* buf, uint32_t len) override;

private:
    bool UsesIds(HID_HANDLE h);

    std::string m_strSys;
    std::string m_strDev;
    std::mutex m_mtx;
    std::map<HID_HANDLE, bool> m_mapUsesIds;  // per open handle, from its descriptor
};

}  // namespace plat
