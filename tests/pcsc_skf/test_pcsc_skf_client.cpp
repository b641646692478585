// The SKF client sequence through libskf.so against real pcscd: a blank virtual token of the
// test's own, served in slot 1 of the vpcd reader, is formatted through the maker's table,
// then used the way an application uses a token (device information and authentication,
// applications, PINs, containers, SM2 and RSA keys, ciphers, digests, certificates, user
// files) and finally taken out and put back while a caller waits for device events.
// scripts/pcsc-env.sh starts pcscd and names itself in ZMT300_PCSC_CTL; without it the test
// is skipped. Every cryptographic result is checked with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "SecondSlotCard.h"
#include "common/settings/Settings.h"
#include "skf.h"
#include "skf_maker.h"
#include "support/OsslOracle.h"
#include "support/OsslProviders.h"
#include "support/TestBytes.h"
#include "vtoken/VirtualToken.h"
#include "vtoken/fixture/VtFormat.h"

using testsupport::Bytes;

namespace {

// The user PIN moves through three values: the first is set when the application is created,
// SKF_ChangePIN replaces it, and SKF_UnblockPIN sets the last one, which is still valid after the
// token is put back.
const char kAdminPin[] = "admin-1234";
const char kUserPin[] = "user-123456";
const char kNewUserPin[] = "user-654321";
const char kUnblockedPin[] = "user-777777";

// The SKF functions take their strings as plain char*. The cast is for input parameters alone,
// since a string literal must not be written to.
char* S(const char* s) { return const_cast<char*>(s); }

// The names of a double-NUL-terminated list.
std::vector<std::string> Names(const std::vector<char>& list)
{
    std::vector<std::string> out;
    // The step is the length of the name just added and its NUL. For "sm2", "rsa" and the closing
    // NUL, i goes 0, 4, 8 and stops at the empty name. An empty list ends the loop before anything
    // is read.
    for (size_t i = 0; i < list.size() && list[i] != '\0'; i += out.back().size() + 1)
        out.emplace_back(&list[i]);
    return out;
}

// Runs an SKF enumeration in its two steps: a call without a buffer gives the size in n, the
// second fills a buffer of that size. A failure returns an empty list, just as a token with no
// entries does, so callers look for a name they expect.
template <typename F>
std::vector<std::string> List(F fn)
{
    ULONG n = 0;
    if (fn(nullptr, &n) != SAR_OK || n == 0)
        return {};
    std::vector<char> buf(n);
    if (fn(buf.data(), &n) != SAR_OK)
        return {};
    return Names(buf);
}

bool Contains(const std::vector<std::string>& v, const std::string& s)
{
    for (const std::string& x : v)
        if (x == s)
            return true;
    return false;
}

// The installation's maker access code, from the settings the library reads too.
Bytes AccessCode()
{
    const uint8_t* p = CSettings::MakerAccessCode();
    // Copies the 16 bytes, or returns an empty value when no code is configured. The test turns
    // that into a clear failure by checking the size first.
    return p != nullptr ? Bytes(p, p + 16) : Bytes();
}

// The outcome of one wait. kind and name have a meaning only when rv is SAR_OK.
struct SEvent {
    ULONG rv = 0;
    ULONG kind = 0;
    std::string name;
};

SEvent WaitEvent()
{
    SEvent e;
    char name[260];
    // Goes in as the size of the buffer and comes back as the length of the name with its NUL,
    // which is why one is taken off below. The check for 0 keeps that subtraction from wrapping
    // round.
    ULONG len = sizeof(name);
    e.rv = SKF_WaitForDevEvent(name, &len, &e.kind);
    if (e.rv == SAR_OK)
        e.name.assign(name, len > 0 ? len - 1 : 0);
    return e;
}

// The event a waiter on its own thread receives after fnAction; a watchdog cancels the wait
// when none comes within 30 seconds.
SEvent EventAfter(const std::function<void()>& fnAction)
{
    // The async policy forces a thread of its own. A deferred call would not start before get, and
    // the action would then run with nobody waiting.
    std::future<SEvent> f = std::async(std::launch::async, WaitEvent);
    fnAction();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no device event";
        // Without the cancel, get would block for good on a wait that no event ends.
        SKF_CancelWaitForDevEvent();
    }
    return f.get();
}

// Serves a blank token with a serial of its own in the second slot for the length of one test.
// m_token is declared before m_card, which is built on it, so it also outlives the card.
class PcscSkfClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("ZMT300_PCSC_CTL") == nullptr)
            GTEST_SKIP() << "pcscd with vtokend is not running (scripts/pcsc-env.sh start)";
        testsupport::LoadOsslProviders();
        vtoken::SVtDeviceAttributes attr = m_token.GetAttributes();
        attr.m_vecSerial.back() = 0x16;
        ASSERT_TRUE(m_token.SetAttributes(attr));
        // Waits for the slot to be empty. With another card in it, Start could take that card for
        // ours, and the test would format the wrong token.
        ASSERT_TRUE(pcsctest::WaitForReaderCard(pcsctest::kSecondSlotReader, false)) << "the second slot is in use";
        ASSERT_TRUE(m_card.Start()) << "the card did not appear in " << pcsctest::kSecondSlotReader;
    }
    // googletest calls TearDown even after a skipped SetUp, so Stop has to succeed for a card that
    // was never started as well.
    void TearDown() override { EXPECT_TRUE(m_card.Stop()); }

    vtoken::CVirtualToken m_token;
    pcsctest::CSecondSlotCard m_card{m_token};
};

TEST_F(PcscSkfClient, FormatThenTheClientSequenceThenTheDeviceEvents)
{
    const std::string reader = pcsctest::kSecondSlotReader;
    ASSERT_TRUE(Contains(List([](char* p, ULONG* n) { return SKF_EnumDev(TRUE, p, n); }), reader));
    DEVHANDLE hDev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(S(reader.c_str()), &hDev), SAR_OK);

    // The maker's table formats the blank token.
    const Bytes code = AccessCode();
    ASSERT_EQ(code.size(), 16u) << "the installation has no maker access code";
    PSKFI_FUNCLIST pTable = nullptr;
    Bytes wrong = code;
    // One flipped bit in the last byte is enough for a refusal, and the table pointer must then
    // stay null, so that no maker function is reachable without the code.
    wrong[15] ^= 1;
    EXPECT_EQ(SKFI_Func(&pTable, wrong.data(), 16), 0x0A00001Au);
    EXPECT_EQ(pTable, nullptr);
    ASSERT_EQ(SKFI_Func(&pTable, const_cast<BYTE*>(code.data()), 16), SAR_OK);
    ASSERT_NE(pTable, nullptr);
    // params is needed beyond the formatting: the label and the device authentication key checked
    // below are taken from it.
    vtoken::SVtFormatParams params;
    params.m_nAppDivisor = 2;
    FormatInfo info;
    ASSERT_EQ(vtoken::VtFormatInfoOf(params, &info), TSR_OK);
    ASSERT_EQ(pTable->SKFI_FormatKey(hDev, &info), SAR_OK);

    // The device: its information and its authentication.
    DEVINFO di;
    ASSERT_EQ(SKF_GetDevInfo(hDev, &di), SAR_OK);
    EXPECT_EQ(std::string(di.Label), params.m_strLabel);
    EXPECT_EQ(std::string(di.SerialNumber), testsupport::ToHex(m_token.GetAttributes().m_vecSerial, false));
    const ULONG nAuthAlg = di.DevAuthAlgId;  // packed: copied before binding
    EXPECT_EQ(nAuthAlg, static_cast<ULONG>(SGD_SMS4_ECB));
    Bytes chal(8);
    ASSERT_EQ(SKF_GenRandom(hDev, chal.data(), 8), SAR_OK);
    // The challenge has 8 bytes and an SM4 block 16, so it is filled up with zeros before being
    // encrypted under the device authentication key.
    Bytes block = testsupport::Cat({chal, Bytes(8, 0)});
    Bytes auth = testsupport::Sm4Ecb(params.m_vecDevAuthKey, block);
    auth[0] ^= 1;
    EXPECT_EQ(SKF_DevAuth(hDev, auth.data(), 16), SAR_INDATAERR) << "a wrong cryptogram";
    // Draws a fresh challenge for the second attempt, so it does not depend on whether the first
    // one survived the failed authentication.
    ASSERT_EQ(SKF_GenRandom(hDev, chal.data(), 8), SAR_OK);
    block = testsupport::Cat({chal, Bytes(8, 0)});
    auth = testsupport::Sm4Ecb(params.m_vecDevAuthKey, block);
    EXPECT_EQ(SKF_DevAuth(hDev, auth.data(), 16), SAR_OK);

    // An application with its PINs.
    HAPPLICATION hApp = nullptr;
    // The admin PIN gets 10 tries and the user PIN 6, the numbers that the retry counts below are
    // measured against.
    ASSERT_EQ(SKF_CreateApplication(hDev, S("pcscapp"), S(kAdminPin), 10, S(kUserPin), 6, SECURE_ANYONE_ACCOUNT, &hApp),
              SAR_OK);
    EXPECT_TRUE(Contains(List([&](char* p, ULONG* n) { return SKF_EnumApplication(hDev, p, n); }), "pcscapp"));
    // Closing and opening again shows that the application is found by name on the token, and not
    // merely through the handle from its creation.
    ASSERT_EQ(SKF_CloseApplication(hApp), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(hDev, S("pcscapp"), &hApp), SAR_OK);
    ULONG retry = 0, maxRetry = 0;
    BOOL bDefault = FALSE;
    EXPECT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, S("wrong-pin"), &retry), SAR_PIN_INCORRECT);
    // One wrong try of 6 leaves 5. The correct PIN after it puts the count back to 6, as
    // SKF_GetPINInfo then reports.
    EXPECT_EQ(retry, 5u);
    ASSERT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, S(kUserPin), &retry), SAR_OK);
    ASSERT_EQ(SKF_GetPINInfo(hApp, USER_TYPE, &maxRetry, &retry, &bDefault), SAR_OK);
    EXPECT_EQ(maxRetry, 6u);
    EXPECT_EQ(retry, 6u);
    ASSERT_EQ(SKF_ChangePIN(hApp, USER_TYPE, S(kUserPin), S(kNewUserPin), &retry), SAR_OK);
    EXPECT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, S(kUserPin), &retry), SAR_PIN_INCORRECT);
    // Unblocking works with the admin PIN and sets a new user PIN. The user PIN is not blocked at
    // this point; it has one failed try.
    ASSERT_EQ(SKF_UnblockPIN(hApp, S(kAdminPin), S(kUnblockedPin), &retry), SAR_OK);
    ASSERT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, S(kUnblockedPin), &retry), SAR_OK);

    // Containers, an SM2 signature over the SM3 digest with the signer's identity.
    HCONTAINER hSm2 = nullptr, hRsa = nullptr;
    ASSERT_EQ(SKF_CreateContainer(hApp, S("sm2"), &hSm2), SAR_OK);
    ASSERT_EQ(SKF_CreateContainer(hApp, S("rsa"), &hRsa), SAR_OK);
    const std::vector<std::string> cons = List([&](char* p, ULONG* n) { return SKF_EnumContainer(hApp, p, n); });
    EXPECT_TRUE(Contains(cons, "sm2") && Contains(cons, "rsa"));
    ASSERT_EQ(SKF_CloseContainer(hSm2), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(hApp, S("sm2"), &hSm2), SAR_OK);
    ECCPUBLICKEYBLOB ecc;
    ASSERT_EQ(SKF_GenECCKeyPair(hSm2, SGD_SM2_1, &ecc), SAR_OK);
    const char* id = testsupport::kSm2DefaultId;
    HANDLE hHash = nullptr;
    // With a public key and an identity of 16 bytes, the digest starts with the signer's identity
    // hash that SM2 prescribes. e is therefore not the plain SM3 of m, and the same key must be
    // used to verify.
    ASSERT_EQ(SKF_DigestInit(hDev, SGD_SM3, &ecc, reinterpret_cast<BYTE*>(const_cast<char*>(id)), 16, &hHash), SAR_OK);
    const Bytes m = testsupport::RandomBytes(100);
    BYTE e[32];
    ULONG n = 32;
    ASSERT_EQ(SKF_Digest(hHash, const_cast<BYTE*>(m.data()), ULONG(m.size()), e, &n), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(hHash), SAR_OK);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SKF_ECCSignData(hSm2, e, 32, &sig), SAR_OK);
    // The blob has 64 bytes for each number, with the value at the end. A 256-bit coordinate fills
    // the last 32, hence the range from 32 to 64; r and s are laid out the same way.
    testsupport::PkeyPtr sm2 = testsupport::Sm2Key(Bytes(ecc.XCoordinate + 32, ecc.XCoordinate + 64),
                                                   Bytes(ecc.YCoordinate + 32, ecc.YCoordinate + 64));
    // The check takes the message and not e, so it also covers how the token's side computed the
    // digest.
    EXPECT_TRUE(testsupport::Sm2VerifyMessage(
        sm2.get(), m, testsupport::Cat({Bytes(sig.r + 32, sig.r + 64), Bytes(sig.s + 32, sig.s + 64)})));
    EXPECT_EQ(SKF_ECCVerify(hDev, &ecc, e, 32, &sig), SAR_OK);

    // A plain SM3 digest in pieces.
    ASSERT_EQ(SKF_DigestInit(hDev, SGD_SM3, nullptr, nullptr, 0, &hHash), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hHash, const_cast<BYTE*>(m.data()), 40), SAR_OK);
    // The pieces are 40 and 60 bytes, so the first ends inside a 64-byte SM3 block and the rest of
    // it has to be carried over.
    ASSERT_EQ(SKF_DigestUpdate(hHash, const_cast<BYTE*>(m.data()) + 40, ULONG(m.size() - 40)), SAR_OK);
    n = 32;
    ASSERT_EQ(SKF_DigestFinal(hHash, e, &n), SAR_OK);
    EXPECT_EQ(Bytes(e, e + 32), testsupport::Sm3(m));
    EXPECT_EQ(SKF_CloseHandle(hHash), SAR_OK);

    // An RSA-2048 signature that OpenSSL opens.
    RSAPUBLICKEYBLOB rsa;
    ASSERT_EQ(SKF_GenRSAKeyPair(hRsa, 2048, &rsa), SAR_OK);
    testsupport::PkeyPtr rsaKey =
        testsupport::RsaKey(Bytes(rsa.Modulus, rsa.Modulus + 256), Bytes(rsa.PublicExponent, rsa.PublicExponent + 4));
    const Bytes digestInfo = testsupport::RandomBytes(35);
    Bytes rsaSig(256);
    n = 256;
    ASSERT_EQ(SKF_RSASignData(hRsa, const_cast<BYTE*>(digestInfo.data()), 35, rsaSig.data(), &n), SAR_OK);
    ASSERT_EQ(n, 256u);
    // The public-key operation without padding lays the signed block open: 00 01, 218 bytes FF, 00
    // and the 35 input bytes make 256. The 38 is those 35 and the three fixed bytes.
    EXPECT_EQ(testsupport::RsaEncrypt(rsaKey.get(), rsaSig, RSA_NO_PADDING),
              testsupport::Cat({{0x00, 0x01}, Bytes(256 - 38, 0xFF), {0x00}, digestInfo}));
    EXPECT_EQ(SKF_RSAVerify(hDev, &rsa, const_cast<BYTE*>(digestInfo.data()), 35, rsaSig.data(), 256), SAR_OK);

    // SM4 in ECB and CBC with a caller's key.
    const Bytes key = testsupport::RandomBytes(16), iv = testsupport::RandomBytes(16);
    const Bytes plain = testsupport::RandomBytes(64);
    for (ULONG alg : {ULONG(SGD_SMS4_ECB), ULONG(SGD_SMS4_CBC)}) {
        SCOPED_TRACE(alg);
        HANDLE hKey = nullptr;
        ASSERT_EQ(SKF_SetSymmKey(hDev, const_cast<BYTE*>(key.data()), alg, &hKey), SAR_OK);
        BLOCKCIPHERPARAM bp;
        // Zeroing leaves ECB without an IV and both modes without padding. The 64 bytes are four
        // whole blocks, so the ciphertext has the same length.
        std::memset(&bp, 0, sizeof(bp));
        if (alg == SGD_SMS4_CBC) {
            std::memcpy(bp.IV, iv.data(), 16);
            bp.IVLen = 16;
        }
        ASSERT_EQ(SKF_EncryptInit(hKey, bp), SAR_OK);
        Bytes c(64);
        n = 64;
        ASSERT_EQ(SKF_Encrypt(hKey, const_cast<BYTE*>(plain.data()), 64, c.data(), &n), SAR_OK);
        EXPECT_EQ(c, testsupport::Evp(alg == SGD_SMS4_ECB ? "SM4-ECB" : "SM4-CBC", key,
                                      alg == SGD_SMS4_ECB ? Bytes() : iv, plain, true, false));
        // A new init starts again from the original IV. Going on from the state left by the
        // encryption would garble the first block in CBC.
        ASSERT_EQ(SKF_DecryptInit(hKey, bp), SAR_OK);
        Bytes back(64);
        n = 64;
        ASSERT_EQ(SKF_Decrypt(hKey, c.data(), 64, back.data(), &n), SAR_OK);
        EXPECT_EQ(back, plain);
        EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);
    }

    // A certificate and a user file.
    const Bytes cert = testsupport::Cat({{0x30, 0x82, 0x01, 0x00}, testsupport::RandomBytes(256)});
    ASSERT_EQ(SKF_ImportCertificate(hSm2, TRUE, const_cast<BYTE*>(cert.data()), ULONG(cert.size())), SAR_OK);
    Bytes certBack(400);
    n = 400;
    ASSERT_EQ(SKF_ExportCertificate(hSm2, TRUE, certBack.data(), &n), SAR_OK);
    // n returned the real length, which is less than the 400 offered, so only that part of the
    // buffer is compared.
    EXPECT_EQ(Bytes(certBack.begin(), certBack.begin() + n), cert);
    // Anyone may read the file, but writing needs the user PIN, which was verified above.
    ASSERT_EQ(SKF_CreateFile(hApp, S("notes"), 64, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    EXPECT_TRUE(Contains(List([&](char* p, ULONG* k) { return SKF_EnumFiles(hApp, p, k); }), "notes"));
    FILEATTRIBUTE fa;
    ASSERT_EQ(SKF_GetFileInfo(hApp, S("notes"), &fa), SAR_OK);
    const ULONG nFileSize = fa.FileSize;
    EXPECT_EQ(nFileSize, 64u);
    const Bytes fileData = testsupport::RandomBytes(64);
    ASSERT_EQ(SKF_WriteFile(hApp, S("notes"), 0, const_cast<BYTE*>(fileData.data()), 64), SAR_OK);
    Bytes fileBack(64);
    n = 64;
    ASSERT_EQ(SKF_ReadFile(hApp, S("notes"), 0, 64, fileBack.data(), &n), SAR_OK);
    EXPECT_EQ(fileBack, fileData);
    EXPECT_EQ(SKF_DeleteFile(hApp, S("notes")), SAR_OK);
    EXPECT_EQ(SKF_CloseContainer(hRsa), SAR_OK);
    EXPECT_EQ(SKF_DeleteContainer(hApp, S("rsa")), SAR_OK);

    // The token leaves while a caller waits, and comes back.
    SEvent ev = EventAfter([&] { EXPECT_TRUE(m_card.Stop()); });
    EXPECT_EQ(ev.rv, SAR_OK);
    EXPECT_EQ(ev.kind, static_cast<ULONG>(DEV_EVENT_REMOVED));
    EXPECT_EQ(ev.name, reader);
    // The old handle reports the removal instead of working on, and it still has to be given back
    // with SKF_DisConnectDev.
    EXPECT_EQ(SKF_GetDevInfo(hDev, &di), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_DisConnectDev(hDev), SAR_OK);
    ev = EventAfter([&] { EXPECT_TRUE(m_card.Start()); });
    EXPECT_EQ(ev.rv, SAR_OK);
    EXPECT_EQ(ev.kind, static_cast<ULONG>(DEV_EVENT_INSERTED));
    EXPECT_EQ(ev.name, reader);
    // Connecting again gives new handles. The application is opened anew too, since hApp belonged
    // to the connection that ended.
    ASSERT_EQ(SKF_ConnectDev(S(reader.c_str()), &hDev), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(hDev, S("pcscapp"), &hApp), SAR_OK);
    EXPECT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, S(kUnblockedPin), &retry), SAR_OK) << "the token kept its state";
    EXPECT_EQ(SKF_CloseApplication(hApp), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(hDev), SAR_OK);

    // With both events taken, a wait that nothing ends is cancelled from another thread.
    std::future<SEvent> f = std::async(std::launch::async, WaitEvent);
    // The cancel answers at once while nobody waits yet: repeat until the waiter is gone.
    for (int i = 0; i < 300 && f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
        SKF_CancelWaitForDevEvent();
    // A wait of 0 only asks for the state. Without this check, get would block if the waiter were
    // still there.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(f.get().rv, SAR_FAIL);
}

}  // namespace
