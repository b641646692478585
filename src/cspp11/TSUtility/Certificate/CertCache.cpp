#include "cspp11/TSUtility/Certificate/CertCache.h"

TSRV ClearCertCache(const char* szSerial)
{
    if (szSerial == nullptr || szSerial[0] == '\0')
        return TSR_INVALID_PARAM;
    return TSR_OK;
}
