// Fuzz target: a public key as the token's key file gives it back (the container's export,
// signing and generation read it), recognised and converted into the standard's blob.
// Input: the bytes as the device returned them.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/AlgId.h"
#include "gm/SKObjects/KeyBlobConvert.h"
#include "gm/SKObjects/SKeyContainer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1024)
        return 0;
    const u32 n = static_cast<u32>(size);
    u32 ulAlg = 0;
    if (CSKeyContainer::PubKeyFormAlg(data, n, &ulAlg) != TSR_OK)
        return 0;
    if (ulAlg != ALGID_RSA1024 && ulAlg != ALGID_RSA2048 && ulAlg != ALGID_SM2)
        __builtin_trap();
    union {
        RSAPUBLICKEYBLOB rsa;
        ECCPUBLICKEYBLOB ecc;
    } blob;
    std::memset(&blob, 0, sizeof(blob));
    (void)_GetPubKeyFromTVLData(&ulAlg, data, n, &blob);
    return 0;
}
