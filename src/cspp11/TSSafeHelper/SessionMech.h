// The session's mechanism catalogue: the mechanism table its inits search, the key check of
// each mechanism, the cipher mode and padding of the encryption mechanisms, the hash behind
// each mechanism, the DigestInfo headers of the hash-and-sign mechanisms and the parameter
// blocks of the SSL 3.0 derivations.
#pragma once

#include "cspp11/TSSafeHelper/TSPkcs11.h"

class CAttributeMap;
class IObject;

// Mechanism types (the standard's numbers and the vendor's).
#ifndef CKM_RSA_PKCS_KEY_PAIR_GEN
#define CKM_RSA_PKCS_KEY_PAIR_GEN 0x0000u
#endif
#ifndef CKM_RSA_PKCS
#define CKM_RSA_PKCS 0x0001u
#endif
#ifndef CKM_RSA_X_509
#define CKM_RSA_X_509 0x0003u
#endif
#define CKM_MD5_RSA_PKCS 0x0005u
#define CKM_SHA1_RSA_PKCS 0x0006u
#define CKM_SHA256_RSA_PKCS 0x0040u
#ifndef CKM_DES_KEY_GEN
#define CKM_DES_KEY_GEN 0x0120u
#endif
#ifndef CKM_DES_ECB
#define CKM_DES_ECB 0x0121u
#endif
#ifndef CKM_DES_CBC
#define CKM_DES_CBC 0x0122u
#endif
#ifndef CKM_DES_CBC_PAD
#define CKM_DES_CBC_PAD 0x0125u
#endif
#ifndef CKM_DES2_KEY_GEN
#define CKM_DES2_KEY_GEN 0x0130u
#endif
#ifndef CKM_DES3_KEY_GEN
#define CKM_DES3_KEY_GEN 0x0131u
#endif
#ifndef CKM_DES3_ECB
#define CKM_DES3_ECB 0x0132u
#endif
#ifndef CKM_DES3_CBC
#define CKM_DES3_CBC 0x0133u
#endif
#ifndef CKM_DES3_CBC_PAD
#define CKM_DES3_CBC_PAD 0x0136u
#endif
#define CKM_MD2 0x0200u
#define CKM_MD5 0x0210u
#define CKM_MD5_HMAC 0x0211u
#define CKM_MD5_HMAC_GENERAL 0x0212u
#define CKM_SHA_1 0x0220u
#define CKM_SHA_1_HMAC 0x0221u
#define CKM_SHA_1_HMAC_GENERAL 0x0222u
#define CKM_SHA256 0x0250u
#define CKM_SHA256_HMAC 0x0251u
#define CKM_SHA256_HMAC_GENERAL 0x0252u
#define CKM_GENERIC_SECRET_KEY_GEN 0x0350u
#define CKM_SSL3_PRE_MASTER_KEY_GEN 0x0370u
#define CKM_SSL3_MASTER_KEY_DERIVE 0x0371u
#define CKM_SSL3_KEY_AND_MAC_DERIVE 0x0372u
#define CKM_SSL3_MD5_MAC 0x0380u
#define CKM_SSL3_SHA1_MAC 0x0381u
#define CKM_SSF33_KEY_GEN 0x80000001u
#define CKM_SSF33_ECB 0x80000002u
#define CKM_SSF33_CBC 0x80000003u
#define CKM_SSF33_CBC_PAD 0x80000004u
#define CKM_SSF33_ECB_PAD 0x80000005u
#define CKM_SM1_KEY_GEN 0x80000006u
#define CKM_SM1_ECB 0x80000007u
#define CKM_SM1_ECB_PAD 0x80000008u
#define CKM_SM1_CBC 0x80000009u
#define CKM_SM1_CBC_PAD 0x8000000Au
#define CKM_SM4_KEY_GEN 0x80000011u
#define CKM_SM4_ECB 0x80000012u
#define CKM_SM4_ECB_PAD 0x80000013u
#define CKM_SM4_CBC 0x80000014u
#define CKM_SM4_CBC_PAD 0x80000015u
#define CKM_SM4_OFB 0x80000016u
#define CKM_SM3 0x80000301u
#define CKM_SM3_HMAC 0x80000302u
#define CKM_SM3_HMAC_GENERAL 0x80000303u

// Key types of the secret keys.
#ifndef CKK_GENERIC_SECRET
#define CKK_GENERIC_SECRET 0x10u
#endif
#ifndef CKK_DES
#define CKK_DES 0x13u
#endif
#ifndef CKK_DES2
#define CKK_DES2 0x14u
#endif
#ifndef CKK_DES3
#define CKK_DES3 0x15u
#endif
#ifndef CKK_SSF33
#define CKK_SSF33 0x80000001u
#endif
#ifndef CKK_SM1
#define CKK_SM1 0x80000006u
#endif
#ifndef CKK_SM4
#define CKK_SM4 0x80000011u
#endif

#ifndef CKR_KEY_INDIGESTIBLE
#define CKR_KEY_INDIGESTIBLE 0x067u
#endif
#ifndef CKR_KEY_FUNCTION_NOT_PERMITTED
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x068u
#endif

// Mechanism flags.
#define CKF_HW 0x00000001u
#define CKF_ENCRYPT 0x00000100u
#define CKF_DECRYPT 0x00000200u
#define CKF_DIGEST 0x00000400u
#define CKF_SIGN 0x00000800u
#define CKF_SIGN_RECOVER 0x00001000u
#define CKF_VERIFY 0x00002000u
#define CKF_VERIFY_RECOVER 0x00004000u
#define CKF_GENERATE 0x00008000u
#define CKF_GENERATE_KEY_PAIR 0x00010000u
#define CKF_WRAP 0x00020000u
#define CKF_UNWRAP 0x00040000u

// Internal hash ids.
#define SESSION_HASH_MD5 0x403u
#define SESSION_HASH_SM3 0x405u
#define SESSION_HASH_SHA1 0x406u
#define SESSION_HASH_SHA256 0x407u

#pragma pack(push, 1)
// A mechanism type followed by its CK_MECHANISM_INFO.
struct SMechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
};

struct CK_SSL3_RANDOM_DATA {
    CK_BYTE* pClientRandom;
    CK_ULONG ulClientRandomLen;
    CK_BYTE* pServerRandom;
    CK_ULONG ulServerRandomLen;
};

struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS {
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_VERSION* pVersion;
};

struct CK_SSL3_KEY_MAT_OUT {
    CK_OBJECT_HANDLE hClientMacSecret;
    CK_OBJECT_HANDLE hServerMacSecret;
    CK_OBJECT_HANDLE hClientKey;
    CK_OBJECT_HANDLE hServerKey;
    CK_BYTE* pIVClient;
    CK_BYTE* pIVServer;
};

struct CK_SSL3_KEY_MAT_PARAMS {
    CK_ULONG ulMacSizeInBits;
    CK_ULONG ulKeySizeInBits;
    CK_ULONG ulIVSizeInBits;
    CK_BBOOL bIsExport;
    CK_SSL3_RANDOM_DATA RandomInfo;
    CK_SSL3_KEY_MAT_OUT* pReturnedKeyMaterial;
};
#pragma pack(pop)

static_assert(sizeof(SMechanismEntry) == 16, "a mechanism entry is 16 bytes");
static_assert(sizeof(void*) != 8 || sizeof(CK_SSL3_RANDOM_DATA) == 24, "CK_SSL3_RANDOM_DATA layout");
static_assert(sizeof(void*) != 8 || sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS) == 32, "master key parameters");
static_assert(sizeof(void*) != 8 || offsetof(CK_SSL3_KEY_MAT_PARAMS, RandomInfo) == 13, "key material parameters");
static_assert(sizeof(void*) != 8 || offsetof(CK_SSL3_KEY_MAT_PARAMS, pReturnedKeyMaterial) == 37,
              "key material parameters");
static_assert(sizeof(void*) != 8 || offsetof(CK_SSL3_KEY_MAT_OUT, pIVServer) == 24, "key material out");

#define SESSION_MECHANISM_COUNT 44u
extern const SMechanismEntry g_aSessionMechanisms[SESSION_MECHANISM_COUNT];

// The table entry of a mechanism type, null when absent.
const SMechanismEntry* FindSessionMechanism(u32 nType);
// The inits' table test: the 44 entries, and for the sign and verify inits (bSignVerify)
// also the two SSL3 MACs, which the table lacks.
bool IsInitMechanism(u32 nType, bool bSignVerify);

// The key object against the mechanism: parameter length, key type or class. CKR codes.
CK_RV CheckMechanismAndKey(IObject* pKey, const CK_MECHANISM* pMech);

// CryptoAPI mode (1 CBC, 2 ECB, 3 OFB), padding type (1 PKCS #5) and the padding flag.
CK_RV GetModeAndPadding(u32 nMech, u32* pnMode, u32* pnPadType, u32* pnPadFlag);

// The internal hash id of a mechanism (SHA-1 for every mechanism not listed otherwise).
u32 GetHashAlgFromMechanism(u32 nMech);

bool IsRsaKeyMechanism(u32 nMech);    // the signature is the key's RSA operation
bool IsHashSignMechanism(u32 nMech);  // MD5, SHA-1 and SHA-256 with RSA
bool IsHmacMechanism(u32 nMech);
bool IsSsl3MacMechanism(u32 nMech);
// The MAC length L of a MAC mechanism (the parameter of the general forms).
u32 MacLength(const CK_MECHANISM* pMech);
// The DER DigestInfo header of a hash, null for another id.
const u8* DigestInfoPrefix(u32 nHashId, u32* pnLen);

// One-byte and u32 reads of a single attribute of an object.
CK_RV ReadObjectByte(IObject* pObj, u32 nType, u8* pOut);
CK_RV ReadObjectU32(IObject* pObj, u32 nType, u32* pOut);

// The map as a new attribute array (freed with CAttributeMap::FreeTemplate): an empty map
// gives CKR_BUFFER_TOO_SMALL, no memory CKR_HOST_MEMORY.
CK_RV ExportMapTemplate(const CAttributeMap& map, CK_ATTRIBUTE** ppArr, CK_ULONG* pnCount);
