// The main scenario of the SKF key objects, run through the object classes only on a
// connected device object: a container generates SM2 and RSA-2048 signature pairs and
// signs (SM2 over an SM3 digest with the identity hash), OpenSSL verifies both with the
// exported blobs; a certificate goes in and out byte for byte; RSA and SM2 key pairs
// wrapped by OpenSSL are imported and used; session keys encrypt and decrypt as OpenSSL
// does; the MAC equals OpenSSL's SM4 CBC-MAC for ECB, CBC and OFB keys; two handles on one
// container keep each other's changes. Shared by the in-process test and the test over
// real pcscd.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "tokenaccess/it_keys_util.h"

#include "gm/SKObjects/SKeyApplication.h"
#include "gm/SKObjects/SKeyContainer.h"
#include "gm/SKObjects/SKeyDevice.h"
#include "gm/SKObjects/SKeyHash.h"
#include "gm/SKObjects/SKeyMAC.h"
#include "gm/SKObjects/SKeySymmKey.h"

namespace sktest {

using keytest::Bytes;
using keytest::Cat;
using testsupport::RandomBytes;

inline Bytes Sm4Cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool bEncrypt = true,
                    const EVP_CIPHER* c = EVP_sm4_cbc(), int nPad = 0)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), bEncrypt ? 1 : 0));
    EVP_CIPHER_CTX_set_padding(ctx, nPad);
    Bytes out(in.size() + 32);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n1, &n2));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// The last block of SM4-CBC under the IV: the CBC-MAC.
inline Bytes Sm4CbcMac(const Bytes& key, const Bytes& iv, const Bytes& in)
{
    const Bytes c = Sm4Cbc(key, iv, in);
    return c.size() < 16 ? iv : Bytes(c.end() - 16, c.end());
}

// Registers objects in the handle table and closes them at the end of the scenario.
class CScenarioHandles {
public:
    ~CScenarioHandles()
    {
        for (auto it = m_vec.rbegin(); it != m_vec.rend(); ++it)
            CKeyObjectManager::GetInstance()->DeleteSKObjectByHandle(*it);
    }
    template <class T>
    T* Add(T* p)
    {
        EXPECT_EQ(CKeyObjectManager::GetInstance()->AddSKeyObject(p), 0u);
        m_vec.push_back(p->GetHandle());
        p->Release();
        return p;
    }

private:
    std::vector<u64> m_vec;
};

inline keytest::PkeyPtr ScenarioRsaKey(const RSAPUBLICKEYBLOB& b)
{
    keytest::SRsaParts p;
    const size_t n = b.BitLen / 8;
    p.n = Bytes(b.Modulus + sizeof(b.Modulus) - n, b.Modulus + sizeof(b.Modulus));
    p.e = Bytes(b.PublicExponent, b.PublicExponent + 4);
    return keytest::RsaFromParts(p);
}

inline keytest::PkeyPtr ScenarioSm2Key(const ECCPUBLICKEYBLOB& b)
{
    return keytest::Sm2Key(Bytes(b.XCoordinate + 32, b.XCoordinate + 64),
                           Bytes(b.YCoordinate + 32, b.YCoordinate + 64));
}

inline BLOCKCIPHERPARAM ScenarioParam(const Bytes& iv, u32 pad)
{
    BLOCKCIPHERPARAM p = {};
    if (!iv.empty())
        std::memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = pad;
    return p;
}

// The scenario on a connected device whose token has room for an application named szApp.
inline void RunKeyScenario(CSKeyDevice* pDev, const char* szApp)
{
    CScenarioHandles h;
    ASSERT_EQ(CKeyObjectManager::CheckDeviceIsInMF(pDev), 0u);
    ASSERT_EQ(pDev->SetAppIDInShareMemory(FID_MASTER_FILE), 0u);
    u32 a = 8, u = 6, rights = 0xFF;
    CSKeyApplication* pApp = nullptr;
    ASSERT_EQ(pDev->CreateApplication(szApp, "admin-1234", &a, "user-123456", &u, &rights, &pApp), 0u);
    h.Add(pApp);
    ASSERT_EQ(pDev->SetAppIDInShareMemory(pApp->GetAppID()), 0u);
    u32 type = SK_PIN_USER, retry = 0;
    ASSERT_EQ(pApp->VerifyPIN(&type, "user-123456", &retry), 0u);

    CSKeyContainer* pSm2 = new CSKeyContainer(pApp);
    ASSERT_EQ(pApp->CreateContainer("sm2-box", &pSm2), 0u);
    h.Add(pSm2);
    CSKeyContainer* pRsa = new CSKeyContainer(pApp);
    ASSERT_EQ(pApp->CreateContainer("rsa-box", &pRsa), 0u);
    h.Add(pRsa);

    // SM2: generate, hash with the identity, sign, verify with OpenSSL.
    ECCPUBLICKEYBLOB ePub = {};
    u32 alg = ALGID_SM2;
    ASSERT_EQ(pSm2->GenAsymKeyPair(&alg, &ePub), 0u);
    keytest::PkeyPtr sm2 = ScenarioSm2Key(ePub);
    CSKeyHash* pHash = h.Add(new CSKeyHash(pDev));
    const std::string id = "1234567812345678";
    const Bytes msg = RandomBytes(100);
    u32 sm3 = SGD_SM3, nMsg = static_cast<u32>(msg.size()), nE = 32;
    ASSERT_EQ(pHash->DigestInit(&sm3, &ePub, reinterpret_cast<const u8*>(id.data()), static_cast<u32>(id.size())), 0u);
    Bytes e(32);
    ASSERT_EQ(pHash->Digest(msg.data(), &nMsg, e.data(), &nE), 0u);
    const Bytes x(ePub.XCoordinate + 32, ePub.XCoordinate + 64), y(ePub.YCoordinate + 32, ePub.YCoordinate + 64);
    EXPECT_EQ(e, keytest::Sm2Digest(x, y, msg));
    ECCSIGNATUREBLOB sig = {};
    ASSERT_EQ(pSm2->EccSignData(e.data(), &nE, &sig), 0u);
    EXPECT_TRUE(
        keytest::Sm2VerifyMessage(sm2.get(), msg, Cat({Bytes(sig.r + 32, sig.r + 64), Bytes(sig.s + 32, sig.s + 64)})));

    // RSA-2048: generate, sign a SHA-256 DigestInfo, verify with OpenSSL.
    RSAPUBLICKEYBLOB rPub = {};
    alg = ALGID_RSA2048;
    ASSERT_EQ(pRsa->GenAsymKeyPair(&alg, &rPub), 0u);
    keytest::PkeyPtr rsa = ScenarioRsaKey(rPub);
    const Bytes info = Cat({keytest::Hex("3031300D060960864801650304020105000420"), keytest::Sha256(msg)});
    u32 nInfo = static_cast<u32>(info.size()), nSig = 256;
    Bytes rsig(256);
    ASSERT_EQ(pRsa->RSASignData(info.data(), &nInfo, rsig.data(), &nSig), 0u);
    EXPECT_TRUE(keytest::RsaVerifySha256(rsa.get(), msg, rsig));

    // A certificate through a second handle on the RSA container: both changes stay.
    CSKeyContainer* pRsa2 = new CSKeyContainer(pApp);
    ASSERT_EQ(pApp->OpenContainer("rsa-box", &pRsa2), 0u);
    h.Add(pRsa2);
    const Bytes cert = RandomBytes(1200);
    u32 nCert = static_cast<u32>(cert.size());
    ASSERT_EQ(pRsa2->ImportCert(1, cert.data(), &nCert), 0u);
    Bytes back(1200);
    u32 nBack = 1200;
    ASSERT_EQ(pRsa2->ExportCert(1, back.data(), &nBack), 0u);
    EXPECT_EQ(back, cert);

    // RSA pair import, wrapped by OpenSSL under the container's signature key.
    keytest::SRsaParts parts;
    keytest::PkeyPtr imp = keytest::NewRsa(1024, &parts);
    unsigned char* der = nullptr;
    const int nDer = i2d_PrivateKey(imp.get(), &der);
    ASSERT_GT(nDer, 0);
    const Bytes derBytes(der, der + nDer);
    OPENSSL_free(der);
    const Bytes wrapKey = RandomBytes(16);
    const Bytes enc = Sm4Cbc(wrapKey, Bytes(16, 0), derBytes, true, EVP_sm4_ecb(), 1);
    const Bytes wrapped = keytest::RsaEncrypt(rsa.get(), wrapKey, RSA_PKCS1_PADDING);
    ASSERT_EQ(pRsa->ImportRSAKeyPair(SGD_SMS4_ECB, wrapped.data(), static_cast<u32>(wrapped.size()), enc.data(),
                                     static_cast<u32>(enc.size())),
              0u);
    // The record kept the certificate of the other handle, and the imported key decrypts.
    CSKeyContainer* pRsa3 = new CSKeyContainer(pApp);
    ASSERT_EQ(pApp->OpenContainer("rsa-box", &pRsa3), 0u);
    h.Add(pRsa3);
    nBack = 1200;
    EXPECT_EQ(pRsa3->ExportCert(1, back.data(), &nBack), 0u);
    const Bytes sessionKey = RandomBytes(16);
    const Bytes ct = keytest::RsaEncrypt(imp.get(), sessionKey, RSA_PKCS1_PADDING);
    CSKeySymmKey* pKey = nullptr;
    ASSERT_EQ(pRsa3->ImportSessionKey(SGD_SMS4_CBC, 0, ct.data(), static_cast<u32>(ct.size()), &pKey), 0u);
    h.Add(pKey);
    const Bytes iv = RandomBytes(16), plain = RandomBytes(45);
    BLOCKCIPHERPARAM p = ScenarioParam(iv, 1);
    ASSERT_EQ(pKey->EncryptInit(&p), 0u);
    Bytes out(64);
    u32 nOut = 64;
    ASSERT_EQ(pKey->Encrypt(plain.data(), 45, out.data(), &nOut), 0u);
    out.resize(nOut);
    EXPECT_EQ(out, Sm4Cbc(sessionKey, iv, plain, true, EVP_sm4_cbc(), 1));
    ASSERT_EQ(pKey->DecryptInit(&p), 0u);
    Bytes dec(64);
    u32 nDec = 64;
    ASSERT_EQ(pKey->Decrypt(out.data(), nOut, dec.data(), &nDec), 0u);
    dec.resize(nDec);
    EXPECT_EQ(dec, plain);

    // SM2 pair import in the standard's envelope, then a token decryption with it.
    Bytes d, ix, iy;
    keytest::PkeyPtr sImp = keytest::NewSm2(&d, &ix, &iy);
    const Bytes envKey = RandomBytes(16);
    keytest::SEccCipher wrappedKey(keytest::Sm2Encrypt(sm2.get(), envKey));
    std::vector<uint8_t> buf(sizeof(ENVELOPEDKEYBLOB) + 32, 0);
    ENVELOPEDKEYBLOB* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(buf.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SMS4_ECB;
    env->ulBits = 256;
    const Bytes encD = Sm4Cbc(envKey, Bytes(), Cat({Bytes(32, 0), d}), true, EVP_sm4_ecb());
    std::memcpy(env->cbEncryptedPriKey, encD.data(), 64);
    env->PubKey.BitLen = 256;
    std::memcpy(env->PubKey.XCoordinate + 32, ix.data(), 32);
    std::memcpy(env->PubKey.YCoordinate + 32, iy.data(), 32);
    std::memcpy(&env->ECCCipherBlob, wrappedKey.m_vec.data(), wrappedKey.m_vec.size());
    ASSERT_EQ(pSm2->ImportECCPrivateKey(env), 0u);
    CSKeyContainer* pSm2b = new CSKeyContainer(pApp);
    ASSERT_EQ(pApp->OpenContainer("sm2-box", &pSm2b), 0u);
    h.Add(pSm2b);
    const Bytes secret = RandomBytes(24);
    keytest::SEccCipher c(keytest::Sm2Encrypt(sImp.get(), secret));
    Bytes got(32);
    u32 nGot = 32;
    ASSERT_EQ(pSm2b->ECCDecrypt(c.Get(), got.data(), &nGot, 0), 0u);
    got.resize(nGot);
    EXPECT_EQ(got, secret);

    // MAC for ECB, CBC and OFB keys of the same bytes.
    const Bytes macKey = RandomBytes(16), macIv = RandomBytes(16), macData = RandomBytes(64);
    const Bytes want = Sm4CbcMac(macKey, macIv, macData);
    for (u32 m : {SGD_SMS4_ECB, SGD_SMS4_CBC, SGD_SMS4_OFB}) {
        CSKeySymmKey* k = h.Add(new CSKeySymmKey(pDev));
        ASSERT_EQ(k->SetSymKey(&m, macKey.data()), 0u);
        CSKeyMAC* mac = h.Add(new CSKeyMAC(nullptr));
        const BLOCKCIPHERPARAM mp = ScenarioParam(macIv, 0);
        ASSERT_EQ(mac->Init(k, &mp), 0u);
        ASSERT_EQ(mac->Update(macData.data(), 17), 0u);
        ASSERT_EQ(mac->Update(macData.data() + 17, 47), 0u);
        Bytes res(16);
        u32 nRes = 16;
        ASSERT_EQ(mac->Final(res.data(), &nRes), 0u);
        EXPECT_EQ(res, want) << m;
    }

    // Clean up on the token.
    ASSERT_EQ(pApp->SwitchToCurrent(0), 0u);
    EXPECT_EQ(pApp->DeleteContainer("rsa-box"), 0u);
    EXPECT_EQ(pApp->DeleteContainer("sm2-box"), 0u);
}

}  // namespace sktest
