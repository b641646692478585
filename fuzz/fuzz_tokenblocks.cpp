// Fuzz target: the two small parsers of token data that the upper layers share: the
// type-1 block a public key makes of a signature, and the framing of a certificate file.
// Input: one byte choosing the parser (even: type-1 block, odd: certificate file), then
// the bytes as the token gave them.
#include <cstddef>
#include <cstdint>

#include "crypto/RsaPadding.h"
#include "cspp11/TSKeyMgr/TokenLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 0x10002 + 1)
        return 0;
    const u8* p = data + 1;
    const u32 n = static_cast<u32>(size - 1);
    if ((data[0] & 1) == 0) {
        const u8* pPayload = nullptr;
        u32 nPayload = 0;
        const Pkcs1Type1 r = ParsePkcs1Type1Block(p, n, n, PKCS1_MIN_PAD_LEN, &pPayload, &nPayload);
        if (r == Pkcs1Type1::Ok) {
            // The payload ends at the end of the block, after at least 11 bytes of head.
            if (pPayload < p + 3 + PKCS1_MIN_PAD_LEN || pPayload + nPayload != p + n)
                __builtin_trap();
            if (CheckPkcs1Type1Block(p, n, n, PKCS1_MIN_PAD_LEN, pPayload, nPayload) != Pkcs1Type1::Ok)
                __builtin_trap();
        } else if (r == Pkcs1Type1::Mismatch) {
            __builtin_trap();
        }
        // Another modulus length is always the wrong length.
        if (ParsePkcs1Type1Block(p, n, n + 1, PKCS1_MIN_PAD_LEN, &pPayload, &nPayload) != Pkcs1Type1::WrongLength)
            __builtin_trap();
    } else {
        const u8* pCert = nullptr;
        u32 nCert = 0;
        if (UnframeCertificate(p, n, &pCert, &nCert) == TSR_OK) {
            if (pCert != p + CERT_FILE_HEADER_LEN || nCert > n - CERT_FILE_HEADER_LEN)
                __builtin_trap();
            // Framing the certificate again gives the same bytes.
            static u8 byFramed[0x10001 + CERT_FILE_HEADER_LEN];
            u32 nFramed = sizeof(byFramed);
            if (FrameCertificate(pCert, nCert, byFramed, &nFramed) != TSR_OK || nFramed != nCert + CERT_FILE_HEADER_LEN)
                __builtin_trap();
            for (u32 i = 0; i < nFramed; ++i)
                if (byFramed[i] != p[i])
                    __builtin_trap();
        }
    }
    return 0;
}
