// Key tests on the virtual token: a fixture with a device over the smart-card service
// double, an application with container 0 and the user PIN verified, and the OpenSSL side
// of every check (keys from card items, RSA blocks, SM2 signatures with the standard's
// identity, SM2 cipher texts between OpenSSL's DER form and the token's).
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "skf.h"

#include "test_device_ccid_util.h"

#include "support/OsslProviders.h"

namespace keytest {

using devtest::Bytes;
using devtest::Hex;
using devtest::ToHex;

const u16 kApp = 0x4F02;
// Container 0: exchange and signature key files.
const u16 kPubExch = 0xEF21, kPubSign = 0xEF22;
const u16 kPriExch = 0xEF11, kPriSign = 0xEF12;
const char* const kUserPin = "user-123";
const char* const kSm2DefaultId = "1234567812345678";

inline Bytes Cat(std::initializer_list<Bytes> l)
{
    Bytes r;
    for (const Bytes& b : l)
        r.insert(r.end(), b.begin(), b.end());
    return r;
}

inline Bytes Random(size_t n)
{
    Bytes v(n);
    if (n != 0) {
        EXPECT_EQ(1, RAND_bytes(v.data(), static_cast<int>(n)));
    }
    return v;
}

inline Bytes Sub(const Bytes& v, size_t off, size_t n)
{
    return Bytes(v.begin() + static_cast<std::ptrdiff_t>(off), v.begin() + static_cast<std::ptrdiff_t>(off + n));
}

// Card items [tag][len][value] (len 0 = 256) up to the end or a zero tag.
inline std::map<uint8_t, Bytes> CardItems(const Bytes& v, std::vector<uint8_t>* pOrder = nullptr)
{
    std::map<uint8_t, Bytes> m;
    size_t i = 0;
    while (i + 2 <= v.size() && v[i] != 0) {
        size_t n = v[i + 1] == 0 ? 256 : v[i + 1];
        if (i + 2 + n > v.size())
            break;
        m[v[i]] = Sub(v, i + 2, n);
        if (pOrder != nullptr)
            pOrder->push_back(v[i]);
        i += 2 + n;
    }
    return m;
}

inline void PutCardItem(Bytes& o, uint8_t tag, const Bytes& v)
{
    o.push_back(tag);
    o.push_back(static_cast<uint8_t>(v.size() & 0xFF));
    o.insert(o.end(), v.begin(), v.end());
}

// The host form of a card key: every length byte becomes two bytes (0 meaning 256).
inline Bytes CardToHostForm(const Bytes& v)
{
    Bytes o;
    size_t i = 0;
    while (i + 2 <= v.size() && v[i] != 0) {
        size_t n = v[i + 1] == 0 ? 256 : v[i + 1];
        if (i + 2 + n > v.size())
            break;
        o.push_back(v[i]);
        o.push_back(static_cast<uint8_t>(n >> 8));
        o.push_back(static_cast<uint8_t>(n & 0xFF));
        o.insert(o.end(), v.begin() + static_cast<std::ptrdiff_t>(i + 2),
                 v.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
        i += 2 + n;
    }
    return o;
}

struct SPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, SPkeyFree> PkeyPtr;

inline BIGNUM* Bn(const Bytes& v) { return BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr); }

inline Bytes BnBytes(const BIGNUM* b, size_t n)
{
    Bytes v(n);
    EXPECT_EQ(static_cast<int>(n), BN_bn2binpad(b, v.data(), static_cast<int>(n)));
    return v;
}

// An RSA key from n and e and, when given, d and the CRT values.
struct SRsaParts {
    Bytes n, e, d, p, q, dp, dq, qi;
};

inline PkeyPtr RsaFromParts(const SRsaParts& k)
{
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> bns;
    auto push = [&](const char* name, const Bytes& v) {
        if (v.empty())
            return;
        BIGNUM* x = Bn(v);
        bns.push_back(x);
        OSSL_PARAM_BLD_push_BN(b, name, x);
    };
    push(OSSL_PKEY_PARAM_RSA_N, k.n);
    push(OSSL_PKEY_PARAM_RSA_E, k.e);
    push(OSSL_PKEY_PARAM_RSA_D, k.d);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qi);
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_fromdata(ctx, &key, k.d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, p));
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(b);
    for (BIGNUM* x : bns)
        BN_clear_free(x);
    return PkeyPtr(key);
}

// A new RSA key made by OpenSSL, e = 65537, with its parts at fixed lengths.
inline PkeyPtr NewRsa(int nBits, SRsaParts* pParts)
{
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(nBits));
    EXPECT_NE(key, nullptr);
    const size_t nMod = static_cast<size_t>(nBits) / 8, nHalf = nMod / 2;
    struct {
        const char* name;
        Bytes* out;
        size_t len;
    } parts[] = {
        {OSSL_PKEY_PARAM_RSA_N, &pParts->n, nMod},           {OSSL_PKEY_PARAM_RSA_E, &pParts->e, 4},
        {OSSL_PKEY_PARAM_RSA_D, &pParts->d, nMod},           {OSSL_PKEY_PARAM_RSA_FACTOR1, &pParts->p, nHalf},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, &pParts->q, nHalf},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &pParts->dp, nHalf},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, &pParts->dq, nHalf}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &pParts->qi, nHalf}};
    for (auto& part : parts) {
        BIGNUM* x = nullptr;
        EXPECT_EQ(1, EVP_PKEY_get_bn_param(key, part.name, &x));
        *part.out = BnBytes(x, part.len);
        BN_clear_free(x);
    }
    return PkeyPtr(key);
}

// The token's public form: 'n' L modulus 'e' 04 exponent.
inline Bytes RsaCardPub(const SRsaParts& k)
{
    Bytes o;
    PutCardItem(o, 'n', k.n);
    PutCardItem(o, 'e', k.e);
    return o;
}

// The token's private form: 'p' 'q' 'P' 'Q' 'I'.
inline Bytes RsaCardPri(const SRsaParts& k)
{
    Bytes o;
    PutCardItem(o, 'p', k.p);
    PutCardItem(o, 'q', k.q);
    PutCardItem(o, 'P', k.dp);
    PutCardItem(o, 'Q', k.dq);
    PutCardItem(o, 'I', k.qi);
    return o;
}

// One RSA operation of OpenSSL with the given padding (RSA_NO_PADDING: a raw block).
inline Bytes RsaEncrypt(EVP_PKEY* k, const Bytes& m, int nPadding)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, nPadding));
    size_t n = 512;
    Bytes c(n);
    EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, c.data(), &n, m.data(), m.size()));
    c.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return c;
}

// Empty when OpenSSL refuses.
inline Bytes RsaDecrypt(EVP_PKEY* k, const Bytes& c, int nPadding)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, nPadding));
    size_t n = 512;
    Bytes m(n);
    int rc = EVP_PKEY_decrypt(ctx, m.data(), &n, c.data(), c.size());
    EVP_PKEY_CTX_free(ctx);
    if (rc != 1)
        return Bytes();
    m.resize(n);
    return m;
}

inline Bytes Sha256(const Bytes& m)
{
    Bytes h(32);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(m.data(), m.size(), h.data(), &n, EVP_sha256(), nullptr));
    return h;
}

// The PKCS #1 v1.5 signature block of SHA-256(m) for a modulus of nMod bytes, built by hand.
inline Bytes Pkcs1Sha256Block(const Bytes& m, size_t nMod)
{
    const Bytes info = Cat({Hex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20"), Sha256(m)});
    Bytes b = {0x00, 0x01};
    b.insert(b.end(), nMod - 3 - info.size(), 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), info.begin(), info.end());
    return b;
}

inline bool RsaVerifySha256(EVP_PKEY* k, const Bytes& m, const Bytes& sig)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool bOk = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
               EVP_DigestVerify(ctx, sig.data(), sig.size(), m.data(), m.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return bOk;
}

inline Bytes RsaSignSha256(EVP_PKEY* k, const Bytes& m)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 512;
    Bytes s(n);
    EXPECT_EQ(1, EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k));
    EXPECT_EQ(1, EVP_DigestSign(ctx, s.data(), &n, m.data(), m.size()));
    s.resize(n);
    EVP_MD_CTX_free(ctx);
    return s;
}

// An SM2 key from X and Y, with d when it is not empty.
inline PkeyPtr Sm2Key(const Bytes& x, const Bytes& y, const Bytes& d = Bytes())
{
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    Bytes pub = Cat({{0x04}, x, y});
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    BIGNUM* bd = d.empty() ? nullptr : Bn(d);
    if (bd != nullptr)
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, bd);
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_fromdata(ctx, &k, bd != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, p));
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(b);
    BN_clear_free(bd);
    return PkeyPtr(k);
}

// A new SM2 key made by OpenSSL with its d, X and Y (32 bytes each).
inline PkeyPtr NewSm2(Bytes* pD, Bytes* pX, Bytes* pY)
{
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    EXPECT_NE(k, nullptr);
    BIGNUM* d = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &d));
    *pD = BnBytes(d, 32);
    BN_clear_free(d);
    unsigned char pub[65];
    size_t n = 0;
    EXPECT_EQ(1, EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub), &n));
    EXPECT_EQ(65u, n);
    *pX = Bytes(pub + 1, pub + 33);
    *pY = Bytes(pub + 33, pub + 65);
    return PkeyPtr(k);
}

inline Bytes Sm3(const Bytes& m)
{
    Bytes h(32);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(m.data(), m.size(), h.data(), &n, EVP_sm3(), nullptr));
    return h;
}

// e = SM3(Z || M), Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), ID the default one.
inline Bytes Sm2Digest(const Bytes& x, const Bytes& y, const Bytes& m)
{
    static const char* const kCurve[] = {
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",  // a
        "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",  // b
        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",  // xG
        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",  // yG
    };
    const std::string id = kSm2DefaultId;
    Bytes z = {static_cast<uint8_t>((id.size() * 8) >> 8), static_cast<uint8_t>(id.size() * 8)};
    z.insert(z.end(), id.begin(), id.end());
    for (const char* c : kCurve) {
        Bytes v = Hex(c);
        z.insert(z.end(), v.begin(), v.end());
    }
    z = Sm3(Cat({z, x, y}));
    return Sm3(Cat({z, m}));
}

inline Bytes SigToDer(const Bytes& rs)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    Bytes v(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return v;
}

inline Bytes DerToSig(const Bytes& der)
{
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(sig, nullptr);
    if (sig == nullptr)
        return Bytes();
    Bytes rs = Cat({BnBytes(ECDSA_SIG_get0_r(sig), 32), BnBytes(ECDSA_SIG_get0_s(sig), 32)});
    ECDSA_SIG_free(sig);
    return rs;
}

// OpenSSL's own SM2 verification of message m: it computes Z with the default identity.
inline bool Sm2VerifyMessage(EVP_PKEY* k, const Bytes& m, const Bytes& rs)
{
    Bytes der = SigToDer(rs);
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(k, nullptr);
    bool bOk = EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, strlen(kSm2DefaultId)) > 0;
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    bOk = bOk && EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, k) == 1 &&
          EVP_DigestVerify(mctx, der.data(), der.size(), m.data(), m.size()) == 1;
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return bOk;
}

// OpenSSL's verification of a signature over a 32-byte value e (no Z step).
inline bool Sm2VerifyDigest(EVP_PKEY* k, const Bytes& e, const Bytes& rs)
{
    Bytes der = SigToDer(rs);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    bool bOk = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, der.data(), der.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return bOk;
}

inline Bytes Sm2SignDigest(EVP_PKEY* k, const Bytes& e)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(1, EVP_PKEY_sign_init(ctx));
    size_t n = 128;
    Bytes der(n);
    EXPECT_EQ(1, EVP_PKEY_sign(ctx, der.data(), &n, e.data(), e.size()));
    der.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return DerToSig(der);
}

// SM2 cipher text: OpenSSL's SEQUENCE { x, y, C3, C2 } and the token's X || Y || C2 || C3.
struct SSm2Cipher {
    Bytes x, y, c2, c3;
    Bytes Card() const { return Cat({x, y, c2, c3}); }
};

inline size_t DerLen(const Bytes& v, size_t* pi)
{
    size_t n = v[(*pi)++];
    if (n & 0x80) {
        size_t k = n & 0x7F;
        n = 0;
        while (k-- > 0)
            n = n * 256 + v[(*pi)++];
    }
    return n;
}

inline Bytes DerNext(const Bytes& v, size_t* pi, uint8_t tag)
{
    EXPECT_EQ(tag, v[*pi]);
    ++*pi;
    size_t n = DerLen(v, pi);
    Bytes r = Sub(v, *pi, n);
    *pi += n;
    return r;
}

inline Bytes Fixed32(Bytes b)
{
    while (b.size() > 32 && b[0] == 0)
        b.erase(b.begin());
    b.insert(b.begin(), 32 - b.size(), 0);
    return b;
}

inline SSm2Cipher Sm2CipherFromDer(const Bytes& der)
{
    size_t i = 0;
    Bytes seq = DerNext(der, &i, 0x30);
    size_t j = 0;
    SSm2Cipher c;
    c.x = Fixed32(DerNext(seq, &j, 0x02));
    c.y = Fixed32(DerNext(seq, &j, 0x02));
    c.c3 = DerNext(seq, &j, 0x04);
    c.c2 = DerNext(seq, &j, 0x04);
    return c;
}

inline void DerPut(Bytes& o, uint8_t tag, const Bytes& v)
{
    o.push_back(tag);
    if (v.size() < 128) {
        o.push_back(static_cast<uint8_t>(v.size()));
    } else if (v.size() < 256) {
        o.push_back(0x81);
        o.push_back(static_cast<uint8_t>(v.size()));
    } else {
        o.push_back(0x82);
        o.push_back(static_cast<uint8_t>(v.size() >> 8));
        o.push_back(static_cast<uint8_t>(v.size() & 0xFF));
    }
    o.insert(o.end(), v.begin(), v.end());
}

inline Bytes DerInt(Bytes v)
{
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
        v.erase(v.begin());
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    return v;
}

inline Bytes Sm2CipherToDer(const SSm2Cipher& c)
{
    Bytes body;
    DerPut(body, 0x02, DerInt(c.x));
    DerPut(body, 0x02, DerInt(c.y));
    DerPut(body, 0x04, c.c3);
    DerPut(body, 0x04, c.c2);
    Bytes der;
    DerPut(der, 0x30, body);
    return der;
}

inline SSm2Cipher Sm2Encrypt(EVP_PKEY* k, const Bytes& m)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    size_t n = 0;
    EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &n, m.data(), m.size()));
    Bytes der(n);
    EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, der.data(), &n, m.data(), m.size()));
    der.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return Sm2CipherFromDer(der);
}

// Empty when OpenSSL refuses.
inline Bytes Sm2Decrypt(EVP_PKEY* k, const SSm2Cipher& c)
{
    Bytes der = Sm2CipherToDer(c);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    size_t n = 512;
    Bytes m(n);
    int rc = EVP_PKEY_decrypt(ctx, m.data(), &n, der.data(), der.size());
    EVP_PKEY_CTX_free(ctx);
    if (rc != 1)
        return Bytes();
    m.resize(n);
    return m;
}

// The standard's cipher record with room for nC2 bytes of cipher.
struct SEccCipher {
    explicit SEccCipher(const SSm2Cipher& c) : m_vec(sizeof(ECCCIPHERBLOB) + c.c2.size(), 0)
    {
        std::copy(c.x.begin(), c.x.end(), m_vec.begin() + offsetof(ECCCIPHERBLOB, XCoordinate) + 32);
        std::copy(c.y.begin(), c.y.end(), m_vec.begin() + offsetof(ECCCIPHERBLOB, YCoordinate) + 32);
        std::copy(c.c3.begin(), c.c3.end(), m_vec.begin() + offsetof(ECCCIPHERBLOB, HASH));
        const ULONG nLen = static_cast<ULONG>(c.c2.size());
        memcpy(m_vec.data() + offsetof(ECCCIPHERBLOB, CipherLen), &nLen, sizeof(nLen));
        std::copy(c.c2.begin(), c.c2.end(), m_vec.begin() + offsetof(ECCCIPHERBLOB, Cipher));
    }
    ECCCIPHERBLOB* Get() { return reinterpret_cast<ECCCIPHERBLOB*>(m_vec.data()); }
    Bytes m_vec;
};

// A formatted token, application kApp with container 0 (its key files) and the user PIN
// verified, and a device on it.
class KeyVtTest : public devtest::CcidTest {
protected:
    void SetUp() override
    {
        CcidTest::SetUp();
        testsupport::LoadOsslProviders();
        m_pToken = &AddFormattedToken(vtoken::CVtPcscDouble::MakerReaderName(0));
        m_pDev = Create(vtoken::CVtPcscDouble::MakerReaderName(0));
        ASSERT_NE(m_pDev, nullptr);
        u16 wMF = FID_MASTER_FILE;
        ASSERT_EQ(m_pDev->SelectFile(&wMF), TSR_OK);
        u16 wApp = kApp;
        u32 nSize = 0x6000;
        ASSERT_EQ(m_pDev->CreateApp(&wApp, &nSize, nullptr, nullptr, "admin-12", 10, kUserPin, 6), TSR_OK);
        u32 nUser = 1;
        ASSERT_EQ(m_pDev->VerifyPIN(kUserPin, &nUser), TSR_OK);
        ASSERT_EQ(m_pDev->CreateContainer(0, 1), TSR_OK);
        m_pToken->ClearApduLog();
    }

    // A second device object on the same token (its own state from the start).
    IDevice* Reopen() { return Create(vtoken::CVtPcscDouble::MakerReaderName(0)); }

    Bytes FileContent(u16 wFid)
    {
        vtoken::SVtFileView v;
        EXPECT_TRUE(m_pToken->InspectFile({FID_MASTER_FILE, kApp, wFid}, &v)) << std::hex << wFid;
        return v.m_vecContent;
    }

    // The header (four bytes) of each command in the token's log since the last clear.
    std::vector<std::string> LoggedHeaders()
    {
        std::vector<std::string> out;
        for (const vtoken::SVtApduLogEntry& e : m_pToken->GetApduLog()) {
            const Bytes& c = e.m_vecCommand;
            out.push_back(
                ToHex(Bytes(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(4, c.size())))));
        }
        return out;
    }

    vtoken::CVirtualToken* m_pToken = nullptr;
    IDevice* m_pDev = nullptr;
};

}  // namespace keytest
