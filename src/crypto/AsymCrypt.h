// Software RSA key object (1024 and 2048 bits) for the few public-key operations that run
// on the host. It works on raw blocks of the modulus length: no padding is added or
// checked; its callers build and check the PKCS#1 blocks.
#pragma once

#include <cstdint>

#include "crypto/AlgId.h"
#include "common/base/TSResult.h"

#define RSA_MAX_MODULUS_BITS 2048u
#define RSA_MAX_MODULUS_LEN 256u
#define RSA_MAX_PRIME_LEN 128u
#define RSA_DEFAULT_EXPONENT 65537u

// The RSA toolkit's key records: every number big-endian and right-aligned with leading
// zeros in its field.
struct R_RSA_PUBLIC_KEY {
    u32 bits;  // modulus length in bits
    u8 modulus[RSA_MAX_MODULUS_LEN];
    u8 exponent[RSA_MAX_MODULUS_LEN];
};

struct R_RSA_PRIVATE_KEY {
    u32 bits;
    u8 modulus[RSA_MAX_MODULUS_LEN];
    u8 publicExponent[RSA_MAX_MODULUS_LEN];
    u8 exponent[RSA_MAX_MODULUS_LEN];        // private exponent d
    u8 prime[2][RSA_MAX_PRIME_LEN];          // p, q
    u8 primeExponent[2][RSA_MAX_PRIME_LEN];  // d mod (p - 1), d mod (q - 1)
    u8 coefficient[RSA_MAX_PRIME_LEN];       // q^-1 mod p
};

// The toolkit's own result values; they pass through the key object unchanged.
#define RSATK_ERR_DATA 0x0401u         // the input is not numerically below the modulus
#define RSATK_ERR_KEY 0x0404u          // the key record cannot be used (zero modulus, bad primes)
#define RSATK_ERR_LEN 0x0406u          // the input is longer than the modulus
#define RSATK_ERR_MODULUS_LEN 0x0407u  // a modulus size the toolkit does not handle

// The toolkit over OpenSSL's big numbers. Outputs are the modulus length ((bits + 7) / 8
// bytes), written to out, with *outLength set to it.
// Public-key block operation: in^e mod n for inLength bytes of in.
u32 RSAPublicBlock(u8* out, u32* outLength, const u8* in, u32 inLength, const R_RSA_PUBLIC_KEY* key);
// Private-key block operation with the Chinese-remainder values of the record.
u32 RSAPrivateBlock(u8* out, u32* outLength, const u8* in, u32 inLength, const R_RSA_PRIVATE_KEY* key);
// A new key pair of `bits` (1024 or 2048) bits with public exponent 65537 from OpenSSL's
// random generator (seeded by the system). Both records are filled only on success.
u32 RSAGenerateKeyPair(R_RSA_PUBLIC_KEY* publicKey, R_RSA_PRIVATE_KEY* privateKey, u32 bits);
// The RSA private exponent d = e^-1 mod ((p - 1)(q - 1)) as bits / 8 big-endian bytes,
// zero-padded on the left, from the primes p and q (bits / 16 bytes each) and the
// public exponent e (4 bytes), all big-endian. bits is 1024 or 2048. For a token that
// keeps d of an exportable key pair to itself.
TSRV BuildRSAPrivateExponent(u8* d, const u8* p, const u8* q, const u8* e, int32_t bits);

class ISoftAsymCrypt {
public:
    virtual ~ISoftAsymCrypt() {}
    // Destroys the object.
    virtual void Release() = 0;
    // Adds the components of a key in the host KeyTLV form.
    virtual u32 ImportKey(const u8* blob, const u32* blobLength) = 0;
    virtual u32 GenKeyPair(const u16* bits) = 0;
    // Raw private-key operation on a block of the modulus length.
    virtual u32 Sign(const u8* in, const u32* inLength, u8* out) = 0;
    // Raw public-key operation on the signature, compared with the expected block.
    virtual u32 Verify(const u8* expected, const u32* expectedLength, const u8* signature,
                       const u32* signatureLength) = 0;
    // Raw public-key operation.
    virtual u32 Encrypt(const u8* in, const u32* inLength, u8* out) = 0;
    // Raw private-key operation, the same as Sign.
    virtual u32 Decrypt(const u8* in, const u32* inLength, u8* out) = 0;
};

// A software RSA object for ALGID_RSA1024 or ALGID_RSA2048: 0 with *out set;
// TSR_INVALID_PARAM for another id (*out untouched); TSR_NO_MEMORY (*out null).
u32 CreateIAsymCrypt(const u32* algId, ISoftAsymCrypt** out);

class CAsymCrypt : public ISoftAsymCrypt {
public:
    CAsymCrypt(u32 algId, u32 bits);
    ~CAsymCrypt() override;

    void Release() override;
    // Walks the blob's entries (tag, 16-bit big-endian length, value); each entry adds 1
    // to the component count and stores a known component right-aligned in its field.
    // Null blob or length 0: TSR_INVALID_PARAM. A blob with a truncated entry, a value
    // larger than its field (after its leading zero bytes) or a zero modulus is refused
    // whole with TSR_KEY_BLOB and changes nothing.
    u32 ImportKey(const u8* blob, const u32* blobLength) override;
    u32 GenKeyPair(const u16* bits) override;
    u32 Sign(const u8* in, const u32* inLength, u8* out) override;
    u32 Verify(const u8* expected, const u32* expectedLength, const u8* signature, const u32* signatureLength) override;
    u32 Encrypt(const u8* in, const u32* inLength, u8* out) override;
    u32 Decrypt(const u8* in, const u32* inLength, u8* out) override;

    // For tests and diagnostics.
    u32 ComponentCount() const { return m_nComponentCount; }
    u32 AlgId() const { return m_nAlgId; }
    u32 Bits() const { return m_nBits; }
    const R_RSA_PUBLIC_KEY& PublicRecord() const { return m_publicKey; }

private:
    u32 PrivateOperation(const u8* in, const u32* inLength, u8* out);
    void ClearKey();

    u32 m_nComponentCount;
    u32 m_nAlgId;
    u32 m_nBits;
    R_RSA_PRIVATE_KEY m_privateKey;
    R_RSA_PUBLIC_KEY m_publicKey;
    u32 m_nPresent;  // KEY_PART_* bits of the components imported or generated
};
