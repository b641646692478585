// Fuzz target: the certificate reader of the token object model (a certificate file's
// bytes: a 16-bit length, then the DER) and the common-name reader of a DER name.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cspp11/TSSafeHelper/Object/CertObj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x10001)
        return 0;
    SCertFileInfo info;
    if (ParseTokenCertFile(data, static_cast<u32>(size), &info) == TSR_OK) {
        if (info.pbDer != data + 2 || info.nDer + 2 > size || info.strCommonName.size() >= CERT_OBJ_FIELD_LEN)
            __builtin_trap();
    }
    char sz[CERT_OBJ_FIELD_LEN];
    if (NameCommonName(data, static_cast<u32>(size), sz, sizeof(sz)) == TSR_OK && sz[sizeof(sz) - 1] != '\0')
        __builtin_trap();
    return 0;
}
