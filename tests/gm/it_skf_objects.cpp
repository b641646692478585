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
    HCONTAINER hOther = Con(m_hApp, "other");
    RSAPUBLICKEYBLOB pubOld;
    ASSERT_EQ(SKF_GenRSAKeyPair(hOld, 1024, &pubOld), SAR_OK);
    ASSERT_EQ(SKF_DeleteContainer(m_hApp, S("old")), SAR_OK);
    HCONTAINER hNew = Con(m_hApp, "new");
    RSAPUBLICKEYBLOB pubNew;
    ASSERT_EQ(SKF_GenRSAKeyPair(hNew, 1024, &pubNew), SAR_OK);

    m_pToken->ClearApduLog();
    for (HCONTAINER h : {hOld, hOld2}) {
        SCOPED_TRACE(h == hOld ? "the deleting application's handle" : "a second handle");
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
    EXPECT_EQ(fa.ReadRights, 0xFFFFFFFFu);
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

// The empty application name is a name like any other, also on a token without
// applications.
TEST_F(SkfTest, TheEmptyApplicationName)
{
    AddToken();
    DEVHANDLE hDev = Dev();
    HAPPLICATION hApp = nullptr;
    ASSERT_EQ(SKF_CreateApplication(hDev, S(""), S(kAdminPin), 10, S(kUserPin), 6, SECURE_ANYONE_ACCOUNT, &hApp),
              SAR_OK);
    Track(hApp);
    EXPECT_EQ(SKF_CreateApplication(hDev, S(""), S(kAdminPin), 10, S(kUserPin), 6, SECURE_ANYONE_ACCOUNT, &hApp),
              SAR_APPLICATION_EXISTS);
    HAPPLICATION hSecond = App(hDev, "second");
    ASSERT_NE(hSecond, nullptr);
    HAPPLICATION hOpen = nullptr;
    ASSERT_EQ(SKF_OpenApplication(hDev, S(""), &hOpen), SAR_OK);
    Track(hOpen);
    EXPECT_EQ(Verify(hOpen), SAR_OK);
    EXPECT_EQ(SKF_DeleteApplication(hDev, S("")), SAR_OK);
    EXPECT_EQ(SKF_OpenApplication(hDev, S(""), &hOpen), SAR_APPLICATION_NOT_EXISTS);
}

}  // namespace
