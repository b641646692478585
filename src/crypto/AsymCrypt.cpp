/*
 * Performs raw RSA with OpenSSL big numbers and wraps it in a key object. Key structures hold
 * big-endian numbers right-aligned in fixed-size fields, and the block functions turn one input
 * number into one output block of the modulus length; padding is left to the caller. CAsymCrypt
 * gets its key from ImportKey or GenKeyPair, which must succeed before an operation can run. A bit
 * mask records which components are present, and each operation tests it for the parts it needs
 * before it calls a block function.
 */
#include "crypto/AsymCrypt.h"

#include <cstring>
#include <new>

#include <openssl/bn.h>

#include "crypto/KeyTLV.h"
#include "platform/PlatWipe.h"

// ---- Toolkit over OpenSSL's big numbers --------------------------------------------

namespace {

// Owns one big number; secret ones are cleared when freed.
class CBigNum {
public:
    explicit CBigNum(bool bSecret = false) : m_pBn(BN_new()), m_bSecret(bSecret)
    {
        // The flag steers OpenSSL to code whose timing does not depend on the value, where it has
        // such a variant.
        if (m_pBn != nullptr && bSecret)
            BN_set_flags(m_pBn, BN_FLG_CONSTTIME);
    }
    ~CBigNum()
    {
        // Both free functions accept null, so an object whose allocation failed can still be
        // destroyed.
        if (m_bSecret)
            BN_clear_free(m_pBn);
        else
            BN_free(m_pBn);
    }
    // A copy would free the same BIGNUM a second time.
    CBigNum(const CBigNum&) = delete;
    CBigNum& operator=(const CBigNum&) = delete;

    BIGNUM* get() const { return m_pBn; }
    bool ok() const { return m_pBn != nullptr; }
    bool Load(const u8* data, u32 length) { return BN_bin2bn(data, static_cast<int>(length), m_pBn) != nullptr; }
    // Pads with zero bytes on the left up to exactly length bytes; a number that does not fit
    // makes it fail instead of being cut.
    bool Store(u8* out, u32 length) const { return BN_bn2binpad(m_pBn, out, static_cast<int>(length)) >= 0; }

private:
    BIGNUM* m_pBn;
    bool m_bSecret;
};

class CBnCtx {
public:
    // Temporary numbers of a calculation come from this context, so those derived from secrets are
    // cleared when it is freed.
    CBnCtx() : m_pCtx(BN_CTX_secure_new()) {}
    ~CBnCtx() { BN_CTX_free(m_pCtx); }
    CBnCtx(const CBnCtx&) = delete;
    CBnCtx& operator=(const CBnCtx&) = delete;
    BN_CTX* get() const { return m_pCtx; }

private:
    BN_CTX* m_pCtx;
};

// Whether every big number was allocated.
template <typename... TBigNum>
bool AllOk(const TBigNum&... bn)
{
    return (bn.ok() && ...);
}

// The checks that open both block operations; *modLen is the key's modulus length.
template <typename TKey>
u32 CheckBlockArgs(const u8* out, const u32* outLength, const u8* in, u32 inLength, const TKey* key, u32* modLen)
{
    if (out == nullptr || outLength == nullptr || in == nullptr || key == nullptr)
        return TSR_INVALID_PARAM;
    *modLen = (key->bits + 7) / 8;
    // Rounding up gives 128 bytes for 1024 bits and also for 1023. The upper limit matters to the
    // callers, which subtract modLen from RSA_MAX_MODULUS_LEN to find the modulus and would wrap
    // on a larger value.
    if (*modLen == 0 || *modLen > RSA_MAX_MODULUS_LEN)
        return RSATK_ERR_MODULUS_LEN;
    // Shorter input is fine: it is read as a number, as if zero bytes stood before it.
    if (inLength > *modLen)
        return RSATK_ERR_LEN;
    return TSR_OK;
}

}  // namespace

// Computes m^e mod n. The input is loaded into a big number before out is written, so both may be
// the same buffer. out must hold the full modulus length, and neither it nor *outLength is changed
// on failure.
u32 RSAPublicBlock(u8* out, u32* outLength, const u8* in, u32 inLength, const R_RSA_PUBLIC_KEY* key)
{
    u32 modLen = 0;
    const u32 rv = CheckBlockArgs(out, outLength, in, inLength, key, &modLen);
    if (rv != TSR_OK)
        return rv;

    CBnCtx ctx;
    CBigNum n, e, m, c;
    if (ctx.get() == nullptr || !AllOk(n, e, m, c))
        return TSR_NO_MEMORY;
    // The modulus is right-aligned, so its significant bytes are the last modLen of the field. The
    // exponent is loaded with its leading zeros, which do not alter its value.
    if (!n.Load(key->modulus + RSA_MAX_MODULUS_LEN - modLen, modLen) || !e.Load(key->exponent, RSA_MAX_MODULUS_LEN) ||
        !m.Load(in, inLength))
        return TSR_NO_MEMORY;
    // With n = 0 the comparison below would blame the data for what is a bad key.
    if (BN_is_zero(n.get()))
        return RSATK_ERR_KEY;
    // A number of n or more would be reduced, and the inverse operation would return a different
    // value.
    if (BN_cmp(m.get(), n.get()) >= 0)
        return RSATK_ERR_DATA;
    if (!BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()) || !c.Store(out, modLen))
        return RSATK_ERR_KEY;
    *outLength = modLen;
    return TSR_OK;
}

// Uses the Chinese remainder theorem: two exponentiations of half size replace one of full size,
// and the private exponent itself is not read. Example with p = 11, q = 3, dP = 7, dQ = 1, qInv =
// 4 and c = 26: m1 = 4^7 mod 11 = 5, m2 = 2, h = 4 * (5 - 2) mod 11 = 1, so m = 2 + 1 * 3 = 5.
// Back again, 5^3 mod 33 = 26.
u32 RSAPrivateBlock(u8* out, u32* outLength, const u8* in, u32 inLength, const R_RSA_PRIVATE_KEY* key)
{
    u32 modLen = 0;
    const u32 rv = CheckBlockArgs(out, outLength, in, inLength, key, &modLen);
    if (rv != TSR_OK)
        return rv;

    CBnCtx ctx;
    CBigNum n, c;
    CBigNum p(true), q(true), dp(true), dq(true), qinv(true);
    CBigNum m1(true), m2(true), h(true), m(true), t(true);
    if (ctx.get() == nullptr || !AllOk(n, c, p, q, dp, dq, qinv, m1, m2, h, m, t))
        return TSR_NO_MEMORY;
    if (!n.Load(key->modulus + RSA_MAX_MODULUS_LEN - modLen, modLen) || !c.Load(in, inLength) ||
        !p.Load(key->prime[0], RSA_MAX_PRIME_LEN) || !q.Load(key->prime[1], RSA_MAX_PRIME_LEN) ||
        !dp.Load(key->primeExponent[0], RSA_MAX_PRIME_LEN) || !dq.Load(key->primeExponent[1], RSA_MAX_PRIME_LEN) ||
        !qinv.Load(key->coefficient, RSA_MAX_PRIME_LEN))
        return TSR_NO_MEMORY;
    // Secret values take the constant-time paths of the big-number code.
    BN_set_flags(p.get(), BN_FLG_CONSTTIME);
    BN_set_flags(q.get(), BN_FLG_CONSTTIME);
    BN_set_flags(dp.get(), BN_FLG_CONSTTIME);
    BN_set_flags(dq.get(), BN_FLG_CONSTTIME);
    BN_set_flags(qinv.get(), BN_FLG_CONSTTIME);

    // The Montgomery exponentiation needs odd moduli. The odd test also catches a prime of 0,
    // which is what a component that was never filled in looks like.
    if (BN_is_zero(n.get()) || !BN_is_odd(p.get()) || !BN_is_odd(q.get()) || BN_is_one(p.get()) || BN_is_one(q.get()))
        return RSATK_ERR_KEY;
    if (BN_cmp(c.get(), n.get()) >= 0)
        return RSATK_ERR_DATA;

    // m1 = c^dP mod p, m2 = c^dQ mod q, h = qInv (m1 - m2) mod p, m = m2 + h q.
    if (!BN_nnmod(t.get(), c.get(), p.get(), ctx.get()) ||
        !BN_mod_exp_mont_consttime(m1.get(), t.get(), dp.get(), p.get(), ctx.get(), nullptr) ||
        !BN_nnmod(t.get(), c.get(), q.get(), ctx.get()) ||
        !BN_mod_exp_mont_consttime(m2.get(), t.get(), dq.get(), q.get(), ctx.get(), nullptr) ||
        !BN_mod_sub(t.get(), m1.get(), m2.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(h.get(), t.get(), qinv.get(), p.get(), ctx.get()) ||
        !BN_mul(t.get(), h.get(), q.get(), ctx.get()) || !BN_add(m.get(), t.get(), m2.get()))
        return RSATK_ERR_KEY;
    // Inconsistent key parts can give a result that is no residue of n.
    if (BN_cmp(m.get(), n.get()) >= 0 || !m.Store(out, modLen))
        return RSATK_ERR_KEY;
    *outLength = modLen;
    return TSR_OK;
}

// Draws prime pairs until one fits, derives the remaining parts from it and hands out both
// structures together; on failure neither is touched.
u32 RSAGenerateKeyPair(R_RSA_PUBLIC_KEY* publicKey, R_RSA_PRIVATE_KEY* privateKey, u32 bits)
{
    if (publicKey == nullptr || privateKey == nullptr)
        return TSR_INVALID_PARAM;
    if (bits != 1024 && bits != 2048)
        return RSATK_ERR_MODULUS_LEN;

    CBnCtx ctx;
    CBigNum e, n;
    CBigNum p(true), q(true), p1(true), q1(true), phi(true), d(true), dp(true), dq(true), qinv(true);
    if (ctx.get() == nullptr || !AllOk(e, n, p, q, p1, q1, phi, d, dp, dq, qinv))
        return TSR_NO_MEMORY;
    if (!BN_set_word(e.get(), RSA_DEFAULT_EXPONENT))
        return TSR_NO_MEMORY;

    const int half = static_cast<int>(bits / 2);
    bool bFound = false;
    // Each attempt draws both primes anew. The limit turns an endless run of unsuitable pairs into
    // an error.
    for (int attempt = 0; attempt < 64 && !bFound; ++attempt) {
        // Primes with their top two bits set, so that n has exactly `bits` bits; p - 1
        // and q - 1 must be prime to e (e is prime, so e must not divide them).
        if (!BN_generate_prime_ex(p.get(), half, 0, nullptr, nullptr, nullptr) ||
            !BN_generate_prime_ex(q.get(), half, 0, nullptr, nullptr, nullptr))
            return RSATK_ERR_KEY;
        // Equal primes would make n a square and leave q without an inverse mod p.
        if (BN_cmp(p.get(), q.get()) == 0)
            continue;
        // Makes prime[0] the larger one, so q is already reduced mod p when qInv is computed.
        if (BN_cmp(p.get(), q.get()) < 0)
            BN_swap(p.get(), q.get());
        if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()))
            return RSATK_ERR_KEY;
        // If e divided p - 1 it would have no inverse: with e = 3 and p = 7, 6 mod 3 is 0.
        if (BN_mod_word(p1.get(), RSA_DEFAULT_EXPONENT) == 0 || BN_mod_word(q1.get(), RSA_DEFAULT_EXPONENT) == 0)
            continue;
        if (!BN_mul(n.get(), p.get(), q.get(), ctx.get()))
            return RSATK_ERR_KEY;
        // Two 512-bit primes with their top two bits set are each at least 0.75 * 2^512, so n is
        // at least 0.5625 * 2^1024 and has 1024 bits. The test enforces this, since the block
        // length is derived from bits.
        if (static_cast<u32>(BN_num_bits(n.get())) != bits)
            continue;
        bFound = true;
    }
    if (!bFound)
        return RSATK_ERR_KEY;

    BN_set_flags(p.get(), BN_FLG_CONSTTIME);
    BN_set_flags(q.get(), BN_FLG_CONSTTIME);
    BN_set_flags(p1.get(), BN_FLG_CONSTTIME);
    BN_set_flags(q1.get(), BN_FLG_CONSTTIME);
    // d is the inverse of e mod (p - 1)(q - 1), and dp and dq are d reduced for each prime. With p
    // = 11, q = 3 and e = 3: phi = 20, d = 7 (3 * 7 = 21), dp = 7 mod 10 = 7, dq = 7 mod 2 = 1,
    // and qinv = 4 because 3 * 4 = 12 is 1 mod 11.
    if (!BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) ||
        BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) == nullptr ||
        !BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) || !BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) ||
        BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) == nullptr)
        return RSATK_ERR_KEY;

    // The parts are collected in local copies, so a Store that fails midway cannot leave the
    // caller with half a key.
    R_RSA_PUBLIC_KEY pub;
    R_RSA_PRIVATE_KEY priv;
    std::memset(&pub, 0, sizeof(pub));
    std::memset(&priv, 0, sizeof(priv));
    pub.bits = bits;
    priv.bits = bits;
    bool bOk = n.Store(pub.modulus, RSA_MAX_MODULUS_LEN) && e.Store(pub.exponent, RSA_MAX_MODULUS_LEN) &&
               n.Store(priv.modulus, RSA_MAX_MODULUS_LEN) && e.Store(priv.publicExponent, RSA_MAX_MODULUS_LEN) &&
               d.Store(priv.exponent, RSA_MAX_MODULUS_LEN) && p.Store(priv.prime[0], RSA_MAX_PRIME_LEN) &&
               q.Store(priv.prime[1], RSA_MAX_PRIME_LEN) && dp.Store(priv.primeExponent[0], RSA_MAX_PRIME_LEN) &&
               dq.Store(priv.primeExponent[1], RSA_MAX_PRIME_LEN) && qinv.Store(priv.coefficient, RSA_MAX_PRIME_LEN);
    if (bOk) {
        *publicKey = pub;
        *privateKey = priv;
    }
    // The local copy holds the primes and d, so it is wiped on success and on failure.
    SecureZeroObject(priv);
    return bOk ? TSR_OK : RSATK_ERR_KEY;
}

// Recomputes the private exponent as the inverse of e mod (p - 1)(q - 1). Inputs and result are
// big-endian; for 1024 bits p and q are 64 bytes each and d receives 128, with leading zeros where
// needed. d is written by the last step alone, so it is unchanged on failure.
TSRV BuildRSAPrivateExponent(u8* d, const u8* p, const u8* q, const u8* e, int32_t bits)
{
    if (bits != 1024 && bits != 2048)
        return TSR_INVALID_PARAM;
    if (d == nullptr || p == nullptr || q == nullptr || e == nullptr)
        return TSR_INVALID_PARAM;
    const int nHalf = bits / 16;
    const int nFull = bits / 8;

    // A secure context: its numbers are cleared when they are freed.
    BN_CTX* pCtx = BN_CTX_secure_new();
    if (pCtx == nullptr)
        return TSR_NO_MEMORY;
    // Numbers taken after this call belong to the context until BN_CTX_end and must not be freed
    // one by one.
    BN_CTX_start(pCtx);
    BIGNUM* bnP = BN_CTX_get(pCtx);
    BIGNUM* bnQ = BN_CTX_get(pCtx);
    BIGNUM* bnE = BN_CTX_get(pCtx);
    BIGNUM* bnPhi = BN_CTX_get(pCtx);
    BIGNUM* bnD = BN_CTX_get(pCtx);
    TSRV tsrv = TSR_NO_MEMORY;
    // Once BN_CTX_get has failed, later calls return null too, so testing the last number covers
    // the five.
    if (bnD != nullptr && BN_bin2bn(p, nHalf, bnP) != nullptr && BN_bin2bn(q, nHalf, bnQ) != nullptr &&
        BN_bin2bn(e, static_cast<int>(RSA_PUBLIC_EXPONENT_LEN), bnE) != nullptr) {
        // From here on a failure is reported as bad input rather than as lack of memory.
        tsrv = TSR_DATA_ERROR;
        // (p - 1)(q - 1), kept secret: the inverse runs in constant time.
        BN_set_flags(bnPhi, BN_FLG_CONSTTIME);
        // 0 and 1 are ruled out before the subtraction: a prime of 1 would make the product 0, and
        // 0 would make a factor negative. An e that shares a factor with the product has no
        // inverse and ends in the same error.
        if (!BN_is_zero(bnP) && !BN_is_one(bnP) && !BN_is_zero(bnQ) && !BN_is_one(bnQ) && BN_sub_word(bnP, 1) &&
            BN_sub_word(bnQ, 1) && BN_mul(bnPhi, bnP, bnQ, pCtx) && BN_mod_inverse(bnD, bnE, bnPhi, pCtx) != nullptr &&
            BN_bn2binpad(bnD, d, nFull) == nFull)
            tsrv = TSR_OK;
    }
    BN_CTX_end(pCtx);
    BN_CTX_free(pCtx);
    return tsrv;
}

// ---- Key object ----------------------------------------------------------------------

namespace {

// One bit for each component a key can hold. The public operations need 0x03 and the private ones
// 0x7F. The private exponent has no bit because RSAPrivateBlock works without it.
enum KeyPart : u32 {
    KEY_PART_N = 0x01,
    KEY_PART_E = 0x02,
    KEY_PART_P = 0x04,
    KEY_PART_Q = 0x08,
    KEY_PART_DP = 0x10,
    KEY_PART_DQ = 0x20,
    KEY_PART_QINV = 0x40,
    KEY_PARTS_PUBLIC = KEY_PART_N | KEY_PART_E,
    KEY_PARTS_PRIVATE = KEY_PARTS_PUBLIC | KEY_PART_P | KEY_PART_Q | KEY_PART_DP | KEY_PART_DQ | KEY_PART_QINV,
};

// The field size of a component tag; 0 for a tag that names no component.
u32 FieldSize(u8 tag)
{
    switch (tag) {
    case KEY_TAG_MODULUS:
    case KEY_TAG_PUBLIC_EXPONENT: return RSA_MAX_MODULUS_LEN;
    case KEY_TAG_PRIME1:
    case KEY_TAG_PRIME2:
    case KEY_TAG_PRIME1_EXPONENT:
    case KEY_TAG_PRIME2_EXPONENT:
    case KEY_TAG_COEFFICIENT: return RSA_MAX_PRIME_LEN;
    // ImportKey passes over an item with size 0, so unknown tags do not make a blob invalid.
    default: return 0;
    }
}

// The value without its leading zero bytes.
void StripLeadingZeros(const u8** value, u32* length)
{
    // The length is tested before the byte is read, so a value of nothing but zeros ends as length
    // 0 without a read past its end.
    while (*length > 0 && **value == 0) {
        ++*value;
        --*length;
    }
}

// Writes a big-endian number at the end of its field and zeros before it: 3 bytes in a field of 8
// follow 5 zeros. length must not exceed fieldSize, or the subtraction wraps; ImportKey ensures
// this in its first pass.
void StoreRight(u8* field, u32 fieldSize, const u8* value, u32 length)
{
    std::memset(field, 0, fieldSize - length);
    if (length != 0)
        std::memcpy(field + fieldSize - length, value, length);
}

}  // namespace

u32 CreateIAsymCrypt(const u32* algId, ISoftAsymCrypt** out)
{
    if (algId == nullptr || out == nullptr)
        return TSR_INVALID_PARAM;
    u32 bits;
    if (*algId == ALGID_RSA1024)
        bits = 1024;
    else if (*algId == ALGID_RSA2048)
        bits = 2048;
    else
        return TSR_INVALID_PARAM;
    // The caller owns the object and gives it back through Release. When memory runs out, *out is
    // set to null.
    CAsymCrypt* obj = new (std::nothrow) CAsymCrypt(*algId, bits);
    *out = obj;
    return obj == nullptr ? TSR_NO_MEMORY : TSR_OK;
}

// The key starts empty, with the size the algorithm implies; importing a modulus replaces that
// size in the key structures.
CAsymCrypt::CAsymCrypt(u32 algId, u32 bits) : m_nComponentCount(0), m_nAlgId(algId), m_nBits(bits), m_nPresent(0)
{
    std::memset(&m_privateKey, 0, sizeof(m_privateKey));
    std::memset(&m_publicKey, 0, sizeof(m_publicKey));
    m_privateKey.bits = bits;
    m_publicKey.bits = bits;
}

CAsymCrypt::~CAsymCrypt()
{
    SecureZeroObject(m_privateKey);
    SecureZeroObject(m_publicKey);
}

// The object must have been created with new, and no pointer to it may be used afterwards.
void CAsymCrypt::Release() { delete this; }

void CAsymCrypt::ClearKey()
{
    SecureZeroObject(m_privateKey);
    SecureZeroObject(m_publicKey);
    // The wipe also zeroed the sizes, so they are set again from m_nBits.
    m_privateKey.bits = m_nBits;
    m_publicKey.bits = m_nBits;
    m_nComponentCount = 0;
    m_nPresent = 0;
}

// Adds the blob's components to the key without clearing it first, so the parts may arrive in
// several calls and a repeated component replaces the earlier one. A blob that is rejected leaves
// the key as it was.
u32 CAsymCrypt::ImportKey(const u8* blob, const u32* blobLength)
{
    if (blob == nullptr || blobLength == nullptr || *blobLength == 0)
        return TSR_INVALID_PARAM;
    const u32 length = *blobLength;

    // First pass: the whole blob must be well formed before anything is stored.
    u32 offset = 0;
    u32 entries = 0;
    KeyItem item;
    KeyFormStep step;
    while ((step = KeyTLVNext(blob, length, &offset, &item)) == KEYFORM_ITEM) {
        ++entries;
        const u32 fieldSize = FieldSize(item.tag);
        if (fieldSize == 0)
            continue;
        const u8* value = item.value;
        u32 valueLen = item.length;
        StripLeadingZeros(&value, &valueLen);
        // The length is judged after stripping, so a value one byte longer than its field still
        // fits when that byte is a leading zero.
        if (valueLen > fieldSize)
            return TSR_KEY_BLOB;
        // A modulus of zero would give a key of 0 bits.
        if (item.tag == KEY_TAG_MODULUS && valueLen == 0)
            return TSR_KEY_BLOB;
    }
    // Leaving the loop with anything but KEYFORM_END means an item could not be parsed.
    if (step != KEYFORM_END || entries == 0)
        return TSR_KEY_BLOB;

    // Second pass: store each component right-aligned in its field(s).
    offset = 0;
    while (KeyTLVNext(blob, length, &offset, &item) == KEYFORM_ITEM) {
        // Items with unknown tags count too. The count tells whether anything was imported,
        // m_nPresent which parts there are.
        ++m_nComponentCount;
        const u8* value = item.value;
        u32 valueLen = item.length;
        StripLeadingZeros(&value, &valueLen);
        switch (item.tag) {
        case KEY_TAG_MODULUS:
            // A modulus of 129 bytes with a leading 00 is stored as 128 bytes and gives 1024 bits.
            // The size is thus a multiple of 8, and bits / 8 is exactly the block length.
            StoreRight(m_privateKey.modulus, RSA_MAX_MODULUS_LEN, value, valueLen);
            StoreRight(m_publicKey.modulus, RSA_MAX_MODULUS_LEN, value, valueLen);
            // The bit size counts the modulus bytes without leading zero bytes.
            m_privateKey.bits = 8 * valueLen;
            m_publicKey.bits = 8 * valueLen;
            m_nPresent |= KEY_PART_N;
            break;
        case KEY_TAG_PUBLIC_EXPONENT:
            StoreRight(m_privateKey.publicExponent, RSA_MAX_MODULUS_LEN, value, valueLen);
            StoreRight(m_publicKey.exponent, RSA_MAX_MODULUS_LEN, value, valueLen);
            m_nPresent |= KEY_PART_E;
            break;
        case KEY_TAG_PRIME1:
            StoreRight(m_privateKey.prime[0], RSA_MAX_PRIME_LEN, value, valueLen);
            m_nPresent |= KEY_PART_P;
            break;
        case KEY_TAG_PRIME2:
            StoreRight(m_privateKey.prime[1], RSA_MAX_PRIME_LEN, value, valueLen);
            m_nPresent |= KEY_PART_Q;
            break;
        case KEY_TAG_PRIME1_EXPONENT:
            StoreRight(m_privateKey.primeExponent[0], RSA_MAX_PRIME_LEN, value, valueLen);
            m_nPresent |= KEY_PART_DP;
            break;
        case KEY_TAG_PRIME2_EXPONENT:
            StoreRight(m_privateKey.primeExponent[1], RSA_MAX_PRIME_LEN, value, valueLen);
            m_nPresent |= KEY_PART_DQ;
            break;
        case KEY_TAG_COEFFICIENT:
            StoreRight(m_privateKey.coefficient, RSA_MAX_PRIME_LEN, value, valueLen);
            m_nPresent |= KEY_PART_QINV;
            break;
        default: break;
        }
    }
    return m_nComponentCount != 0 ? TSR_OK : TSR_KEY_BLOB;
}

u32 CAsymCrypt::GenKeyPair(const u16* bits)
{
    if (bits == nullptr || (*bits != 1024 && *bits != 2048))
        return TSR_INVALID_PARAM;
    // Must precede ClearKey, which copies m_nBits into both key structures.
    m_nBits = *bits;
    ClearKey();
    u32 rv = RSAGenerateKeyPair(&m_publicKey, &m_privateKey, m_nBits);
    if (rv != TSR_OK) {
        // Leaves an empty key of the new size; the previous key is already gone by then.
        ClearKey();
        return rv;
    }
    // ClearKey has set the count to 0, so it becomes 10; the operations below just test that it is
    // not 0.
    m_nComponentCount += 10;
    m_nPresent = KEY_PARTS_PRIVATE;
    return TSR_OK;
}

// Shared by Sign and Decrypt, which are the same exponentiation. The input must be a whole block,
// 128 bytes for a 1024-bit key, so the caller applies or removes the padding. out must have room
// for as many bytes.
u32 CAsymCrypt::PrivateOperation(const u8* in, const u32* inLength, u8* out)
{
    if (in == nullptr || inLength == nullptr || out == nullptr || m_nComponentCount == 0)
        return TSR_INVALID_PARAM;
    // An empty key has been reported as a bad parameter above; this catches one with parts
    // missing, such as a key imported with just its public half.
    if ((m_nPresent & KEY_PARTS_PRIVATE) != KEY_PARTS_PRIVATE)
        return TSR_KEY_BLOB;
    if (*inLength != m_privateKey.bits / 8)
        return TSR_INVALID_PARAM;
    // The length is not passed on because it equals *inLength.
    u32 outLength = 0;
    return RSAPrivateBlock(out, &outLength, in, *inLength, &m_privateKey);
}

u32 CAsymCrypt::Sign(const u8* in, const u32* inLength, u8* out) { return PrivateOperation(in, inLength, out); }

u32 CAsymCrypt::Decrypt(const u8* in, const u32* inLength, u8* out) { return PrivateOperation(in, inLength, out); }

// Unlike the private operation, this accepts input shorter than the modulus. The output still
// fills the whole modulus length, so out must be sized by the key and not by *inLength.
u32 CAsymCrypt::Encrypt(const u8* in, const u32* inLength, u8* out)
{
    if (in == nullptr || inLength == nullptr || out == nullptr || m_nComponentCount == 0)
        return TSR_INVALID_PARAM;
    if ((m_nPresent & KEY_PARTS_PUBLIC) != KEY_PARTS_PUBLIC)
        return TSR_KEY_BLOB;
    u32 outLength = 0;
    return RSAPublicBlock(out, &outLength, in, *inLength, &m_publicKey);
}

// Applies the public key to the signature and compares the result with expected. That must be the
// complete padded block of the modulus length, not a bare digest.
u32 CAsymCrypt::Verify(const u8* expected, const u32* expectedLength, const u8* signature, const u32* signatureLength)
{
    if (expected == nullptr || m_nComponentCount == 0)
        return TSR_INVALID_PARAM;
    if (expectedLength == nullptr || *expectedLength != m_publicKey.bits / 8 || signature == nullptr ||
        signatureLength == nullptr)
        return TSR_INVALID_PARAM;
    if ((m_nPresent & KEY_PARTS_PUBLIC) != KEY_PARTS_PUBLIC)
        return TSR_KEY_BLOB;
    // Must hold at least RSA_MAX_MODULUS_LEN bytes, the most RSAPublicBlock writes.
    u8 block[1024];
    u32 blockLength = 0;
    // A signature longer than the modulus, or a number not below it, returns that function's own
    // error and not TSR_SIGNATURE_MISMATCH.
    u32 rv = RSAPublicBlock(block, &blockLength, signature, *signatureLength, &m_publicKey);
    if (rv != TSR_OK)
        return rv;
    // *expectedLength was checked to be bits / 8, which is also the length of the recovered block,
    // so each byte of it is compared.
    rv = std::memcmp(block, expected, *expectedLength) == 0 ? TSR_OK : TSR_SIGNATURE_MISMATCH;
    SecureZero(block, sizeof(block));
    return rv;
}
