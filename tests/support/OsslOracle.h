// OpenSSL as the tests' oracle, independent of the library's own primitives: ciphers and
// digests, the secure-messaging computations of the host (PIN keys, triple-DES
// cryptograms, command MACs, protected file pieces, the PIN commands) and key building
// (keys from their parts or made by OpenSSL, the token's key forms, RSA blocks, PKCS #1
// v1.5 signatures, SM2 signatures with the default identity, SM2 cipher texts between
// OpenSSL's DER form and the token's X || Y || C2 || C3).
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/settings/Settings.h"
#include "crypto/KeyDerive.h"
#include "support/OsslProviders.h"
#include "support/TestBytes.h"

namespace testsupport {

// ---- Ciphers and digests ----------------------------------------------------------------

// One EVP pass (iv empty: none); bPad selects PKCS #5 padding. Fails the test on any error.
inline Bytes Evp(const EVP_CIPHER* pCipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool bEncrypt,
                 bool bPad = false)
{
    LoadOsslProviders();
    Bytes out(in.size() + 32);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> pCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n1 = 0, n2 = 0;
    const bool bOk = pCipher != nullptr && pCtx &&
                     EVP_CipherInit_ex(pCtx.get(), pCipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                       bEncrypt ? 1 : 0) == 1 &&
                     EVP_CIPHER_CTX_set_padding(pCtx.get(), bPad ? 1 : 0) == 1 &&
                     EVP_CipherUpdate(pCtx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                     EVP_CipherFinal_ex(pCtx.get(), out.data() + n1, &n2) == 1;
    EXPECT_TRUE(bOk) << "OpenSSL cipher step failed";
    out.resize(bOk ? static_cast<size_t>(n1 + n2) : 0);
    return out;
}

// The same with the cipher fetched by its OpenSSL name ("SM4-CBC", "DES-EDE3-ECB", ...).
inline Bytes Evp(const char* szName, const Bytes& key, const Bytes& iv, const Bytes& in, bool bEncrypt,
                 bool bPad = false)
{
    LoadOsslProviders();
    std::unique_ptr<EVP_CIPHER, void (*)(EVP_CIPHER*)> pCipher(EVP_CIPHER_fetch(nullptr, szName, nullptr),
                                                               EVP_CIPHER_free);
    EXPECT_NE(pCipher, nullptr) << szName;
    if (!pCipher)
        return Bytes();
    return Evp(pCipher.get(), key, iv, in, bEncrypt, bPad);
}

// DES with an 8-byte key, two-key triple DES (K1 K2 K1) with 16 bytes, three-key with 24;
// ECB, or CBC with an initial value; no padding.
inline const EVP_CIPHER* DesCipher(size_t nKeyLen, bool bCbc)
{
    if (nKeyLen == 8)
        return bCbc ? EVP_des_cbc() : EVP_des_ecb();
    if (nKeyLen == 16)
        return bCbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    return bCbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
}
inline Bytes DesEcb(const Bytes& key, const Bytes& in, bool bEncrypt = true)
{
    return Evp(DesCipher(key.size(), false), key, Bytes(), in, bEncrypt);
}
inline Bytes DesCbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool bEncrypt = true)
{
    return Evp(DesCipher(key.size(), true), key, iv, in, bEncrypt);
}
inline Bytes Sm4Ecb(const Bytes& key, const Bytes& in, bool bEncrypt = true)
{
    return Evp(EVP_sm4_ecb(), key, Bytes(), in, bEncrypt);
}

inline Bytes Digest(const EVP_MD* pMd, const Bytes& m)
{
    Bytes h(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(m.data(), m.size(), h.data(), &n, pMd, nullptr));
    h.resize(n);
    return h;
}
inline Bytes Sha1(const Bytes& m) { return Digest(EVP_sha1(), m); }
inline Bytes Sha1(const std::string& s) { return Sha1(Text(s)); }
inline Bytes Sha256(const Bytes& m) { return Digest(EVP_sha256(), m); }
inline Bytes Sm3(const Bytes& m) { return Digest(EVP_sm3(), m); }

// ---- Secure messaging -------------------------------------------------------------------

// The MAC's padding: 80, then zeros up to a multiple of 8, always added.
inline Bytes PadIso(const Bytes& in)
{
    Bytes v = Cat(in, {0x80});
    v.resize((v.size() + 7) / 8 * 8, 0x00);
    return v;
}

// The first 4 bytes of the last block of triple-DES CBC under key with iv over the padded
// input.
inline Bytes Mac(const Bytes& key, const Bytes& iv, const Bytes& in)
{
    Bytes c = DesCbc(key, iv, PadIso(in));
    return c.size() < 8 ? Bytes() : Bytes(c.end() - 8, c.end() - 4);
}

// The PIN key: the first 16 bytes of SHA-1 of the PIN.
inline Bytes PinKey(const std::string& strPin)
{
    Bytes d = Sha1(strPin);
    d.resize(16);
    return d;
}

// A command (header, Lc, data) with the MAC over all of it appended and Lc raised by 4.
inline Bytes WithMac(const Bytes& key, const Bytes& iv, const Bytes& cmd)
{
    Bytes out = Cat(cmd, Mac(key, iv, cmd));
    out[4] = static_cast<uint8_t>(out[4] + 4);
    return out;
}

// The installation's key string derived with a selector (the derivation is the library's
// own, checked by its own tests).
inline Bytes DerivedKey(uint32_t nSelector)
{
    Bytes k(16);
    const uint8_t* pPass = CSettings::KeyString();
    EXPECT_NE(nullptr, pPass);
    if (pPass != nullptr) {
        EXPECT_EQ(TSR_OK, DeriveKeyFromString(pPass, 16, 0, 0, nSelector, k.data(), 16, 1));
    }
    return k;
}
inline Bytes TransferKey() { return DerivedKey(KDF_SELECTOR_112); }

// The plain block of a protected piece: length byte, data, 80 00 .. unless already whole.
inline Bytes ProtectedBlock(const Bytes& data)
{
    Bytes b = Cat({static_cast<uint8_t>(data.size())}, data);
    return b.size() % 8 == 0 ? b : PadIso(b);
}

// The PIN commands as the host builds them for challenge c (P2 selects the PIN).
inline Bytes VerifyPinCommand(const std::string& strPin, uint8_t byP2, const Bytes& c)
{
    const Bytes k = PinKey(strPin);
    return WithMac(k, c, Cat({0x04, 0x20, 0x00, byP2, 0x08}, DesEcb(k, c)));
}

inline Bytes ChangePinCommand(const std::string& strOld, const std::string& strNew, uint8_t byP2, const Bytes& c)
{
    const Bytes k = PinKey(strOld);
    return WithMac(k, c, Cat({{0x84, 0x5E, 0x01, byP2, 0x18}, DesEcb(k, c), DesEcb(k, PinKey(strNew))}));
}

// The unblock block of 56 bytes: 11, 00, SHA-1 of the new user PIN, zeros, 80 at offset 50,
// zeros.
inline Bytes UnblockBlock(const std::string& strNewUser)
{
    Bytes block(56, 0x00);
    block[0] = 0x11;
    const Bytes h = Sha1(strNewUser);
    std::memcpy(block.data() + 2, h.data(), h.size());
    block[50] = 0x80;
    return block;
}

inline Bytes UnblockCommand(const std::string& strAdmin, const std::string& strNewUser, const Bytes& c)
{
    const Bytes k = PinKey(strAdmin);
    return WithMac(k, c, Cat({0x84, 0x24, 0x00, 0x01, 0x38}, DesEcb(k, UnblockBlock(strNewUser))));
}

// A protected write of data at wOff under key, and what a token answers to a protected read
// of data: E followed by the MAC of E.
inline Bytes ProtectedUpdateCommand(uint16_t wOff, const Bytes& data, const Bytes& key, const Bytes& c)
{
    const Bytes e = DesEcb(key, ProtectedBlock(data));
    return WithMac(
        key, c,
        Cat({0x04, 0xD6, static_cast<uint8_t>(wOff >> 8), static_cast<uint8_t>(wOff), static_cast<uint8_t>(e.size())},
            e));
}
inline Bytes ProtectedReadReply(const Bytes& data, const Bytes& key, const Bytes& c)
{
    const Bytes e = DesEcb(key, ProtectedBlock(data));
    return Cat(e, Mac(key, c, e));
}

// ---- Keys -------------------------------------------------------------------------------

const char* const kSm2DefaultId = "1234567812345678";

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

inline PkeyPtr RsaKey(const Bytes& n, const Bytes& e)
{
    SRsaParts k;
    k.n = n;
    k.e = e;
    return RsaFromParts(k);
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
inline Bytes RsaCardPub(const SRsaParts& k) { return Cat({CardItem('n', k.n), CardItem('e', k.e)}); }

// The token's private form: 'p' 'q' 'P' 'Q' 'I'.
inline Bytes RsaCardPri(const SRsaParts& k)
{
    return Cat({CardItem('p', k.p), CardItem('q', k.q), CardItem('P', k.dp), CardItem('Q', k.dq), CardItem('I', k.qi)});
}

// OpenSSL's encryption and decryption with k; nPadding an RSA padding (RSA_NO_PADDING: a
// raw block), or 0 for the key's own scheme. The decryption is empty when OpenSSL refuses.
inline EVP_PKEY_CTX* PkeyCtx(EVP_PKEY* k, bool bEncrypt, int nPadding)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    EXPECT_EQ(1, bEncrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx));
    if (nPadding != 0) {
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, nPadding));
    }
    return ctx;
}

inline Bytes PkeyEncrypt(EVP_PKEY* k, const Bytes& m, int nPadding = 0)
{
    EVP_PKEY_CTX* ctx = PkeyCtx(k, true, nPadding);
    size_t n = 0;
    EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &n, m.data(), m.size()));
    Bytes c(n);
    EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, c.data(), &n, m.data(), m.size()));
    c.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return c;
}

inline Bytes PkeyDecrypt(EVP_PKEY* k, const Bytes& c, int nPadding = 0)
{
    EVP_PKEY_CTX* ctx = PkeyCtx(k, false, nPadding);
    size_t n = 512;
    Bytes m(n);
    const int rc = EVP_PKEY_decrypt(ctx, m.data(), &n, c.data(), c.size());
    EVP_PKEY_CTX_free(ctx);
    if (rc != 1)
        return Bytes();
    m.resize(n);
    return m;
}

// One RSA operation of OpenSSL with the given padding.
inline Bytes RsaEncrypt(EVP_PKEY* k, const Bytes& m, int nPadding) { return PkeyEncrypt(k, m, nPadding); }
inline Bytes RsaDecrypt(EVP_PKEY* k, const Bytes& c, int nPadding) { return PkeyDecrypt(k, c, nPadding); }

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
    static SSm2Cipher FromCard(const Bytes& v)
    {
        SSm2Cipher c;
        if (v.size() < 96) {
            ADD_FAILURE() << "an SM2 cipher text of " << v.size() << " bytes";
            return c;
        }
        c.x = Slice(v, 0, 32);
        c.y = Slice(v, 32, 32);
        c.c2 = Slice(v, 64, v.size() - 96);
        c.c3 = Slice(v, v.size() - 32, 32);
        return c;
    }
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
    Bytes r = Slice(v, *pi, n);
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

inline SSm2Cipher Sm2Encrypt(EVP_PKEY* k, const Bytes& m) { return Sm2CipherFromDer(PkeyEncrypt(k, m)); }

// Empty when OpenSSL refuses.
inline Bytes Sm2Decrypt(EVP_PKEY* k, const SSm2Cipher& c) { return PkeyDecrypt(k, Sm2CipherToDer(c)); }

}  // namespace testsupport
