// Helpers of the cipher tests: random data and OpenSSL's EVP ciphers as the oracle.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "crypto/AlgId.h"
#include "support/OsslProviders.h"

namespace ciphertest {

typedef std::vector<u8> Bytes;

inline Bytes Random(size_t n)
{
    Bytes b(n);
    if (n != 0)
        RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// OpenSSL's one-shot result; bPad selects PKCS#5 padding; iv empty for ECB.
inline Bytes Evp(const char* name, bool bEncrypt, bool bPad, const Bytes& key, const Bytes& iv, const Bytes& in)
{
    testsupport::LoadOsslProviders();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(cipher, nullptr) << name;
    if (cipher == nullptr)
        return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), bEncrypt ? 1 : 0),
              1);
    EVP_CIPHER_CTX_set_padding(ctx, bPad ? 1 : 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n1, &n2), 1);
    out.resize(static_cast<size_t>(n1 + n2));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

}  // namespace ciphertest
