// Fuzz target: the conversions of the token's key forms and SM2 ciphertext into the
// standard's blobs, with what follows a successful one (the blob back to the token's form).
// Input: byte 0 chooses the conversion (mod 3), byte 1 the algorithm or, with byte 2, the
// plaintext length; the rest is the token's data. Checked: only the documented result
// codes, and a result consistent with the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/log/Logger.h"
#include "gm/SKObjects/KeyBlobConvert.h"

namespace {

void Check(bool bOk)
{
    if (!bOk)
        __builtin_trap();
}

void PublicKey(u8 sel, const u8* pData, u32 length)
{
    static const u32 ids[] = {ALGID_RSA1024, ALGID_RSA2048, ALGID_SM2, 0x204};
    const u32 algId = ids[sel % 4];
    if (algId == ALGID_SM2) {
        std::unique_ptr<ECCPUBLICKEYBLOB> pBlob(new ECCPUBLICKEYBLOB);
        const TSRV rv = _GetPubKeyFromTVLData(&algId, pData, length, pBlob.get());
        Check(rv == TSR_OK || rv == TSR_KEY_BLOB || rv == TSR_KEY_TAG);
        if (rv != TSR_OK)
            return;
        Check(pBlob->BitLen == 256);
        std::unique_ptr<u8[]> pForm(new u8[SM2_TOKEN_PUBKEY_LEN]);
        Check(ConvertSKFPubKeyToTLVPubKey(pBlob.get(), pForm.get()) == TSR_OK);
        return;
    }
    std::unique_ptr<RSAPUBLICKEYBLOB> pBlob(new RSAPUBLICKEYBLOB);
    const TSRV rv = _GetPubKeyFromTVLData(&algId, pData, length, pBlob.get());
    if (algId == 0x204) {
        Check(rv == TSR_ALG_NOT_SUPPORTED);
        return;
    }
    Check(rv == TSR_OK || rv == TSR_KEY_BLOB || rv == TSR_KEY_TAG);
    if (rv != TSR_OK)
        return;
    Check(pBlob->BitLen == (algId == ALGID_RSA2048 ? 2048u : 1024u));
    // Back to both token forms, each into a buffer of exactly the reported size.
    for (auto convert : {GetTLVDataFromPubKey, _GetTLVDataFromPubKey}) {
        u32 size = 0;
        Check(convert(algId, pBlob.get(), nullptr, &size) == TSR_OK);
        std::unique_ptr<u8[]> pForm(new u8[size]);
        u32 got = size;
        Check(convert(algId, pBlob.get(), pForm.get(), &got) == TSR_OK && got == size);
        // Two headers of 3 (KeyTLV) or 2 bytes, the modulus, the 4-byte exponent.
        const u32 modLen = pBlob->BitLen / 8;
        const u32 header = (size - modLen - RSA_PUBLIC_EXPONENT_LEN) / 2;
        Check(std::memcmp(pForm.get() + header, pBlob->Modulus + sizeof(pBlob->Modulus) - modLen, modLen) == 0);
        Check(std::memcmp(pForm.get() + size - RSA_PUBLIC_EXPONENT_LEN, pBlob->PublicExponent,
                          RSA_PUBLIC_EXPONENT_LEN) == 0);
    }
}

void GeneratedKey(u8 sel, const u8* pData, u32 length)
{
    const u32 algId = (sel & 1) ? ALGID_RSA2048 : ALGID_RSA1024;
    std::unique_ptr<RSAPRIVATEKEYBLOB> pBlob(new RSAPRIVATEKEYBLOB);
    const TSRV rv = GetRSAPriKeyFromTVLData(algId, pData, length, pBlob.get());
    Check(rv == TSR_OK || rv == TSR_KEY_BLOB || rv == TSR_KEY_TAG);
    if (rv != TSR_OK) {
        // Nothing of a refused key stays in the blob.
        const u8* p = reinterpret_cast<const u8*>(pBlob.get());
        for (size_t i = 0; i < sizeof(RSAPRIVATEKEYBLOB); ++i)
            Check(p[i] == 0);
        return;
    }
    Check(length >= (algId == ALGID_RSA2048 ? GENEXTRSAKEY_RSA2048_LEN : GENEXTRSAKEY_RSA1024_LEN));
    u32 size = 0;
    Check(GetTLVDataFromPriKey(algId, pBlob.get(), nullptr, &size) == TSR_OK);
    Check(size == (algId == ALGID_RSA2048 ? STDPRIVBLOB_RSA2048_LEN : STDPRIVBLOB_RSA1024_LEN));
    std::unique_ptr<u8[]> pForm(new u8[size]);
    Check(GetTLVDataFromPriKey(algId, pBlob.get(), pForm.get(), &size) == TSR_OK);
}

void Ciphertext(u32 plainLength, const u8* pData, u32 length)
{
    // Room for the blob with plainLength cipher bytes, as the caller of the conversion has.
    const size_t room = sizeof(ECCCIPHERBLOB) - 1 + plainLength;
    std::unique_ptr<u8[]> pRoom(new u8[room]);
    ECCCIPHERBLOB* pBlob = reinterpret_cast<ECCCIPHERBLOB*>(pRoom.get());
    const TSRV rv = ECCCipherBlobI2O(pBlob, pData, length, plainLength);
    Check(rv == TSR_OK || rv == TSR_INVALID_PARAM || rv == TSR_DATA_ERROR);
    if (rv != TSR_OK)
        return;
    Check(length == SM2_TOKEN_CIPHER_OVERHEAD + plainLength && pBlob->CipherLen == plainLength);
    Check(std::memcmp(pBlob->HASH, pData + length - SM2_HASH_LEN, SM2_HASH_LEN) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Level 0: the failures' log lines would only slow the runs down.
    CLogManager::GetInstance()->Init(".", "FUZZ_KEYCONVERT", 0, 1, 0, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 4096)
        return 0;
    const u8* pData = data + 3;
    const u32 length = static_cast<u32>(size - 3);
    switch (data[0] % 3) {
    case 0: PublicKey(data[1], pData, length); break;
    case 1: GeneratedKey(data[1], pData, length); break;
    default: Ciphertext((static_cast<u32>(data[1]) << 8) | data[2], pData, length); break;
    }
    return 0;
}
