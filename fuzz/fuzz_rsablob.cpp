// Fuzz target: the software RSA object's key import and the operations on what it took.
// Input: one byte choosing the object (even: RSA-1024, odd: RSA-2048), then a KeyTLV blob.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/AsymCrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8 * 1024)
        return 0;
    u32 algId = (data[0] & 1) ? ALGID_RSA2048 : ALGID_RSA1024;
    ISoftAsymCrypt* obj = nullptr;
    if (CreateIAsymCrypt(&algId, &obj) != 0 || obj == nullptr)
        __builtin_trap();

    const u32 blobLength = static_cast<u32>(size - 1);
    const u32 rv = obj->ImportKey(data + 1, &blobLength);
    if (rv == 0) {
        const CAsymCrypt* impl = static_cast<const CAsymCrypt*>(obj);
        const u32 modLen = impl->PublicRecord().bits / 8;
        if (modLen > RSA_MAX_MODULUS_LEN)
            __builtin_trap();
        // Every output is at most the modulus length; the buffers have exactly that much.
        u8 in[RSA_MAX_MODULUS_LEN];
        u8 out[RSA_MAX_MODULUS_LEN];
        std::memset(out, 0, sizeof(out));
        std::memset(in, 0, sizeof(in));
        in[sizeof(in) - 1] = 2;
        const u32 small = 1;
        obj->Encrypt(in + sizeof(in) - 1, &small, out);
        obj->Sign(in + sizeof(in) - modLen, &modLen, out);
        obj->Verify(out, &modLen, in + sizeof(in) - modLen, &modLen);
    } else if (rv != TSR_KEY_BLOB && rv != TSR_INVALID_PARAM) {
        __builtin_trap();
    }
    obj->Release();
    return 0;
}
