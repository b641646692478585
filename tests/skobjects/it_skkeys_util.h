// A token with an application, the user logged in and three containers with signature
// pairs ("RSA" RSA-1024, "RSA2K" RSA-2048, "SM2"), built once per process through the
// object classes and restored per test from the token's saved state; OpenSSL helpers.
#pragma once

#include "it_skobjects_util.h"
#include "tokenaccess/it_keys_util.h"

#include <openssl/evp.h>

#include "gm/SKObjects/SKeyHash.h"
#include "gm/SKObjects/SKeyMAC.h"
#include "gm/SKObjects/SKeySymmKey.h"

namespace sktest {

using keytest::Bytes;
using keytest::Cat;
inline Bytes Random(size_t n) { return testsupport::RandomBytes(n); }

const char kKeyApp[] = "KEYAPP";

// The defaults give raw SM4-CBC without padding, so the input has to be whole 16-byte blocks. With
// nPad = 1 a 20-byte input encrypts to 32 bytes. An empty iv is passed as null, for modes that
// take none.
inline Bytes Sm4Cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool bEncrypt = true,
                    const EVP_CIPHER* c = EVP_sm4_cbc(), int nPad = 0)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // EXPECT, not ASSERT: a fatal assertion returns void and would not compile in a function that
    // returns Bytes.
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), bEncrypt ? 1 : 0));
    EVP_CIPHER_CTX_set_padding(ctx, nPad);
    // Spare room for the block that padding can add; the resize below cuts the buffer to what
    // Update and Final wrote.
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
    // With 48 bytes in, this is bytes 32 to 47 of the ciphertext. Empty input gives no ciphertext,
    // and the chaining value is then still the IV.
    return c.size() < 16 ? iv : Bytes(c.end() - 16, c.end());
}

inline Bytes BlobBytes(const u8* p, size_t n) { return Bytes(p, p + n); }

class SkKeyTest : public SkObjTest {
protected:
    void SetUp() override
    {
        SkObjTest::SetUp();
        testsupport::LoadOsslProviders();
        // Must be set before AddToken, which otherwise formats the token itself; here the content
        // comes from the build below or from the saved state.
        m_bBlank = true;
        vtoken::CVirtualToken& t = AddToken();
        m_pToken = &t;
        if (Saved().empty()) {
            // One application with most of the token's room (certificates up to 64 KB).
            vtoken::SVtFormatParams params = Params();
            params.m_nAppDivisor = 1;
            ASSERT_EQ(vtoken::VtFormatToken(t, params), TSR_OK);
            CSKeyDevice* pDev = Connect();
            ASSERT_NE(pDev, nullptr);
            CSKeyApplication* pApp = CreateApp(pDev, kKeyApp);
            ASSERT_NE(pApp, nullptr);
            ASSERT_EQ(Login(pApp), 0u);
            const struct {
                const char* name;
                u32 alg;
            } pairs[] = {{"RSA", ALGID_RSA1024}, {"RSA2K", ALGID_RSA2048}, {"SM2", ALGID_SM2}};
            for (const auto& c : pairs) {
                CSKeyContainer* pCon = CreateContainer(pApp, c.name);
                ASSERT_NE(pCon, nullptr);
                Bytes blob(268);
                ASSERT_EQ(pCon->GenAsymKeyPair(&c.alg, blob.data()), 0u) << c.name;
            }
            // Stored only after all three pairs exist: an ASSERT that fails earlier leaves Saved()
            // empty, and the next test builds again.
            Saved() = t.SaveState();
            // The handles of the build go newest first, containers before their application and
            // device. The list is then emptied so that TearDown does not delete them a second
            // time.
            for (auto it = m_vecHandles.rbegin(); it != m_vecHandles.rend(); ++it)
                CKeyObjectManager::GetInstance()->DeleteSKObjectByHandle(*it);
            m_vecHandles.clear();
            // Drops what the build left in the caches, so the first test connects from the same
            // empty start as the later ones.
            for (ICache* p : {OpenDevInfoCache(), OpenTokenSessionKeyCache(), OpenFormatInfoCache()})
                if (p != nullptr)
                    p->Clear();
        }
        ASSERT_EQ(t.LoadState(Saved()), TSR_OK);
        m_pDev = Connect();
        ASSERT_NE(m_pDev, nullptr);
        m_pApp = OpenApp(m_pDev, kKeyApp);
        ASSERT_NE(m_pApp, nullptr);
        ASSERT_EQ(m_pApp->SwitchToCurrent(1), 0u);
        ASSERT_EQ(Login(m_pApp), 0u);
        // Commands counted by a test then exclude those of this set-up.
        t.ClearApduLog();
    }

    // A function-local static because gtest makes a new fixture object for each test; a plain
    // member would lose the state. Empty means not built yet.
    static std::vector<uint8_t>& Saved()
    {
        static std::vector<uint8_t> s_vec;
        return s_vec;
    }

    // The caller gets a borrowed pointer: Register drops the creator's reference and the object
    // table keeps the container until TearDown. Only a failed open is released here.
    CSKeyContainer* Open(const char* szName, CSKeyApplication* pApp = nullptr)
    {
        CSKeyContainer* p = new CSKeyContainer(pApp != nullptr ? pApp : m_pApp);
        const u32 rv = (pApp != nullptr ? pApp : m_pApp)->OpenContainer(szName, &p);
        EXPECT_EQ(rv, 0u) << szName;
        if (rv != 0) {
            p->Release();
            return nullptr;
        }
        Register(p);
        return p;
    }

    // The record of container i as the token holds it.
    ContainerInfoRecord Record(u8 i)
    {
        const std::vector<uint8_t> f = Content(*m_pToken, {FID_MASTER_FILE, m_pApp->GetAppID(), FID_CONTAINERINFO});
        ContainerInfoRecord r;
        EXPECT_GE(f.size(), (i + 1u) * sizeof(r));
        // Records lie back to back from index 0: i = 2 starts at 2 * sizeof(r), so the file must
        // hold at least three.
        std::memcpy(&r, f.data() + i * sizeof(r), sizeof(r));
        return r;
    }
    Bytes File(u16 wFid) { return Content(*m_pToken, {FID_MASTER_FILE, m_pApp->GetAppID(), wFid}); }

    // OpenSSL keys of the exported blobs.
    static keytest::PkeyPtr RsaKeyOf(const RSAPUBLICKEYBLOB& b)
    {
        keytest::SRsaParts p;
        const size_t n = b.BitLen / 8;
        // The modulus sits right-aligned in its field, so its last n bytes are taken. For BitLen
        // 1024, n is 128 and the leading bytes are skipped.
        p.n = Bytes(b.Modulus + sizeof(b.Modulus) - n, b.Modulus + sizeof(b.Modulus));
        p.e = Bytes(b.PublicExponent, b.PublicExponent + 4);
        return keytest::RsaFromParts(p);
    }
    static keytest::PkeyPtr Sm2KeyOf(const ECCPUBLICKEYBLOB& b)
    {
        // Each coordinate is likewise right-aligned: its 32 bytes are the upper half of a 64-byte
        // field.
        return keytest::Sm2Key(Bytes(b.XCoordinate + 32, b.XCoordinate + 64),
                               Bytes(b.YCoordinate + 32, b.YCoordinate + 64));
    }
    ECCPUBLICKEYBLOB Sm2Pub(CSKeyContainer* p)
    {
        ECCPUBLICKEYBLOB b = {};
        u32 n = sizeof(b);
        EXPECT_EQ(p->ExportPublicKey(1, &b, &n), 0u);
        return b;
    }
    RSAPUBLICKEYBLOB RsaPub(CSKeyContainer* p)
    {
        RSAPUBLICKEYBLOB b = {};
        u32 n = sizeof(b);
        EXPECT_EQ(p->ExportPublicKey(1, &b, &n), 0u);
        return b;
    }
    // A device-owned session key with the key bytes.
    CSKeySymmKey* Key(u32 ulAlg, const Bytes& key, u32 expect = 0)
    {
        // No length is passed to SetSymKey, so key must hold as many bytes as ulAlg needs. The
        // object is registered and returned even when a refusal is expected, so the result is not
        // null on failure.
        CSKeySymmKey* p = new CSKeySymmKey(m_pDev);
        EXPECT_EQ(p->SetSymKey(&ulAlg, key.data()), expect);
        Register(p);
        return p;
    }

    // Borrowed pointers, set anew by SetUp: m_vecTokens owns the token, the object table holds the
    // other two. Tests must not release them.
    vtoken::CVirtualToken* m_pToken = nullptr;
    CSKeyDevice* m_pDev = nullptr;
    CSKeyApplication* m_pApp = nullptr;
};

}  // namespace sktest
