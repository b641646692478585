// Security of named objects. POSIX has no integrity levels: new objects get mode 0666
// when they are created (see PosixIpc.cpp), so labelling succeeds without doing anything.
#include "platform/PlatSecurity.h"

namespace plat {

bool IsVistaOrLater() { return true; }

bool IsLowIntegrityProcess() { return false; }

bool SetKernelObjectLowIntegrity(HANDLE_T object, SecStep* failedStep, uint32_t* errorCode)
{
    if (failedStep != nullptr)
        *failedStep = SecStep::None;
    if (errorCode != nullptr)
        *errorCode = 0;
    return object != nullptr;
}

uint32_t GetObjectIntegrityRID(const std::string& path) { return 0; }

bool SetLowIntegrityLabelOnName(const std::string& path) { return true; }

}  // namespace plat
