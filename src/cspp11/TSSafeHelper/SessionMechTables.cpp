/*
 * Answers a session's questions about a mechanism number from constant tables and switches,
 * keeping no state of its own. A search of g_aSessionMechanisms tells whether the number is known,
 * kRules then judges the parameter and the key object, and kModes gives the mode and padding of a
 * cipher. The tables are not linked to each other, so a new mechanism needs a row in each one that
 * concerns it, and often a case in the hash and MAC switches too. Key objects are only read,
 * through the two single-attribute readers. Lookups that return an error code leave their outputs
 * unchanged.
 */
#include <cstring>

#include "cspp11/TSSafeHelper/Object/Object.h"
#include "cspp11/TSSafeHelper/SessionMech.h"

namespace {

const u32 G = CKF_HW | CKF_GENERATE;
const u32 C = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
const u32 P = CKF_HW | CKF_GENERATE_KEY_PAIR;
const u32 R = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER |
              CKF_WRAP | CKF_UNWRAP;
const u32 S = CKF_HW | CKF_SIGN | CKF_VERIFY;
const u32 D = CKF_HW | CKF_DIGEST;

// Pins the sums, so a changed flag value stops the build: S is 0x1 + 0x800 + 0x2000 = 0x2801.
static_assert(G == 0x8001u && C == 0x60301u && P == 0x10001u && R == 0x67B01u && S == 0x2801u && D == 0x401u,
              "mechanism flag sets");

// What a mechanism needs of its parameter and key.
enum EParam : u8 { PARAM_NONE, PARAM_LEN, PARAM_ANY };
enum EKeyRule : u8 { KEY_TYPE, KEY_SECRET_CLASS };
// One row per mechanism. A parameter length of 4 is what makes CheckMechanismAndKey read the
// parameter as a number and compare it with nMinValue and nMaxValue; for other lengths both are
// ignored.
struct SMechRule {
    u32 nMech;
    EParam eParam;
    u32 nParamLen;  // PARAM_LEN: the length
    u32 nMaxValue;  // a CK_MAC_GENERAL_PARAMS value: at most this (0: not read)
    u32 nMinValue;
    EKeyRule eKey;
    // Ignored under KEY_SECRET_CLASS, where the object's class is tested instead of its key type.
    u32 nKeyType;
};

// Mechanisms without a row, such as key generation and plain digests, are refused by
// CheckMechanismAndKey. The key type must match exactly, so a CKK_DES2 key does not pass for
// CKM_DES3_ECB.
const SMechRule kRules[] = {
    {CKM_RSA_PKCS, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_RSA},
    {CKM_RSA_X_509, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_RSA},
    {CKM_MD5_RSA_PKCS, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_RSA},
    {CKM_SHA1_RSA_PKCS, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_RSA},
    {CKM_SHA256_RSA_PKCS, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_RSA},
    {CKM_DES_ECB, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_DES},
    {CKM_DES_CBC, PARAM_LEN, 8, 0, 0, KEY_TYPE, CKK_DES},
    {CKM_DES_CBC_PAD, PARAM_LEN, 8, 0, 0, KEY_TYPE, CKK_DES},
    {CKM_DES3_ECB, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_DES3},
    {CKM_DES3_CBC, PARAM_LEN, 8, 0, 0, KEY_TYPE, CKK_DES3},
    {CKM_DES3_CBC_PAD, PARAM_LEN, 8, 0, 0, KEY_TYPE, CKK_DES3},
    {CKM_MD5_HMAC, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_GENERIC_SECRET},
    {CKM_SHA_1_HMAC, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_GENERIC_SECRET},
    {CKM_SHA256_HMAC, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_GENERIC_SECRET},
    {CKM_SM3_HMAC, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_GENERIC_SECRET},
    {CKM_MD5_HMAC_GENERAL, PARAM_LEN, 4, 16, 0, KEY_TYPE, CKK_GENERIC_SECRET},
    {CKM_SHA_1_HMAC_GENERAL, PARAM_LEN, 4, 20, 0, KEY_TYPE, CKK_GENERIC_SECRET},
    {CKM_SHA256_HMAC_GENERAL, PARAM_LEN, 4, 32, 0, KEY_TYPE, CKK_GENERIC_SECRET},
    {CKM_SM3_HMAC_GENERAL, PARAM_LEN, 4, 32, 0, KEY_TYPE, CKK_GENERIC_SECRET},
    {CKM_SSL3_MD5_MAC, PARAM_LEN, 4, 8, 4, KEY_SECRET_CLASS, 0},
    {CKM_SSL3_SHA1_MAC, PARAM_LEN, 4, 8, 4, KEY_SECRET_CLASS, 0},
    {CKM_SSF33_ECB, PARAM_ANY, 0, 0, 0, KEY_TYPE, CKK_SSF33},
    {CKM_SSF33_ECB_PAD, PARAM_ANY, 0, 0, 0, KEY_TYPE, CKK_SSF33},
    {CKM_SSF33_CBC, PARAM_LEN, 16, 0, 0, KEY_TYPE, CKK_SSF33},
    {CKM_SSF33_CBC_PAD, PARAM_LEN, 16, 0, 0, KEY_TYPE, CKK_SSF33},
    {CKM_SM1_ECB, PARAM_ANY, 0, 0, 0, KEY_TYPE, CKK_SM1},
    {CKM_SM1_ECB_PAD, PARAM_ANY, 0, 0, 0, KEY_TYPE, CKK_SM1},
    {CKM_SM1_CBC, PARAM_LEN, 16, 0, 0, KEY_TYPE, CKK_SM1},
    {CKM_SM1_CBC_PAD, PARAM_LEN, 16, 0, 0, KEY_TYPE, CKK_SM1},
    {CKM_SM4_ECB, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_SM4},
    {CKM_SM4_ECB_PAD, PARAM_LEN, 0, 0, 0, KEY_TYPE, CKK_SM4},
    {CKM_SM4_CBC, PARAM_LEN, 16, 0, 0, KEY_TYPE, CKK_SM4},
    {CKM_SM4_CBC_PAD, PARAM_LEN, 16, 0, 0, KEY_TYPE, CKK_SM4},
    {CKM_SM4_OFB, PARAM_LEN, 16, 0, 0, KEY_TYPE, CKK_SM4},
};

struct SModeRow {
    u32 nMech;
    u32 nMode;
    u32 nPadType;
    u32 nPadFlag;
};

// The padded cipher rows set both the type and the flag. CKM_RSA_PKCS sets only the flag, so the
// type alone does not tell whether a mechanism pads.
const SModeRow kModes[] = {
    {CKM_DES_ECB, 2, 0, 0},       {CKM_DES3_ECB, 2, 0, 0},    {CKM_SSF33_ECB, 2, 0, 0},   {CKM_SM1_ECB, 2, 0, 0},
    {CKM_SM4_ECB, 2, 0, 0},       {CKM_DES_CBC, 1, 0, 0},     {CKM_DES3_CBC, 1, 0, 0},    {CKM_SSF33_CBC, 1, 0, 0},
    {CKM_SM1_CBC, 1, 0, 0},       {CKM_SM4_CBC, 1, 0, 0},     {CKM_DES_CBC_PAD, 1, 1, 1}, {CKM_DES3_CBC_PAD, 1, 1, 1},
    {CKM_SSF33_CBC_PAD, 1, 1, 1}, {CKM_SM1_CBC_PAD, 1, 1, 1}, {CKM_SM4_CBC_PAD, 1, 1, 1}, {CKM_SSF33_ECB_PAD, 2, 1, 1},
    {CKM_SM1_ECB_PAD, 2, 1, 1},   {CKM_SM4_ECB_PAD, 2, 1, 1}, {CKM_SM4_OFB, 3, 0, 0},     {CKM_RSA_PKCS, 0, 0, 1},
    {CKM_RSA_X_509, 0, 0, 0},
};

const u8 kInfoMd5[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                       0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const u8 kInfoSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const u8 kInfoSha256[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

// Rows are found by type, and their order does not matter. The array size is fixed at 44: an extra
// row fails to compile, while a dropped one leaves a zero-filled entry of type 0, the same type as
// the key-pair row. Key sizes are given for the RSA rows and are 0 elsewhere.
const SMechanismEntry g_aSessionMechanisms[SESSION_MECHANISM_COUNT] = {
    {0x80000006u, 0, 0, G}, {0x80000008u, 0, 0, C}, {0x80000007u, 0, 0, C}, {0x80000009u, 0, 0, C},
    {0x8000000Au, 0, 0, C}, {0x80000011u, 0, 0, G}, {0x80000013u, 0, 0, C}, {0x80000012u, 0, 0, C},
    {0x80000014u, 0, 0, C}, {0x80000015u, 0, 0, C}, {0x80000016u, 0, 0, C}, {0x80000001u, 0, 0, G},
    {0x80000005u, 0, 0, C}, {0x80000002u, 0, 0, C}, {0x80000003u, 0, 0, C}, {0x80000004u, 0, 0, C},
    {0x0u, 1024, 2048, P},  {0x120u, 0, 0, G},      {0x130u, 0, 0, G},      {0x131u, 0, 0, G},
    {0x1u, 1024, 2048, R},  {0x3u, 1024, 2048, R},  {0x5u, 512, 2048, S},   {0x6u, 512, 2048, S},
    {0x40u, 512, 2048, S},  {0x121u, 0, 0, C},      {0x122u, 0, 0, C},      {0x125u, 0, 0, C},
    {0x132u, 0, 0, C},      {0x133u, 0, 0, C},      {0x136u, 0, 0, C},      {0x220u, 0, 0, D},
    {0x221u, 0, 0, S},      {0x222u, 0, 0, S},      {0x250u, 0, 0, D},      {0x251u, 0, 0, S},
    {0x252u, 0, 0, S},      {0x200u, 0, 0, D},      {0x210u, 0, 0, D},      {0x211u, 0, 0, S},
    {0x212u, 0, 0, S},      {0x80000301u, 0, 0, D}, {0x80000302u, 0, 0, S}, {0x80000303u, 0, 0, S},
};

const SMechanismEntry* FindSessionMechanism(u32 nType)
{
    for (const SMechanismEntry& e : g_aSessionMechanisms)
        if (e.type == nType)
            return &e;
    return nullptr;
}

// Looks at the type only, not at the flags: 0x120, a key generation, passes here and is turned
// away by CheckMechanismAndKey, which has no rule for it.
bool IsInitMechanism(u32 nType, bool bSignVerify)
{
    return FindSessionMechanism(nType) != nullptr || (bSignVerify && IsSsl3MacMechanism(nType));
}

CK_RV ReadObjectByte(IObject* pObj, u32 nType, u8* pOut)
{
    u8 b = 0;
    CK_ATTRIBUTE a{nType, &b, 1};
    const u32 n = 1;
    CK_RV rv = pObj->GetAttributeValue(&a, &n);
    // The call reports the value's length in ulValueLen, so a value of another size is refused
    // rather than read in part.
    if (rv == CKR_OK && a.ulValueLen != 1)
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
    if (rv == CKR_OK)
        *pOut = b;
    return rv;
}

// As in ReadObjectByte, *pOut changes only on success, so a caller's initial value survives a
// failure.
CK_RV ReadObjectU32(IObject* pObj, u32 nType, u32* pOut)
{
    u32 v = 0;
    CK_ATTRIBUTE a{nType, &v, sizeof(v)};
    const u32 n = 1;
    CK_RV rv = pObj->GetAttributeValue(&a, &n);
    if (rv == CKR_OK && a.ulValueLen != sizeof(v))
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
    if (rv == CKR_OK)
        *pOut = v;
    return rv;
}

CK_RV CheckMechanismAndKey(IObject* pKey, const CK_MECHANISM* pMech)
{
    u32 nClass = 0, nKeyType = 0;
    if (ReadObjectU32(pKey, CKA_CLASS, &nClass) != CKR_OK || ReadObjectU32(pKey, CKA_KEY_TYPE, &nKeyType) != CKR_OK)
        return CKR_KEY_TYPE_INCONSISTENT;
    for (const SMechRule& r : kRules) {
        if (r.nMech != pMech->mechanism)
            continue;
        if (r.eParam == PARAM_LEN) {
            // The parameter is judged before the key, so when both are wrong the caller hears
            // about the parameter.
            if (pMech->ulParameterLen != r.nParamLen)
                return CKR_MECHANISM_PARAM_INVALID;
            if (r.nParamLen == 4) {
                u32 v = 0;
                if (pMech->pParameter == nullptr)
                    return CKR_MECHANISM_PARAM_INVALID;
                // Copied because the caller's pointer need not be aligned for a u32.
                std::memcpy(&v, pMech->pParameter, sizeof(v));
                // With CKM_MD5_HMAC_GENERAL the values 0 to 16 pass and 17 fails; with
                // CKM_SSL3_MD5_MAC only 4 to 8 pass.
                if (v > r.nMaxValue || v < r.nMinValue)
                    return CKR_MECHANISM_PARAM_INVALID;
            }
        }
        if (r.eKey == KEY_SECRET_CLASS)
            return nClass == CKO_SECRET_KEY ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
        return nKeyType == r.nKeyType ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
    }
    return CKR_MECHANISM_INVALID;
}

CK_RV GetModeAndPadding(u32 nMech, u32* pnMode, u32* pnPadType, u32* pnPadFlag)
{
    for (const SModeRow& r : kModes) {
        if (r.nMech == nMech) {
            *pnMode = r.nMode;
            *pnPadType = r.nPadType;
            *pnPadFlag = r.nPadFlag;
            return CKR_OK;
        }
    }
    return CKR_MECHANISM_INVALID;
}

u32 GetHashAlgFromMechanism(u32 nMech)
{
    switch (nMech) {
    case CKM_MD5:
    case CKM_MD5_RSA_PKCS:
    case CKM_MD5_HMAC:
    case CKM_MD5_HMAC_GENERAL:
    case CKM_SSL3_MD5_MAC: return SESSION_HASH_MD5;
    case CKM_SHA256:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA256_HMAC:
    case CKM_SHA256_HMAC_GENERAL: return SESSION_HASH_SHA256;
    case CKM_SM3:
    case CKM_SM3_HMAC:
    case CKM_SM3_HMAC_GENERAL: return SESSION_HASH_SM3;
    // Also reached by mechanisms that hash nothing, such as CKM_RSA_PKCS, so a SHA-1 result does
    // not show that hashing is needed.
    default: return SESSION_HASH_SHA1;
    }
}

bool IsHashSignMechanism(u32 nMech)
{
    return nMech == CKM_MD5_RSA_PKCS || nMech == CKM_SHA1_RSA_PKCS || nMech == CKM_SHA256_RSA_PKCS;
}

bool IsRsaKeyMechanism(u32 nMech)
{
    return nMech == CKM_RSA_PKCS || nMech == CKM_RSA_X_509 || IsHashSignMechanism(nMech);
}

bool IsHmacMechanism(u32 nMech)
{
    switch (nMech) {
    case CKM_MD5_HMAC:
    case CKM_MD5_HMAC_GENERAL:
    case CKM_SHA_1_HMAC:
    case CKM_SHA_1_HMAC_GENERAL:
    case CKM_SHA256_HMAC:
    case CKM_SHA256_HMAC_GENERAL:
    case CKM_SM3_HMAC:
    case CKM_SM3_HMAC_GENERAL: return true;
    default: return false;
    }
}

bool IsSsl3MacMechanism(u32 nMech) { return nMech == CKM_SSL3_MD5_MAC || nMech == CKM_SSL3_SHA1_MAC; }

u32 MacLength(const CK_MECHANISM* pMech)
{
    switch (pMech->mechanism) {
    case CKM_MD5_HMAC: return 16;
    case CKM_SHA_1_HMAC: return 20;
    case CKM_SHA256_HMAC:
    case CKM_SM3_HMAC: return 32;
    default: break;
    }
    // The general HMACs and the SSL3 MACs carry their length in the parameter:
    // CKM_SHA_1_HMAC_GENERAL with 12 gives 12. The range is not tested here but in
    // CheckMechanismAndKey, and a parameter of another size gives 0.
    u32 v = 0;
    if (pMech->pParameter != nullptr && pMech->ulParameterLen == sizeof(v))
        std::memcpy(&v, pMech->pParameter, sizeof(v));
    return v;
}

const u8* DigestInfoPrefix(u32 nHashId, u32* pnLen)
{
    switch (nHashId) {
    case SESSION_HASH_MD5: *pnLen = sizeof(kInfoMd5); return kInfoMd5;
    case SESSION_HASH_SHA1: *pnLen = sizeof(kInfoSha1); return kInfoSha1;
    case SESSION_HASH_SHA256: *pnLen = sizeof(kInfoSha256); return kInfoSha256;
    // SM3 ends here too: it has a hash id but no header in this switch, so callers must be ready
    // for null.
    default: *pnLen = 0; return nullptr;
    }
}
