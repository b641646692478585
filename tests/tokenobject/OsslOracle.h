// OpenSSL on the other side of the key and hash tests.
#pragma once

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "crypto/AlgId.h"
#include "crypto/SymmBase.h"
#include "support/OsslProviders.h"

namespace tokobj {

typedef std::vector<uint8_t> Bytes;

inline Bytes RandomBytes(size_t n)
{
    Bytes b(n);
    // With n of 0, data() may be null, so the generator is not called.
    if (n > 0)
        RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// The named OpenSSL cipher with or without PKCS #5 padding (an empty IV for none).
inline Bytes OsslCipherNamed(const char* pszCipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool bEncrypt,
                             bool bPad)
{
    // A fetch finds only algorithms of loaded providers, and OpenSSL 3 keeps single DES in its
    // legacy provider.
    testsupport::LoadOsslProviders();
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, pszCipher, nullptr);
    EXPECT_NE(c, nullptr) << pszCipher;
    if (c == nullptr)
        return Bytes();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding can add up to a whole block, 16 bytes for SM4, so the output gets spare room and is
    // trimmed afterwards.
    Bytes out(in.size() + 32);
    int n = 0, f = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), bEncrypt ? 1 : 0));
    // Padding is set after the init, which resets the context, and before any data goes in.
    EVP_CIPHER_CTX_set_padding(ctx, bPad ? 1 : 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
    // The final part goes behind the n bytes already written: 16 bytes encrypted under SM4 with
    // padding give n = 16 and f = 16. Without padding, input that is not a multiple of the block
    // size fails here.
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &f));
    out.resize(static_cast<size_t>(n + f));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// The cipher with or without PKCS #5 padding.
inline Bytes OsslCipher(u32 nAlg, u32 nMode, const Bytes& key, const Bytes& iv, const Bytes& in, bool bEncrypt,
                        bool bPad)
{
    // Any mode other than CBC is run as ECB.
    const bool bCbc = nMode == SYMM_MODE_CBC;
    const char* psz = nullptr;
    switch (nAlg) {
    case ALGID_SM4: psz = bCbc ? "SM4-CBC" : "SM4-ECB"; break;
    case ALGID_DES: psz = bCbc ? "DES-CBC" : "DES-ECB"; break;
    // Triple DES with two keys, so 16 key bytes; the EDE3 names below take 24.
    case ALGID_3DES_112: psz = bCbc ? "DES-EDE-CBC" : "DES-EDE-ECB"; break;
    case ALGID_3DES: psz = bCbc ? "DES-EDE3-CBC" : "DES-EDE3-ECB"; break;
    default: ADD_FAILURE() << "no cipher"; return Bytes();
    }
    // The IV is dropped for ECB, so callers may pass one regardless of mode.
    return OsslCipherNamed(psz, key, bCbc ? iv : Bytes(), in, bEncrypt, bPad);
}

inline Bytes OsslDigest(const char* pszName, const Bytes& in)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, pszName, nullptr);
    EXPECT_NE(md, nullptr) << pszName;
    // EXPECT_NE does not stop the function, so an unknown name has to return here.
    if (md == nullptr)
        return Bytes();
    // Sized for the largest digest, then cut to the length reported.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr));
    out.resize(n);
    EVP_MD_free(md);
    return out;
}

// An OpenSSL key pair and its public key in the token key form ('n' and 'e' items with
// 16-bit big-endian lengths).
struct COsslRsa {
    explicit COsslRsa(int nBits)
    {
        m_pKey = EVP_RSA_gen(static_cast<unsigned>(nBits));
        EXPECT_NE(m_pKey, nullptr);
    }
    ~COsslRsa() { EVP_PKEY_free(m_pKey); }
    // The struct owns the key; a copy would free it twice.
    COsslRsa(const COsslRsa&) = delete;
    COsslRsa& operator=(const COsslRsa&) = delete;

    // Big-endian with no leading zeros; a 1024-bit key gives 128 bytes.
    Bytes Modulus() const
    {
        BIGNUM* n = nullptr;
        EVP_PKEY_get_bn_param(m_pKey, "n", &n);
        Bytes b(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, b.data());
        BN_free(n);
        return b;
    }
    // For a 1024-bit key this is 'n', 0, 128 and the 128 modulus bytes, then the 7 bytes of the
    // 'e' item, 138 in all.
    Bytes TokenForm() const
    {
        Bytes n = Modulus();
        Bytes out;
        out.push_back('n');
        out.push_back(static_cast<uint8_t>(n.size() >> 8));
        out.push_back(static_cast<uint8_t>(n.size()));
        out.insert(out.end(), n.begin(), n.end());
        // Length 4, then 65537 as the four bytes 0, 1, 0, 1. This matches the exponent EVP_RSA_gen
        // uses.
        const uint8_t e[] = {'e', 0, 4, 0, 1, 0, 1};
        out.insert(out.end(), e, e + sizeof(e));
        return out;
    }
    // Raw (no padding) or PKCS #1 operations.
    Bytes Run(bool bPrivate, bool bEncrypt, const Bytes& in, int nPad) const
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_pKey, nullptr);
        int ok = 0;
        // The two flags pick one of four operations. Private "encrypt" is a signature and public
        // "decrypt" recovers the signed data. No digest is set, so signing takes the input as it
        // is and adds no digest identifier.
        if (!bPrivate && bEncrypt)
            ok = EVP_PKEY_encrypt_init(ctx);
        else if (bPrivate && !bEncrypt)
            ok = EVP_PKEY_decrypt_init(ctx);
        else if (bPrivate && bEncrypt)
            ok = EVP_PKEY_sign_init(ctx);
        else
            ok = EVP_PKEY_verify_recover_init(ctx);
        EXPECT_EQ(ok, 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx, nPad);
        size_t n = 0;
        // 512 bytes hold the result for keys up to 4096 bits. n passes the capacity in and brings
        // the real length back.
        Bytes out(512);
        n = out.size();
        // The branches must follow the same order as the init above, since a context works only
        // for the operation it was initialised for.
        if (!bPrivate && bEncrypt)
            ok = EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size());
        else if (bPrivate && !bEncrypt)
            ok = EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size());
        else if (bPrivate && bEncrypt)
            ok = EVP_PKEY_sign(ctx, out.data(), &n, in.data(), in.size());
        else
            ok = EVP_PKEY_verify_recover(ctx, out.data(), &n, in.data(), in.size());
        EVP_PKEY_CTX_free(ctx);
        // A failed operation gives empty bytes without failing the test, so callers can also check
        // for expected failures.
        if (ok != 1)
            return Bytes();
        out.resize(n);
        return out;
    }
    EVP_PKEY* m_pKey = nullptr;
};

// A token public key (token form) as an OpenSSL key.
inline EVP_PKEY* PkeyFromTokenForm(const Bytes& form)
{
    // Items may come in either order. Other tags are skipped, and a repeated tag replaces the
    // earlier value.
    Bytes n, e;
    size_t i = 0;
    while (i + 3 <= form.size()) {
        const uint8_t tag = form[i];
        const size_t len = static_cast<size_t>(form[i + 1]) << 8 | form[i + 2];
        // An item cut short ends the parsing.
        if (i + 3 + len > form.size())
            break;
        Bytes v(form.begin() + static_cast<long>(i + 3), form.begin() + static_cast<long>(i + 3 + len));
        if (tag == 'n')
            n = v;
        else if (tag == 'e')
            e = v;
        i += 3 + len;
    }
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, "n", bn);
    OSSL_PARAM_BLD_push_BN(bld, "e", be);
    // The builder keeps only references to the numbers until this call, so bn and be must not be
    // freed before it.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* p = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &p, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    // The caller owns the key and frees it with EVP_PKEY_free; it is null if OpenSSL did not
    // accept the values.
    return p;
}

}  // namespace tokobj
