// Security of named objects and integrity levels.
// Win32: the permissive DACL (Everyone, Administrators, Local System, the process user)
// and the low-integrity mandatory label. POSIX: objects are created with mode 0666 and
// processes are never low-integrity.
#pragma once

#include "platform/PlatTypes.h"

namespace plat {

enum class SecStep : uint32_t {
    None = 0,
    LoadFuncs,  // the run-time security functions are missing
    SetDacl,    // setting the DACL was refused
    ConvertSd,  // the label's descriptor string could not be converted
    GetSacl,    // the label descriptor has no SACL
    SetLabel,   // setting the label was refused
};

// True when the OS is NT 6.0 or later (answered once per process).
bool IsVistaOrLater();
// True only when the process token's integrity RID is exactly 0x1000.
bool IsLowIntegrityProcess();
// Gives a kernel object the permissive DACL and, from Vista on, the low label.
// On failure returns false with the failing step and the system error code.
bool SetKernelObjectLowIntegrity(HANDLE_T object, SecStep* failedStep, uint32_t* errorCode);
// Mandatory-label RID of a named file object, 0 when none or unreadable.
uint32_t GetObjectIntegrityRID(const std::string& path);
// Applies the low label to a named file object.
bool SetLowIntegrityLabelOnName(const std::string& path);

}  // namespace plat
