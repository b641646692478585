// Read side of the registry. Win32: the real HKEY_LOCAL_MACHINE. POSIX: a file in the
// format of a registry export ("Windows Registry Editor Version 5.00"), whose path is
// $ZMT300_REGISTRY or, when unset, /etc/zmt300/registry.reg.
#pragma once

#include <vector>

#include "platform/PlatTypes.h"

namespace plat {

enum class RegType : uint32_t { None = 0, String = 1, Binary = 3, Dword = 4 };

struct RegValue {
    RegType type;
    std::vector<uint8_t> data;  // String: the text's bytes followed by one NUL; Dword: 4 bytes LE
};

// Opaque key handle; null is "none".
typedef void* REGKEY_T;

// Opens a key below HKEY_LOCAL_MACHINE for querying, e.g. "SOFTWARE\\Tessarin\\ZMT300\\LOG_CONFIG\\GM".
// Key paths compare without regard to case, as on Windows.
Err RegOpenLocalMachineKey(const std::string& subKey, REGKEY_T* out);
// Reads one value with its type. Err::NotFound when absent.
Err RegQuery(REGKEY_T key, const std::string& name, RegValue* out);
void RegCloseKey(REGKEY_T key);

// Default path of the POSIX emulation's file (informational on Win32).
std::string RegistryEmulationPath();

}  // namespace plat
