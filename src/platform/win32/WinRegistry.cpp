// Read side of the registry over the real HKEY_LOCAL_MACHINE.
#include <windows.h>

#include "platform/PlatRegistry.h"

namespace plat {

namespace {

// The registry functions return their error instead of setting the thread's last
// error; set it as well so that LastErrorCode reports the cause.
Err MapRegError(LONG lRc)
{
    ::SetLastError(static_cast<DWORD>(lRc));
    switch (lRc) {
    case ERROR_SUCCESS: return Err::Ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return Err::NotFound;
    case ERROR_ACCESS_DENIED: return Err::AccessDenied;
    case ERROR_MORE_DATA: return Err::NoSpace;
    default: return Err::Other;
    }
}

}  // namespace

Err RegOpenLocalMachineKey(const std::string& subKey, REGKEY_T* out)
{
    if (out == nullptr) {
        return Err::Other;
    }
    *out = nullptr;
    HKEY hKey = nullptr;
    LONG lRc = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, KEY_QUERY_VALUE, &hKey);
    if (lRc != ERROR_SUCCESS) {
        return MapRegError(lRc);
    }
    *out = static_cast<REGKEY_T>(hKey);
    return Err::Ok;
}

Err RegQuery(REGKEY_T key, const std::string& name, RegValue* out)
{
    if (key == nullptr || out == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return Err::Other;
    }
    out->type = RegType::None;
    out->data.clear();
    HKEY hKey = static_cast<HKEY>(key);

    DWORD dwType = REG_NONE;
    std::vector<uint8_t> buf(256);
    LONG lRc;
    // The value may grow between the calls: repeat until it fits.
    for (int nTry = 0;; ++nTry) {
        DWORD cbData = static_cast<DWORD>(buf.size());
        lRc = ::RegQueryValueExA(hKey, name.c_str(), nullptr, &dwType, buf.data(), &cbData);
        if (lRc == ERROR_SUCCESS) {
            buf.resize(cbData);
            break;
        }
        if (lRc != ERROR_MORE_DATA || nTry >= 8) {
            return MapRegError(lRc);
        }
        buf.resize(static_cast<size_t>(cbData) > buf.size() * 2 ? cbData : buf.size() * 2);
    }

    switch (dwType) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        // Stored strings may lack the terminator or carry several: keep the text up
        // to the first NUL and end it with exactly one.
        size_t nLen = 0;
        while (nLen < buf.size() && buf[nLen] != 0) {
            ++nLen;
        }
        buf.resize(nLen);
        buf.push_back(0);
        out->type = RegType::String;
        break;
    }
    case REG_BINARY: out->type = RegType::Binary; break;
    case REG_DWORD: out->type = RegType::Dword; break;
    default: out->type = RegType::None; break;
    }
    out->data.swap(buf);
    ::SetLastError(ERROR_SUCCESS);
    return Err::Ok;
}

void RegCloseKey(REGKEY_T key)
{
    if (key != nullptr) {
        ::RegCloseKey(static_cast<HKEY>(key));
    }
}

std::string RegistryEmulationPath() { return "/etc/zmt300/registry.reg"; }

}  // namespace plat
