// The exported functions on handles whose token object was deleted and made again in the
// same place, and the answers of the object layer that a hostile caller probes.
#include "it_skf_util.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "support/OsslOracle.h"
#include "support/OsslProviders.h"

using namespace skftest;
using testsupport::Bytes;

namespace {

const ULONG kSgdSm2 = 0x00020100;

class SkfObjectTest : public SkfTest {
protected:
    void SetUp() override
    {
        SkfTest::SetUp();
        testsupport::LoadOsslProviders();
        m_pToken = &AddRoomyToken();
        m_hDev = Dev();
        m_hApp = App(m_hDev, "objects");
        ASSERT_EQ(Verify(m_hApp), SAR_OK);
    }

    vtoken::CVirtualToken* m_pToken = nullptr;
    DEVHANDLE m_hDev = nullptr;
    HAPPLICATION m_hApp = nullptr;
};

// Every call through a container handle, readers and writers: each answers the code given.
void ExpectEveryContainerCall(HCONTAINER hCon, ULONG ulWant)
{
    BYTE data[32] = {1, 2, 3};
    BYTE out[512];
    ULONG n = sizeof(out);
    EXPECT_EQ(SKF_RSASignData(hCon, data, sizeof(data), out, &n), ulWant);
    ECCSIGNATUREBLOB sig;
    EXPECT_EQ(SKF_ECCSignData(hCon, data, sizeof(data), &sig), ulWant);
    std::vector<BYTE> cipherRoom(sizeof(ECCCIPHERBLOB) + 32, 0);
    ECCCIPHERBLOB* pCipher = reinterpret_cast<ECCCIPHERBLOB*>(cipherRoom.data());
    pCipher->CipherLen = 16;
    n = sizeof(out);
    EXPECT_EQ(SKF_ECCDecrypt(hCon, pCipher, out, &n), ulWant);
    n = sizeof(out);
    EXPECT_EQ(SKF_ExportPublicKey(hCon, TRUE, out, &n), ulWant);
    HANDLE hKey = nullptr;
    EXPECT_EQ(SKF_ImportSessionKey(hCon, SGD_SMS4_ECB, out, 128, &hKey), ulWant);
    EXPECT_EQ(hKey, nullptr);
    n = sizeof(out);
    EXPECT_EQ(SKF_ExportCertificate(hCon, TRUE, out, &n), ulWant);
    ULONG ulType = 99;
    EXPECT_EQ(SKF_GetContainerType(hCon, &ulType), ulWant);
    EXPECT_EQ(SKF_ImportCertificate(hCon, TRUE, data, sizeof(data)), ulWant);
    RSAPUBLICKEYBLOB rsa;
    EXPECT_EQ(SKF_GenRSAKeyPair(hCon, 1024, &rsa), ulWant);
    ECCPUBLICKEYBLOB ecc;
    EXPECT_EQ(SKF_GenECCKeyPair(hCon, kSgdSm2, &ecc), ulWant);
}

// A container deleted and made again at the same record: the old handles end, at no
// token command, and can still be closed; the new container is untouched.
TEST_F(SkfObjectTest, ADeletedContainerEndsItsHandles)
{
    HCONTAINER hOld = Con(m_hApp, "old");
    HCONTAINER hOld2 = nullptr;
    ASSERT_EQ(SKF_OpenContainer(m_hApp, S("old"), &hOld2), SAR_OK);
    Track(hOld2);
    // The same container through a second connection and application handle.
    DEVHANDLE hDev2 = Dev();
    HAPPLICATION hApp2 = nullptr;
    ASSERT_EQ(SKF_OpenApplication(hDev2, S("objects"), &hApp2), SAR_OK);
    Track(hApp2);
    HCONTAINER hOld3 = nullptr;
    ASSERT_EQ(SKF_OpenContainer(hApp2, S("old"), &hOld3), SAR_OK);
    Track(hOld3);
    HCONTAINER hOther = Con(m_hApp, "other");
    RSAPUBLICKEYBLOB pubOld;
    ASSERT_EQ(SKF_GenRSAKeyPair(hOld, 1024, &pubOld), SAR_OK);
    ASSERT_EQ(SKF_DeleteContainer(m_hApp, S("old")), SAR_OK);
    HCONTAINER hNew = Con(m_hApp, "new");
    RSAPUBLICKEYBLOB pubNew;
    ASSERT_EQ(SKF_GenRSAKeyPair(hNew, 1024, &pubNew), SAR_OK);

    m_pToken->ClearApduLog();
    for (HCONTAINER h : {hOld, hOld2, hOld3}) {
        SCOPED_TRACE(h == hOld    ? "the deleting application's handle"
                     : h == hOld2 ? "a second handle"
                                  : "another device");
        ExpectEveryContainerCall(h, SAR_INVALIDHANDLEERR);
    }
    EXPECT_EQ(m_pToken->CountCommands(), 0u) << "the ended handles send nothing";

    // The new container and the other one work; the new key is the new container's.
    BYTE data[20] = {9};
    BYTE sig[128];
    ULONG n = sizeof(sig);
    EXPECT_EQ(SKF_RSASignData(hNew, data, sizeof(data), sig, &n), SAR_OK);
    BYTE blob[sizeof(RSAPUBLICKEYBLOB)];
    n = sizeof(blob);
    ASSERT_EQ(SKF_ExportPublicKey(hNew, TRUE, blob, &n), SAR_OK);
    EXPECT_EQ(std::memcmp(blob, &pubNew, sizeof(pubNew)), 0);
    ULONG ulType = 9;
    EXPECT_EQ(SKF_GetContainerType(hOther, &ulType), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(hOld), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(hOld2), SAR_OK);
}

// An application deleted and made again in the same directory: the old application handle
// and its containers end; it neither creates files there nor spends the new application's
// PIN tries with its cached PIN.
TEST_F(SkfObjectTest, ADeletedApplicationEndsItsHandles)
{
    HCONTAINER hCon = Con(m_hApp, "c");
    ASSERT_EQ(SKF_DeleteApplication(m_hDev, S("objects")), SAR_OK);
    const char kOtherPin[] = "other-user-1";
    HAPPLICATION hNew = nullptr;
    ASSERT_EQ(
        SKF_CreateApplication(m_hDev, S("fresh"), S(kAdminPin), 10, S(kOtherPin), 6, SECURE_ANYONE_ACCOUNT, &hNew),
        SAR_OK);
    Track(hNew);
    const int nTries = Tries(*m_pToken, kApp0, 1);
    ASSERT_GT(nTries, 0);

    m_pToken->ClearApduLog();
    EXPECT_EQ(SKF_CreateFile(m_hApp, S("f"), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_INVALIDHANDLEERR);
    ULONG n = 0;
    EXPECT_EQ(SKF_EnumFiles(m_hApp, nullptr, &n), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_EnumContainer(m_hApp, nullptr, &n), SAR_INVALIDHANDLEERR);
    HCONTAINER hC = nullptr;
    EXPECT_EQ(SKF_CreateContainer(m_hApp, S("c2"), &hC), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ClearSecureState(m_hApp), SAR_INVALIDHANDLEERR);
    ULONG ulType = 9;
    EXPECT_EQ(SKF_GetContainerType(hCon, &ulType), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(m_pToken->CountCommands(), 0u) << "no SELECT, no PIN, no file";
    EXPECT_EQ(Tries(*m_pToken, kApp0, 1), nTries);

    n = 0;
    ASSERT_EQ(SKF_EnumFiles(hNew, nullptr, &n), SAR_OK);
    EXPECT_EQ(n, 1u) << "no file in the new application";
    EXPECT_EQ(Verify(hNew, USER_TYPE, kOtherPin), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(hCon), SAR_OK);
    EXPECT_EQ(SKF_CloseApplication(m_hApp), SAR_OK) << "the ended handle can be closed";
    EXPECT_EQ(SKF_CloseApplication(m_hApp), SAR_INVALIDHANDLEERR);
}

// The session key that SKF_RSAExportSessionKey wraps is the token's challenge: one GET
// CHALLENGE, and OpenSSL unwraps exactly the token's 16 bytes.
TEST_F(SkfObjectTest, TheExportedSessionKeyComesFromTheTokensChallenge)
{
    HCONTAINER hCon = Con(m_hApp, "rsa");
    RSAPUBLICKEYBLOB own;
    ASSERT_EQ(SKF_GenRSAKeyPair(hCon, 1024, &own), SAR_OK);
    testsupport::SRsaParts parts;
    testsupport::PkeyPtr key = testsupport::NewRsa(1024, &parts);
    RSAPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof(pub));
    pub.AlgID = SGD_RSA;
    pub.BitLen = 1024;
    std::memcpy(pub.Modulus + 256 - 128, parts.n.data(), 128);
    std::memcpy(pub.PublicExponent + 4 - parts.e.size(), parts.e.data(), parts.e.size());
    Bytes wrapped(128);
    ULONG n = 128;
    HANDLE hKey = nullptr;
    m_pToken->ClearApduLog();
    ASSERT_EQ(SKF_RSAExportSessionKey(hCon, SGD_SMS4_ECB, &pub, wrapped.data(), &n, &hKey), SAR_OK);
    Track(hKey);
    EXPECT_EQ(m_pToken->CountCommands(0x84), 1u);
    const std::vector<uint8_t> challenge = m_pToken->GetChallenge();
    ASSERT_EQ(challenge.size(), 16u);
    EXPECT_EQ(testsupport::RsaDecrypt(key.get(), wrapped, RSA_PKCS1_PADDING),
              Bytes(challenge.begin(), challenge.end()));
}

// The one-shot MAC takes whole blocks only: 16 bytes give the CBC-MAC, 0 bytes the IV, 20
// and 10 bytes are refused before a block reaches the token.
TEST_F(SkfObjectTest, TheOneShotMacTakesWholeBlocksOnly)
{
    const Bytes key = testsupport::RandomBytes(16), iv = testsupport::RandomBytes(16), m = testsupport::RandomBytes(20);
    HANDLE hKey = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(m_hDev, const_cast<BYTE*>(key.data()), SGD_SMS4_ECB, &hKey), SAR_OK);
    Track(hKey);
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof(p));
    std::memcpy(p.IV, iv.data(), 16);
    p.IVLen = 16;
    const Bytes c = testsupport::Evp(EVP_sm4_cbc(), key, iv, Bytes(m.begin(), m.begin() + 16), true, false);
    const struct {
        ULONG len;
        ULONG rv;
        Bytes mac;
    } cases[] = {{16, SAR_OK, Bytes(c.end() - 16, c.end())},
                 {20, SAR_INVALIDPARAMERR, Bytes()},
                 {10, SAR_INVALIDPARAMERR, Bytes()},
                 {0, SAR_OK, iv}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.len);
        HANDLE hMac = nullptr;
        ASSERT_EQ(SKF_MacInit(hKey, &p, &hMac), SAR_OK);
        Track(hMac);
        BYTE out[16];
        ULONG n = sizeof(out);
        m_pToken->ClearApduLog();
        EXPECT_EQ(SKF_Mac(hMac, const_cast<BYTE*>(m.data()), tc.len, out, &n), tc.rv);
        if (tc.rv == SAR_OK)
            EXPECT_EQ(Bytes(out, out + n), tc.mac);
        else
            EXPECT_EQ(m_pToken->CountCommands(), 0u);
    }
}

// The answers a hostile caller flagged, as their rules intend them.
TEST_F(SkfObjectTest, HostileCallerAnswers)
{
    // Rights are tested by their bits: 0xFFFFFFFF holds the administrator's and the user's
    // and is stored as given; 0x02 holds neither.
    ASSERT_EQ(SKF_CreateFile(m_hApp, S("bits"), 16, 0xFFFFFFFF, SECURE_USER_ACCOUNT), SAR_OK);
    FILEATTRIBUTE fa;
    ASSERT_EQ(SKF_GetFileInfo(m_hApp, S("bits"), &fa), SAR_OK);
    EXPECT_EQ(+fa.ReadRights, 0xFFFFFFFFu);
    EXPECT_EQ(SKF_CreateFile(m_hApp, S("two"), 16, 0x02, SECURE_USER_ACCOUNT), SAR_INVALIDPARAMERR);

    // A label of 32 characters is read back whole.
    const std::string str32(32, 'L');
    ASSERT_EQ(SKF_SetLabel(m_hDev, S(str32.c_str())), SAR_OK);
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(m_hDev, &info), SAR_OK);
    EXPECT_EQ(std::string(info.Label, strnlen(info.Label, sizeof(info.Label))), str32);
    EXPECT_EQ(SKF_SetLabel(m_hDev, S(str32.c_str())), SAR_OK) << "the same label again";
    EXPECT_EQ(SKF_SetLabel(m_hDev, S("")), SAR_INVALIDPARAMERR);

    // The certificate file's size is 16 bits: 65517 bytes is the longest certificate.
    HCONTAINER hCon = Con(m_hApp, "certs");
    std::vector<BYTE> cert(65535, 0x30);
    EXPECT_EQ(SKF_ImportCertificate(hCon, TRUE, cert.data(), 65535), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_ImportCertificate(hCon, TRUE, cert.data(), 65518), SAR_INVALIDPARAMERR);
}

// A token that is not initialised for the interface: the raw command, the lock and the
// disconnection go on, every other export on its device handle answers 0x0A00000C.
TEST_F(SkfTest, AnUninitialisedTokenTakesOnlyTheRawExports)
{
    m_bBlank = true;
    vtoken::CVirtualToken& t = AddToken();
    DEVHANDLE h = Dev();
    ASSERT_NE(h, nullptr);
    BYTE cmd[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    BYTE resp[64];
    ULONG ulResp = sizeof(resp);
    EXPECT_EQ(SKF_Transmit(h, cmd, sizeof(cmd), resp, &ulResp), SAR_OK);
    EXPECT_EQ(ulResp, 8u);
    EXPECT_EQ(SKF_LockDev(h, 1000), SAR_OK);
    EXPECT_EQ(SKF_UnlockDev(h), SAR_OK);

    BYTE b[256] = {1};
    DEVINFO info;
    ULONG n = 0;
    HAPPLICATION hApp = nullptr;
    HANDLE hOut = nullptr;
    RSAPRIVATEKEYBLOB rsa;
    ECCPUBLICKEYBLOB ecc;
    std::memset(&ecc, 0, sizeof(ecc));
    ecc.BitLen = 256;
    std::vector<BYTE> cipherRoom(sizeof(ECCCIPHERBLOB) + 32, 0);
    const struct {
        const char* name;
        ULONG rv;
    } calls[] = {
        {"GetDevInfo", SKF_GetDevInfo(h, &info)},
        {"SetLabel", SKF_SetLabel(h, S("label"))},
        {"DevAuth", SKF_DevAuth(h, b, 16)},
        {"ChangeDevAuthKey", SKF_ChangeDevAuthKey(h, b, 16)},
        {"EnumApplication", SKF_EnumApplication(h, nullptr, &n)},
        {"CreateApplication", SKF_CreateApplication(h, S("a"), S(kAdminPin), 10, S(kUserPin), 6, 0xFF, &hApp)},
        {"OpenApplication", SKF_OpenApplication(h, S("a"), &hApp)},
        {"DeleteApplication", SKF_DeleteApplication(h, S("a"))},
        {"GenRandom", SKF_GenRandom(h, b, 8)},
        {"GenExtRSAKey", SKF_GenExtRSAKey(h, 1024, &rsa)},
        {"SetSymmKey", SKF_SetSymmKey(h, b, SGD_SMS4_ECB, &hOut)},
        {"DigestInit", SKF_DigestInit(h, SGD_SM3, nullptr, nullptr, 0, &hOut)},
        {"ExtECCEncrypt", SKF_ExtECCEncrypt(h, &ecc, b, 16, reinterpret_cast<ECCCIPHERBLOB*>(cipherRoom.data()))},
    };
    for (const auto& c : calls)
        EXPECT_EQ(c.rv, SAR_NOTINITIALIZEERR) << c.name;
    EXPECT_EQ(hApp, nullptr);
    EXPECT_EQ(hOut, nullptr);
    EXPECT_EQ(t.CountCommands(0xE0), 0u) << "nothing created";
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
}

// The standard's algorithm masks and authentication id from the token's capability bytes.
TEST_F(SkfObjectTest, DeviceInformationMasksAndAuthenticationId)
{
    const struct {
        uint8_t auth, sym, hash, asym;
        ULONG authId, symMask, hashMask, asymMask;
    } cases[] = {
        {0x00, 0x00, 0x00, 0x00, SGD_SM1_ECB, 0, 0, 0},
        {0x03, 0x08, 0x01, 0x01, SGD_SSF33_ECB, 0x203, SGD_SHA1 | SGD_SHA256, SGD_RSA},
        {0x06, 0x20, 0x04, 0x02, SGD_SMS4_ECB, 0x40B, SGD_SM3, SGD_RSA},
        {0x01, 0x10, 0x05, 0x04, SGD_SM1_ECB, 0x103, SGD_SM3 | SGD_SHA1 | SGD_SHA256, SGD_SM2_1 | SGD_SM2_3},
        {0x07, 0x38, 0xFA, 0x07, SGD_SM1_ECB, 0x203 | 0x40B | 0x103, 0, SGD_RSA | SGD_SM2_1 | SGD_SM2_3},
        {0x06, 0xC7, 0x02, 0xF8, SGD_SMS4_ECB, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "auth " << int(c.auth) << " sym " << int(c.sym));
        vtoken::SVtDeviceAttributes a = m_pToken->GetAttributes();
        a.m_byAuthAlg = c.auth;
        a.m_bySymCaps = c.sym;
        a.m_byHashCaps = c.hash;
        a.m_byAsymCaps = c.asym;
        ASSERT_TRUE(m_pToken->SetAttributes(a));
        DEVINFO info;
        std::memset(&info, 0xCC, sizeof(info));
        ASSERT_EQ(SKF_GetDevInfo(m_hDev, &info), SAR_OK);
        EXPECT_EQ(+info.DevAuthAlgId, c.authId);
        EXPECT_EQ(+info.AlgSymCap, c.symMask);
        EXPECT_EQ(+info.AlgHashCap, c.hashMask);
        EXPECT_EQ(+info.AlgAsymCap, c.asymMask);
    }
}

// SKF_ImportRSAKeyPair refuses a container whose signature key is not RSA, a wrapped key
// that is not a type-2 block, a key that is not DER and a key of 1536 bits, and leaves the
// container without an exchange pair.
TEST_F(SkfObjectTest, RsaKeyPairImportRefusals)
{
    HCONTAINER hRsa = Con(m_hApp, "rsa");
    RSAPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenRSAKeyPair(hRsa, 1024, &pub), SAR_OK);
    testsupport::PkeyPtr sigKey = testsupport::RsaKey(Bytes(pub.Modulus + 128, pub.Modulus + 256),
                                                      Bytes(pub.PublicExponent, pub.PublicExponent + 4));
    const Bytes sym = testsupport::RandomBytes(16);
    const Bytes goodWrap = testsupport::RsaEncrypt(sigKey.get(), sym, RSA_PKCS1_PADDING);
    const auto derOf = [](int nBits) {
        testsupport::SRsaParts parts;
        testsupport::PkeyPtr k = testsupport::NewRsa(nBits, &parts);
        unsigned char* der = nullptr;
        const int n = i2d_PrivateKey(k.get(), &der);
        EXPECT_GT(n, 0);
        const Bytes out(der, der + (n > 0 ? n : 0));
        OPENSSL_free(der);
        return out;
    };
    const auto enc = [&](const Bytes& plain) {
        return testsupport::Evp(EVP_sm4_ecb(), sym, Bytes(), plain, true, true);
    };
    Bytes block1(128, 0xFF);  // 00 01 FF .. 00 key: a type-1 block
    block1[0] = 0x00;
    block1[1] = 0x01;
    block1[128 - 17] = 0x00;
    std::copy(sym.begin(), sym.end(), block1.end() - 16);
    const Bytes badWrap = testsupport::RsaEncrypt(sigKey.get(), block1, RSA_NO_PADDING);
    Bytes notDer = testsupport::RandomBytes(64);
    notDer[0] = 0x04;

    HCONTAINER hSm2 = Con(m_hApp, "sm2");
    ECCPUBLICKEYBLOB ecc;
    ASSERT_EQ(SKF_GenECCKeyPair(hSm2, kSgdSm2, &ecc), SAR_OK);
    HCONTAINER hNone = Con(m_hApp, "none");
    const Bytes der1024 = enc(derOf(1024));
    const struct {
        const char* name;
        HCONTAINER h;
        Bytes wrapped, encKey;
        ULONG rv;
    } cases[] = {
        {"an SM2 signature key", hSm2, goodWrap, der1024, SAR_OBJERR},
        {"no signature key", hNone, goodWrap, der1024, SAR_OBJERR},
        {"a type-1 block", hRsa, badWrap, der1024, SAR_INVALIDPARAMERR},
        // The DER reader's own codes (no structure, another size) reach the table, which
        // does not pass them on.
        {"not DER", hRsa, goodWrap, enc(notDer), SAR_UNKNOWNERR},
        {"1536 bits", hRsa, goodWrap, enc(derOf(1536)), SAR_UNKNOWNERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_pToken->ClearApduLog();
        EXPECT_EQ(SKF_ImportRSAKeyPair(c.h, SGD_SMS4_ECB, const_cast<BYTE*>(c.wrapped.data()),
                                       static_cast<ULONG>(c.wrapped.size()), const_cast<BYTE*>(c.encKey.data()),
                                       static_cast<ULONG>(c.encKey.size())),
                  c.rv);
        EXPECT_EQ(m_pToken->CountCommands(0xD6, 0xEF21), 0u) << "no exchange public key written";
        BYTE blob[sizeof(RSAPUBLICKEYBLOB)];
        ULONG n = sizeof(blob);
        EXPECT_NE(SKF_ExportPublicKey(c.h, FALSE, blob, &n), SAR_OK) << "no exchange pair";
    }
    EXPECT_EQ(SKF_ImportRSAKeyPair(hRsa, SGD_SMS4_ECB, const_cast<BYTE*>(goodWrap.data()), 128,
                                   const_cast<BYTE*>(der1024.data()), static_cast<ULONG>(der1024.size())),
              SAR_OK);
}

}  // namespace
