/*
 * Walks SetupAPI's set of present devices for one interface class and collects each interface's
 * device path. Every entry takes two detail calls, one for the size and one for the data, and the
 * device set is released once the walk ends.
 */
#include "platform/win32/WinDevInterfaces.h"

#include <setupapi.h>

#include <new>

namespace plat {

uint32_t ListDeviceInterfaces(const GUID& cls, std::vector<std::string>* paths)
{
    if (paths == nullptr)
        return ERROR_INVALID_PARAMETER;
    paths->clear();
    HDEVINFO hInfo = SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hInfo == INVALID_HANDLE_VALUE)
        return GetLastError();
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data;
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(hInfo, nullptr, &cls, i, &data))
            break;
        // The first call only sizes the record; one that succeeds has nothing to give.
        DWORD nNeeded = 0;
        if (SetupDiGetDeviceInterfaceDetailA(hInfo, &data, nullptr, 0, &nNeeded, nullptr) || nNeeded == 0)
            break;
        std::vector<char> buf;
        try {
            buf.resize(nNeeded);
        } catch (const std::bad_alloc&) {
            break;
        }
        auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf.data());
        // This is the size of the fixed structure, not of the buffer; SetupAPI checks it and
        // rejects nNeeded here.
        pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(hInfo, &data, pDetail, nNeeded, nullptr, nullptr))
            break;
        paths->emplace_back(pDetail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(hInfo);
    return 0;
}

}  // namespace plat
