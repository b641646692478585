#include "vtoken/VtAsymCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "vtoken/VtCrypto.h"

namespace vtoken {

namespace {

struct SBnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct SCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct SGroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct SPointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct SPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
typedef std::unique_ptr<BIGNUM, SBnFree> BnPtr;
typedef std::unique_ptr<EC_POINT, SPointFree> PointPtr;

BnPtr Bn() { return BnPtr(BN_new()); }
BnPtr Bn(const uint8_t* p, size_t n) { return BnPtr(BN_bin2bn(p, static_cast<int>(n), nullptr)); }
BnPtr Bn(const std::vector<uint8_t>& v) { return Bn(v.data(), v.size()); }

bool Out(const BIGNUM* b, size_t n, std::vector<uint8_t>* pOut)
{
    if (b == nullptr || static_cast<size_t>(BN_num_bytes(b)) > n)
        return false;
    pOut->assign(n, 0);
    return BN_bn2binpad(b, pOut->data(), static_cast<int>(n)) == static_cast<int>(n);
}

struct SSm2 {
    SSm2() : m_pGroup(EC_GROUP_new_by_curve_name(NID_sm2)), m_pCtx(BN_CTX_new()), m_n(Bn())
    {
        if (m_pGroup && m_pCtx && m_n)
            m_bOk = EC_GROUP_get_order(m_pGroup.get(), m_n.get(), m_pCtx.get()) == 1;
    }
    PointPtr Point() const { return PointPtr(EC_POINT_new(m_pGroup.get())); }
    PointPtr Point(const uint8_t* pX, const uint8_t* pY) const
    {
        BnPtr x = Bn(pX, VT_SM2_LEN), y = Bn(pY, VT_SM2_LEN);
        PointPtr p = Point();
        if (!x || !y || !p ||
            EC_POINT_set_affine_coordinates(m_pGroup.get(), p.get(), x.get(), y.get(), m_pCtx.get()) != 1 ||
            EC_POINT_is_on_curve(m_pGroup.get(), p.get(), m_pCtx.get()) != 1)
            return nullptr;
        return p;
    }
    bool Coords(const EC_POINT* p, std::vector<uint8_t>* pX, std::vector<uint8_t>* pY) const
    {
        BnPtr x = Bn(), y = Bn();
        return x && y && EC_POINT_get_affine_coordinates(m_pGroup.get(), p, x.get(), y.get(), m_pCtx.get()) == 1 &&
               Out(x.get(), VT_SM2_LEN, pX) && Out(y.get(), VT_SM2_LEN, pY);
    }
    // A random value in [1, n - 2].
    BnPtr RandomScalar() const
    {
        BnPtr k = Bn(), lim = BnPtr(BN_dup(m_n.get()));
        if (!k || !lim || BN_sub_word(lim.get(), 2) != 1 || BN_priv_rand_range(k.get(), lim.get()) != 1 ||
            BN_add_word(k.get(), 1) != 1)
            return nullptr;
        return k;
    }

    std::unique_ptr<EC_GROUP, SGroupFree> m_pGroup;
    std::unique_ptr<BN_CTX, SCtxFree> m_pCtx;
    BnPtr m_n;
    bool m_bOk = false;
};

// The SM3 key derivation: SM3(Z || counter) for counter 1, 2, ... up to n bytes.
bool Kdf(const std::vector<uint8_t>& z, size_t n, std::vector<uint8_t>* pOut)
{
    pOut->clear();
    std::vector<uint8_t> buf(z);
    buf.resize(z.size() + 4);
    for (uint32_t ct = 1; pOut->size() < n; ++ct) {
        buf[z.size()] = static_cast<uint8_t>(ct >> 24);
        buf[z.size() + 1] = static_cast<uint8_t>(ct >> 16);
        buf[z.size() + 2] = static_cast<uint8_t>(ct >> 8);
        buf[z.size() + 3] = static_cast<uint8_t>(ct);
        uint8_t h[32];
        if (!VtSm3(buf.data(), buf.size(), h)) {
            VtWipe(buf);
            return false;
        }
        pOut->insert(pOut->end(), h, h + std::min<size_t>(32, n - pOut->size()));
        VtWipe(h, sizeof(h));
    }
    VtWipe(buf);
    return true;
}

bool GetParam(const EVP_PKEY* pKey, const char* pszName, size_t n, std::vector<uint8_t>* pOut)
{
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(pKey, pszName, &b) != 1)
        return false;
    BnPtr own(b);
    return Out(b, n, pOut);
}

}  // namespace

SVtRsaPrivate::~SVtRsaPrivate()
{
    for (std::vector<uint8_t>* p : {&m_d, &m_p, &m_q, &m_dp, &m_dq, &m_qi})
        VtWipe(*p);
}

bool VtSm3(const uint8_t* p, size_t n, uint8_t pOut[32])
{
    unsigned int nOut = 0;
    return EVP_Digest(p, n, pOut, &nOut, EVP_sm3(), nullptr) == 1 && nOut == 32;
}

bool VtRsaGenerate(int nBits, SVtRsaPrivate* pKey)
{
    if (nBits != 1024 && nBits != 2048)
        return false;
    std::unique_ptr<EVP_PKEY, SPkeyFree> pPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(nBits)));
    size_t nMod = static_cast<size_t>(nBits) / 8, nHalf = nMod / 2;
    return pPkey && GetParam(pPkey.get(), OSSL_PKEY_PARAM_RSA_N, nMod, &pKey->m_n) &&
           GetParam(pPkey.get(), OSSL_PKEY_PARAM_RSA_E, 4, &pKey->m_e) &&
           GetParam(pPkey.get(), OSSL_PKEY_PARAM_RSA_D, nMod, &pKey->m_d) &&
           GetParam(pPkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, nHalf, &pKey->m_p) &&
           GetParam(pPkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, nHalf, &pKey->m_q) &&
           GetParam(pPkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, nHalf, &pKey->m_dp) &&
           GetParam(pPkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, nHalf, &pKey->m_dq) &&
           GetParam(pPkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, nHalf, &pKey->m_qi);
}

bool VtRsaPublic(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e, const uint8_t* pIn, size_t nLen,
                 std::vector<uint8_t>* pOut)
{
    std::unique_ptr<BN_CTX, SCtxFree> pCtx(BN_CTX_new());
    BnPtr bn = Bn(n), be = Bn(e), bm = Bn(pIn, nLen), br = Bn();
    if (!pCtx || !bn || !be || !bm || !br || nLen != n.size() || BN_is_zero(bn.get()) || BN_is_zero(be.get()) ||
        BN_cmp(bm.get(), bn.get()) >= 0)
        return false;
    return BN_mod_exp(br.get(), bm.get(), be.get(), bn.get(), pCtx.get()) == 1 && Out(br.get(), nLen, pOut);
}

bool VtRsaPrivateCrt(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q, const std::vector<uint8_t>& dp,
                     const std::vector<uint8_t>& dq, const std::vector<uint8_t>& qi, const uint8_t* pIn, size_t nLen,
                     std::vector<uint8_t>* pOut)
{
    std::unique_ptr<BN_CTX, SCtxFree> pCtx(BN_CTX_new());
    BnPtr bp = Bn(p), bq = Bn(q), bdp = Bn(dp), bdq = Bn(dq), bqi = Bn(qi), bc = Bn(pIn, nLen);
    BnPtr bn = Bn(), m1 = Bn(), m2 = Bn(), h = Bn();
    if (!pCtx || !bp || !bq || !bdp || !bdq || !bqi || !bc || !bn || !m1 || !m2 || !h || nLen != 2 * p.size() ||
        BN_is_zero(bp.get()) || BN_is_zero(bq.get()))
        return false;
    BN_set_flags(bdp.get(), BN_FLG_CONSTTIME);
    BN_set_flags(bdq.get(), BN_FLG_CONSTTIME);
    if (BN_mul(bn.get(), bp.get(), bq.get(), pCtx.get()) != 1 || BN_cmp(bc.get(), bn.get()) >= 0)
        return false;
    // m1 = c^dP mod p, m2 = c^dQ mod q, m = m2 + q * (qInv * (m1 - m2) mod p).
    if (BN_mod_exp(m1.get(), bc.get(), bdp.get(), bp.get(), pCtx.get()) != 1 ||
        BN_mod_exp(m2.get(), bc.get(), bdq.get(), bq.get(), pCtx.get()) != 1 ||
        BN_mod_sub(h.get(), m1.get(), m2.get(), bp.get(), pCtx.get()) != 1 ||
        BN_mod_mul(h.get(), h.get(), bqi.get(), bp.get(), pCtx.get()) != 1 ||
        BN_mul(h.get(), h.get(), bq.get(), pCtx.get()) != 1 || BN_add(h.get(), h.get(), m2.get()) != 1)
        return false;
    return Out(h.get(), nLen, pOut);
}

bool VtSm2Generate(std::vector<uint8_t>* pD, std::vector<uint8_t>* pX, std::vector<uint8_t>* pY)
{
    SSm2 c;
    if (!c.m_bOk)
        return false;
    BnPtr d = c.RandomScalar();
    PointPtr p = c.Point();
    return d && p && EC_POINT_mul(c.m_pGroup.get(), p.get(), d.get(), nullptr, nullptr, c.m_pCtx.get()) == 1 &&
           c.Coords(p.get(), pX, pY) && Out(d.get(), VT_SM2_LEN, pD);
}

bool VtSm2Sign(const uint8_t* pD, const uint8_t* pE, std::vector<uint8_t>* pSig)
{
    SSm2 c;
    BnPtr d = Bn(pD, VT_SM2_LEN), e = Bn(pE, VT_SM2_LEN), r = Bn(), s = Bn(), t = Bn(), x1 = Bn(), inv = Bn();
    if (!c.m_bOk || !d || !e || !r || !s || !t || !x1 || !inv || BN_is_zero(d.get()))
        return false;
    const BIGNUM* n = c.m_n.get();
    BN_CTX* ctx = c.m_pCtx.get();
    // (1 + d)^-1 must exist: d != n - 1.
    if (BN_copy(t.get(), d.get()) == nullptr || BN_add_word(t.get(), 1) != 1 || BN_cmp(t.get(), n) >= 0 ||
        BN_mod_inverse(inv.get(), t.get(), n, ctx) == nullptr)
        return false;
    for (int nTry = 0; nTry < 16; ++nTry) {
        BnPtr k = c.RandomScalar();
        PointPtr kG = c.Point();
        if (!k || !kG || EC_POINT_mul(c.m_pGroup.get(), kG.get(), k.get(), nullptr, nullptr, ctx) != 1 ||
            EC_POINT_get_affine_coordinates(c.m_pGroup.get(), kG.get(), x1.get(), nullptr, ctx) != 1)
            return false;
        // r = (e + x1) mod n; again when r = 0 or r + k = n.
        if (BN_mod_add(r.get(), e.get(), x1.get(), n, ctx) != 1)
            return false;
        if (BN_is_zero(r.get()) || BN_add(t.get(), r.get(), k.get()) != 1 || BN_cmp(t.get(), n) == 0)
            continue;
        // s = (1 + d)^-1 * (k - r * d) mod n.
        if (BN_mod_mul(t.get(), r.get(), d.get(), n, ctx) != 1 || BN_mod_sub(t.get(), k.get(), t.get(), n, ctx) != 1 ||
            BN_mod_mul(s.get(), inv.get(), t.get(), n, ctx) != 1)
            return false;
        if (BN_is_zero(s.get()))
            continue;
        std::vector<uint8_t> vr, vs;
        if (!Out(r.get(), VT_SM2_LEN, &vr) || !Out(s.get(), VT_SM2_LEN, &vs))
            return false;
        pSig->assign(vr.begin(), vr.end());
        pSig->insert(pSig->end(), vs.begin(), vs.end());
        return true;
    }
    return false;
}

bool VtSm2Verify(const uint8_t* pX, const uint8_t* pY, const uint8_t* pE, const uint8_t* pSig)
{
    SSm2 c;
    if (!c.m_bOk)
        return false;
    PointPtr P = c.Point(pX, pY), R = c.Point();
    BnPtr r = Bn(pSig, VT_SM2_LEN), s = Bn(pSig + VT_SM2_LEN, VT_SM2_LEN), e = Bn(pE, VT_SM2_LEN), t = Bn(), x1 = Bn();
    const BIGNUM* n = c.m_n.get();
    BN_CTX* ctx = c.m_pCtx.get();
    if (!P || !R || !r || !s || !e || !t || !x1 || BN_is_zero(r.get()) || BN_is_zero(s.get()) ||
        BN_cmp(r.get(), n) >= 0 || BN_cmp(s.get(), n) >= 0)
        return false;
    // t = (r + s) mod n, not 0; (x1, y1) = sG + tP; R = (e + x1) mod n must be r.
    if (BN_mod_add(t.get(), r.get(), s.get(), n, ctx) != 1 || BN_is_zero(t.get()))
        return false;
    if (EC_POINT_mul(c.m_pGroup.get(), R.get(), s.get(), P.get(), t.get(), ctx) != 1 ||
        EC_POINT_is_at_infinity(c.m_pGroup.get(), R.get()) ||
        EC_POINT_get_affine_coordinates(c.m_pGroup.get(), R.get(), x1.get(), nullptr, ctx) != 1 ||
        BN_mod_add(t.get(), e.get(), x1.get(), n, ctx) != 1)
        return false;
    return BN_cmp(t.get(), r.get()) == 0;
}

bool VtSm2EncryptStart(const uint8_t* pX, const uint8_t* pY, std::vector<uint8_t>* pC1, std::vector<uint8_t>* pShared)
{
    SSm2 c;
    if (!c.m_bOk)
        return false;
    PointPtr P = c.Point(pX, pY), C1 = c.Point(), S = c.Point();
    BnPtr k = c.RandomScalar();
    std::vector<uint8_t> x, y, x2, y2;
    if (!P || !C1 || !S || !k ||
        EC_POINT_mul(c.m_pGroup.get(), C1.get(), k.get(), nullptr, nullptr, c.m_pCtx.get()) != 1 ||
        EC_POINT_mul(c.m_pGroup.get(), S.get(), nullptr, P.get(), k.get(), c.m_pCtx.get()) != 1 ||
        EC_POINT_is_at_infinity(c.m_pGroup.get(), S.get()) || !c.Coords(C1.get(), &x, &y) ||
        !c.Coords(S.get(), &x2, &y2))
        return false;
    pC1->assign(x.begin(), x.end());
    pC1->insert(pC1->end(), y.begin(), y.end());
    pShared->assign(x2.begin(), x2.end());
    pShared->insert(pShared->end(), y2.begin(), y2.end());
    VtWipe(x2);
    VtWipe(y2);
    return true;
}

bool VtSm2EncryptFinish(const std::vector<uint8_t>& vecShared, const uint8_t* pMsg, size_t nMsg,
                        std::vector<uint8_t>* pC2C3)
{
    if (vecShared.size() != 2 * VT_SM2_LEN || nMsg == 0)
        return false;
    std::vector<uint8_t> t;
    if (!Kdf(vecShared, nMsg, &t))
        return false;
    bool bZero = true;
    for (uint8_t b : t)
        bZero = bZero && b == 0;
    if (bZero) {
        VtWipe(t);
        return false;
    }
    pC2C3->resize(nMsg + 32);
    for (size_t i = 0; i < nMsg; ++i)
        (*pC2C3)[i] = static_cast<uint8_t>(pMsg[i] ^ t[i]);
    VtWipe(t);
    // C3 = SM3(x2 || M || y2).
    std::vector<uint8_t> h(2 * VT_SM2_LEN + nMsg);
    std::memcpy(h.data(), vecShared.data(), VT_SM2_LEN);
    std::memcpy(h.data() + VT_SM2_LEN, pMsg, nMsg);
    std::memcpy(h.data() + VT_SM2_LEN + nMsg, vecShared.data() + VT_SM2_LEN, VT_SM2_LEN);
    bool bOk = VtSm3(h.data(), h.size(), pC2C3->data() + nMsg);
    VtWipe(h);
    return bOk;
}

bool VtSm2Decrypt(const uint8_t* pD, const uint8_t* pC1, const uint8_t* pC2, size_t nC2, const uint8_t* pC3,
                  std::vector<uint8_t>* pMsg)
{
    SSm2 c;
    if (!c.m_bOk || nC2 == 0)
        return false;
    PointPtr C1 = c.Point(pC1, pC1 + VT_SM2_LEN), S = c.Point();
    BnPtr d = Bn(pD, VT_SM2_LEN);
    std::vector<uint8_t> x2, y2;
    if (!C1 || !S || !d || EC_POINT_mul(c.m_pGroup.get(), S.get(), nullptr, C1.get(), d.get(), c.m_pCtx.get()) != 1 ||
        EC_POINT_is_at_infinity(c.m_pGroup.get(), S.get()) || !c.Coords(S.get(), &x2, &y2))
        return false;
    std::vector<uint8_t> z(x2);
    z.insert(z.end(), y2.begin(), y2.end());
    std::vector<uint8_t> t;
    bool bOk = Kdf(z, nC2, &t);
    bool bZero = true;
    for (uint8_t b : t)
        bZero = bZero && b == 0;
    std::vector<uint8_t> m(nC2), h;
    if (bOk && !bZero) {
        for (size_t i = 0; i < nC2; ++i)
            m[i] = static_cast<uint8_t>(pC2[i] ^ t[i]);
        h = x2;
        h.insert(h.end(), m.begin(), m.end());
        h.insert(h.end(), y2.begin(), y2.end());
        uint8_t u[32];
        bOk = VtSm3(h.data(), h.size(), u) && VtSecretEqual(u, pC3, 32);
    } else {
        bOk = false;
    }
    if (bOk)
        pMsg->swap(m);
    for (std::vector<uint8_t>* p : {&x2, &y2, &z, &t, &m, &h})
        VtWipe(*p);
    return bOk;
}

}  // namespace vtoken
