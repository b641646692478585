// Helpers of the asymmetric and session-key tests: an application directory with key
// files and the user PIN verified, chained commands, and OpenSSL keys from card items.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <map>
#include <memory>

#include "VtTestUtil.h"

namespace vttest {

typedef std::vector<uint8_t> Bytes;

const uint16_t kDF = 0x4F02;
const uint16_t kPub = 0xEF01;
const uint16_t kPri = 0xEF02;

inline Bytes Cmd(const std::string& strHead, const Bytes& data)
{
    Bytes v = Hex(strHead);
    v.push_back(static_cast<uint8_t>(data.size()));
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

// A formatted token with directory 4F02, public-key file EF01 and private-key file EF02
// (0x300 bytes each), current, with the user PIN counted as verified.
inline void MakeApp(CVirtualToken& t)
{
    LoadFormatted(t);
    ASSERT_EQ(0x9000, Sw(t, "80 E0 01 00 0D 4F 02 10 00 00 00 00 00 00 41 50 50 31"));
    ASSERT_EQ(0x9000, Sw(t, "00 A4 00 00 02 4F 02"));
    ASSERT_EQ(0x9000, Sw(t, "80 E0 02 00 0B 00 EF 01 03 00 00 00 00 00 00 00"));
    ASSERT_EQ(0x9000, Sw(t, "80 E0 02 00 0E 04 EF 02 03 00 00 00 00 00 00 00 00 00 00"));
    SVtSecurityState sec = t.GetSecurityState();
    sec.m_bUserPin = true;
    t.SetSecurityState(sec);
}

struct SItems {
    std::map<uint8_t, Bytes> m;
    const Bytes& operator[](uint8_t tag) { return m[tag]; }
};

inline SItems ParseCardItems(const Bytes& v)
{
    SItems r;
    size_t i = 0;
    while (i + 2 <= v.size() && v[i] != 0) {
        size_t n = v[i + 1] == 0 ? 256 : v[i + 1];
        if (i + 2 + n > v.size())
            break;
        r.m[v[i]] =
            Bytes(v.begin() + static_cast<std::ptrdiff_t>(i + 2), v.begin() + static_cast<std::ptrdiff_t>(i + 2 + n));
        i += 2 + n;
    }
    return r;
}

// P2 00 for the first 128-byte piece (or all of shorter data), 01 for later ones, then
// 02 with the rest (no data when nothing is left); the last answer.
inline SVtResponse Chain(CVirtualToken& t, uint8_t cla, uint8_t ins, uint8_t p1, const Bytes& data)
{
    size_t off = 0;
    uint8_t p2 = 0;
    do {
        size_t n = std::min<size_t>(128, data.size() - off);
        Bytes c = {cla, ins, p1, p2, static_cast<uint8_t>(n)};
        c.insert(c.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                 data.begin() + static_cast<std::ptrdiff_t>(off + n));
        SVtResponse r = t.Transmit(c);
        if (r.m_wSW != 0x9000)
            return r;
        off += n;
        p2 = 1;
    } while (data.size() - off >= 128);
    Bytes c = {cla, ins, p1, 0x02, static_cast<uint8_t>(data.size() - off)};
    c.insert(c.end(), data.begin() + static_cast<std::ptrdiff_t>(off), data.end());
    if (c.size() == 5)
        c.pop_back();
    return t.Transmit(c);
}

struct SPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
typedef std::unique_ptr<EVP_PKEY, SPkeyFree> PkeyPtr;

inline PkeyPtr RsaKey(const Bytes& n, const Bytes& e)
{
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, p));
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(b);
    BN_free(bn);
    BN_free(be);
    return PkeyPtr(k);
}

// An SM2 key from X and Y, with d when it is not empty.
inline PkeyPtr Sm2Key(const Bytes& x, const Bytes& y, const Bytes& d = Bytes())
{
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    Bytes pub = {0x04};
    pub.insert(pub.end(), x.begin(), x.end());
    pub.insert(pub.end(), y.begin(), y.end());
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    BIGNUM* bd = d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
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

inline Bytes Rand(size_t n)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(rand());
    return v;
}

}  // namespace vttest
