// The maker's function table over the virtual token: the access code's table, formatting a
// blank token through SKFI_FormatKey and the client's sequence on it, the card reset.
#include "it_skf_util.h"

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log/Logger.h"
#include "common/settings/Settings.h"
#include "skf_maker.h"
#include "support/OsslOracle.h"
#include "support/OsslProviders.h"
#include "support/TestSupport.h"
#include "vtoken/fixture/VtFormatKey.h"

using namespace skftest;
using testsupport::Bytes;

namespace {

// Reads the setting anew on each call and returns a copy of its 16 bytes, so callers may alter the
// result, and Table() follows a code changed through SetForTest.
Bytes Code() { return Bytes(CSettings::MakerAccessCode(), CSettings::MakerAccessCode() + 16); }

class SkfMakerTest : public SkfTest {
protected:
    // A refused code fails the test through EXPECT but does not stop it, so the result can be null
    // and callers assert on it before using the table.
    PSKFI_FUNCLIST Table()
    {
        PSKFI_FUNCLIST p = nullptr;
        Bytes c = Code();
        EXPECT_EQ(SKFI_Func(&p, c.data(), 16), SAR_OK);
        return p;
    }
};

TEST_F(SkfMakerTest, AccessCodeTable)
{
    Bytes code = Code();
    // The extra zero byte makes 17 bytes readable for the "length 17" case. The first 16 are still
    // the right code, so only the length is wrong there.
    code.resize(17, 0);
    PSKFI_FUNCLIST p = nullptr;
    // A non-null value that is never dereferenced. It shows that a refusal writes neither a table
    // nor a null to the caller's pointer.
    PSKFI_FUNCLIST const kUntouched = reinterpret_cast<PSKFI_FUNCLIST>(0x1111);
    Bytes wrong = Code();
    // The lowest bit of the last byte is flipped here and the top bit of the first byte below, so
    // a comparison that skipped either end would be noticed.
    wrong[15] ^= 0x01;
    Bytes first = Code();
    first[0] ^= 0x80;
    // Null pointers answer SAR_INVALIDPARAMERR. A wrong length answers the same code as a wrong
    // value, so the caller cannot tell the two apart.
    const struct {
        const char* name;
        bool bTable;
        BYTE* pbCode;
        ULONG ulLen;
        ULONG want;
    } cases[] = {
        {"null table", false, code.data(), 16, SAR_INVALIDPARAMERR},
        {"null code", true, nullptr, 16, SAR_INVALIDPARAMERR},
        {"length 15", true, code.data(), 15, SAR_HASHNOTEQUALERR},
        {"length 17", true, code.data(), 17, SAR_HASHNOTEQUALERR},
        {"length 0", true, code.data(), 0, SAR_HASHNOTEQUALERR},
        {"last bit wrong", true, wrong.data(), 16, SAR_HASHNOTEQUALERR},
        {"first bit wrong", true, first.data(), 16, SAR_HASHNOTEQUALERR},
    };
    for (const auto& c : cases) {
        p = kUntouched;
        EXPECT_EQ(SKFI_Func(c.bTable ? &p : nullptr, c.pbCode, c.ulLen), c.want) << c.name;
        EXPECT_EQ(p, kUntouched) << c.name << ": the table is left untouched";
    }
    PSKFI_FUNCLIST a = Table(), b = Table();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b) << "the same table twice";
    EXPECT_NE(a->SKFI_FormatKey, nullptr);
    EXPECT_NE(a->SKFI_CardReset, nullptr);

    // Another installation's code: the code this one had no longer opens the table.
    const Bytes mine = Code();
    Bytes other = mine;
    // XOR with a nonzero constant changes each byte, for example 0x00 to 0x5A, so the two codes
    // differ in all 16 places.
    for (BYTE& x : other)
        x = static_cast<BYTE>(x ^ 0x5A);
    // The checks from here to the restoring call are EXPECTs, not ASSERTs: a failed one must not
    // return early and leave the changed code in the settings for later tests.
    ASSERT_TRUE(CSettings::SetForTest(SETTING_MAKER_ACCESS_CODE, other.data(), 16));
    Bytes c = mine;
    p = kUntouched;
    EXPECT_EQ(SKFI_Func(&p, c.data(), 16), SAR_HASHNOTEQUALERR);
    EXPECT_EQ(p, kUntouched);
    EXPECT_EQ(SKFI_Func(&p, other.data(), 16), SAR_OK);
    ASSERT_TRUE(CSettings::SetForTest(SETTING_MAKER_ACCESS_CODE, mine.data(), 16));
}

// Runs one accepted and two refused calls with the logger at debug level, then searches the
// written log for both 16-byte values as spaced hex, as packed hex and as raw characters.
TEST_F(SkfMakerTest, CodeNeverLogged)
{
    testsupport::TempDir dir;
    CLogManager::DeleteInstance();
    CLogManager::GetInstance()->Init(dir.Path().c_str(), "MKR", 0, 2, TS_LOG_DBG, false);
    Bytes code = Code();
    PSKFI_FUNCLIST p = nullptr;
    EXPECT_EQ(SKFI_Func(&p, code.data(), 16), SAR_OK);
    Bytes wrong = code;
    wrong[3] ^= 1;
    EXPECT_EQ(SKFI_Func(&p, wrong.data(), 16), SAR_HASHNOTEQUALERR);
    EXPECT_EQ(SKFI_Func(&p, code.data(), 15), SAR_HASHNOTEQUALERR);
    CLogManager::DeleteInstance();
    std::string strLog = testsupport::ReadFolderText(dir.Path());
    // Without this check the searches below would also pass on an empty log.
    ASSERT_NE(std::string::npos, strLog.find("SKFI_Func")) << "the entry and exit lines are there";
    // The log is folded to upper case so that hex digits logged in lower case are found too.
    // strHex itself is not folded, so the search relies on ToHex giving upper-case digits.
    for (char& ch : strLog)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const Bytes& b : {code, wrong}) {
        std::string strHex = testsupport::ToHex(b), strPacked;
        for (char ch : strHex)
            if (ch != ' ')
                strPacked.push_back(ch);
        EXPECT_EQ(std::string::npos, strLog.find(strHex));
        EXPECT_EQ(std::string::npos, strLog.find(strPacked));
        // The raw bytes go through the same folding as the log. A code byte 0x61 became 0x41 in
        // the log text and would otherwise not match.
        std::string strPlain(b.begin(), b.end());
        for (char& ch : strPlain)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(std::string::npos, strLog.find(strPlain));
    }
}

// A blank token formatted through the table, then the client's whole sequence on it.
TEST_F(SkfMakerTest, FormatBlankTokenThenClientSequence)
{
    testsupport::LoadOsslProviders();
    // Set before AddToken, so that the token it adds is blank.
    m_bBlank = true;
    vtoken::CVirtualToken& t = AddToken();
    DEVHANDLE h = Dev();
    ASSERT_NE(h, nullptr);
    PSKFI_FUNCLIST pTable = Table();
    ASSERT_NE(pTable, nullptr);
    FormatInfo none;
    std::memset(&none, 0, sizeof(none));
    // The zeroed structure also has a zero divisor, yet the answer is about the handle. Together
    // with the next check and the zero divisor below, this fixes the order: null structure, then
    // handle, then divisor.
    EXPECT_EQ(pTable->SKFI_FormatKey(reinterpret_cast<DEVHANDLE>(0x999), &none), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(pTable->SKFI_FormatKey(reinterpret_cast<DEVHANDLE>(0x999), nullptr), SAR_INVALIDPARAMERR)
        << "the arguments before the handle";
    // A bad handle gives a different code here than in SKFI_FormatKey.
    EXPECT_EQ(pTable->SKFI_CardReset(reinterpret_cast<DEVHANDLE>(0x999)), 0xE2000100u);
    vtoken::SVtFormatParams params = Params();
    params.m_nAppDivisor = 2;
    FormatInfo info;
    ASSERT_EQ(vtoken::VtFormatInfoOf(params, &info), TSR_OK);
    // ulAppSize goes in as the divisor and comes back as the application size. The refused call
    // works on a copy so that info keeps its divisor of 2 for the real format.
    FormatInfo bad = info;
    bad.ulAppSize = 0;  // the divisor
    EXPECT_EQ(pTable->SKFI_FormatKey(h, &bad), SAR_INVALIDPARAMERR);
    // Cleared after the refused calls, so the erase count below belongs to this format alone.
    t.ClearApduLog();
    ASSERT_EQ(pTable->SKFI_FormatKey(h, &info), SAR_OK);
    EXPECT_GT(info.ulAppSize, 0u) << "the application size written back";
    EXPECT_GT(t.CountCommands(0x0E), 0u) << "erased";
    DEVINFO di;
    // Uses the same handle as the format, without connecting again.
    ASSERT_EQ(SKF_GetDevInfo(h, &di), SAR_OK) << "the device object is initialised afterwards";
    EXPECT_EQ(pTable->SKFI_CardReset(h), SAR_OK);

    // The client: application, PIN, container, SM2 key, signature, certificate, files,
    // a session key.
    HAPPLICATION hApp = App(h, "client");
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, S(kUserPin), &retry), SAR_OK);
    HCONTAINER hCon = Con(hApp, "sign");
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(hCon, 0x00020100, &pub), SAR_OK);
    HANDLE hHash = nullptr;
    const char* id = testsupport::kSm2DefaultId;
    // With a public key and an ID, SM3 first takes in the SM2 value derived from both, then the
    // message. The key pair must therefore exist before the digest starts, and the ID length is 16
    // bytes.
    ASSERT_EQ(SKF_DigestInit(h, SGD_SM3, &pub, reinterpret_cast<unsigned char*>(const_cast<char*>(id)), 16, &hHash),
              SAR_OK);
    Track(hHash);
    const Bytes m = testsupport::RandomBytes(64);
    BYTE e[32];
    ULONG n = 32;
    ASSERT_EQ(SKF_Digest(hHash, const_cast<BYTE*>(m.data()), 64, e, &n), SAR_OK);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SKF_ECCSignData(hCon, e, 32, &sig), SAR_OK);
    // The blob's coordinate fields are 64 bytes wide and a 256-bit value sits at their right end,
    // so bytes 32 to 63 hold it. The r and s fields are cut the same way.
    const Bytes x(pub.XCoordinate + 32, pub.XCoordinate + 64), y(pub.YCoordinate + 32, pub.YCoordinate + 64);
    testsupport::PkeyPtr k = testsupport::Sm2Key(x, y);
    Bytes rs(sig.r + 32, sig.r + 64);
    rs.insert(rs.end(), sig.s + 32, sig.s + 64);
    // The oracle gets the message m and does its own hashing, while SKF_ECCVerify below gets the
    // finished digest e. Passing both shows that the token side's digest is the standard one.
    EXPECT_TRUE(testsupport::Sm2VerifyMessage(k.get(), m, rs));
    EXPECT_EQ(SKF_ECCVerify(h, &pub, e, 32, &sig), SAR_OK);
    // Filler bytes, not a parseable certificate: the import must take them and give them back
    // unchanged. The 400-byte buffer is larger than needed, so n has to come back as 300.
    Bytes cert(300, 0x30);
    ASSERT_EQ(SKF_ImportCertificate(hCon, TRUE, cert.data(), 300), SAR_OK);
    Bytes back(400);
    n = 400;
    ASSERT_EQ(SKF_ExportCertificate(hCon, TRUE, back.data(), &n), SAR_OK);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), cert);
    // Anyone may read, but writing needs the user's right, which the SKF_VerifyPIN call above
    // gained on this application handle.
    ASSERT_EQ(SKF_CreateFile(hApp, S("data"), 32, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
    const Bytes fd = testsupport::RandomBytes(32);
    ASSERT_EQ(SKF_WriteFile(hApp, S("data"), 0, const_cast<BYTE*>(fd.data()), 32), SAR_OK);
    Bytes rd(32);
    n = 32;
    ASSERT_EQ(SKF_ReadFile(hApp, S("data"), 0, 32, rd.data(), &n), SAR_OK);
    EXPECT_EQ(rd, fd);
    HANDLE hKey = nullptr;
    ASSERT_EQ(SKF_GenerateKey(hCon, SGD_SMS4_ECB, &hKey), SAR_OK);
    Track(hKey);
    BLOCKCIPHERPARAM p;
    // All zero means no padding, so 32 bytes encrypt to exactly 32.
    std::memset(&p, 0, sizeof(p));
    ASSERT_EQ(SKF_EncryptInit(hKey, p), SAR_OK);
    Bytes c(32);
    n = 32;
    ASSERT_EQ(SKF_Encrypt(hKey, const_cast<BYTE*>(fd.data()), 32, c.data(), &n), SAR_OK);
    ASSERT_EQ(SKF_DecryptInit(hKey, p), SAR_OK);
    n = 32;
    ASSERT_EQ(SKF_Decrypt(hKey, c.data(), 32, rd.data(), &n), SAR_OK);
    EXPECT_EQ(rd, fd);
}

// Every export that writes a caller's buffer writes no byte past the length it reports.
TEST_F(SkfMakerTest, BufferGuards)
{
    AddRoomyToken();
    DEVHANDLE h = Dev();
    HAPPLICATION hApp = App(h, "guards");
    ASSERT_EQ(Verify(hApp), SAR_OK);
    HCONTAINER hCon = Con(hApp, "c");
    const BYTE kGuard = 0xC7;
    // Fills the n usable bytes and 16 more with the guard value; Tail returns what follows the
    // first n. Guarded(132) is 148 bytes long, and its last 16 must still be 0xC7 after the call.
    auto Guarded = [&](size_t n) { return Bytes(n + 16, kGuard); };
    auto Tail = [&](const Bytes& b, size_t n) { return Bytes(b.begin() + static_cast<long>(n), b.end()); };
    const Bytes kTail(16, kGuard);

    Bytes pubBuf = Guarded(sizeof(ECCPUBLICKEYBLOB));
    ASSERT_EQ(SKF_GenECCKeyPair(hCon, 0x00020100, reinterpret_cast<ECCPUBLICKEYBLOB*>(pubBuf.data())), SAR_OK);
    EXPECT_EQ(Tail(pubBuf, sizeof(ECCPUBLICKEYBLOB)), kTail) << "GenECCKeyPair";
    ECCPUBLICKEYBLOB pub;
    std::memcpy(&pub, pubBuf.data(), sizeof(pub));
    Bytes blob = Guarded(132);
    ULONG n = 132;
    ASSERT_EQ(SKF_ExportPublicKey(hCon, TRUE, blob.data(), &n), SAR_OK);
    EXPECT_EQ(Tail(blob, 132), kTail) << "ExportPublicKey";
    Bytes sig = Guarded(sizeof(ECCSIGNATUREBLOB));
    BYTE e[32] = {1};
    ASSERT_EQ(SKF_ECCSignData(hCon, e, 32, reinterpret_cast<PECCSIGNATUREBLOB>(sig.data())), SAR_OK);
    EXPECT_EQ(Tail(sig, sizeof(ECCSIGNATUREBLOB)), kTail) << "ECCSignData";
    Bytes rnd = Guarded(300);
    ASSERT_EQ(SKF_GenRandom(h, rnd.data(), 300), SAR_OK);
    EXPECT_EQ(Tail(rnd, 300), kTail) << "GenRandom";
    // The blob type already holds the first ciphertext byte, so 16 bytes of plaintext need only 15
    // more.
    Bytes cb = Guarded(sizeof(ECCCIPHERBLOB) + 15);
    BYTE plain[16] = {2};
    ASSERT_EQ(SKF_ExtECCEncrypt(h, &pub, plain, 16, reinterpret_cast<PECCCIPHERBLOB>(cb.data())), SAR_OK);
    EXPECT_EQ(Tail(cb, sizeof(ECCCIPHERBLOB) + 15), kTail) << "ExtECCEncrypt";

    HANDLE hKey = nullptr;
    BYTE key[16] = {3};
    ASSERT_EQ(SKF_SetSymmKey(h, key, SGD_SMS4_CBC, &hKey), SAR_OK);
    Track(hKey);
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof(p));
    p.IVLen = 16;
    // Padding on: 20 bytes gain 12 bytes of padding and encrypt to 32, and decryption gives 20
    // again.
    p.PaddingType = 1;
    BYTE m[20] = {4};
    Bytes out = Guarded(32);
    ASSERT_EQ(SKF_EncryptInit(hKey, p), SAR_OK);
    n = 32;
    ASSERT_EQ(SKF_Encrypt(hKey, m, 20, out.data(), &n), SAR_OK);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(Tail(out, 32), kTail) << "Encrypt";
    Bytes dec = Guarded(20);
    ASSERT_EQ(SKF_DecryptInit(hKey, p), SAR_OK);
    n = 32;
    Bytes dec32(32);
    ASSERT_EQ(SKF_Decrypt(hKey, out.data(), 32, dec32.data(), &n), SAR_OK);
    EXPECT_EQ(n, 20u);
    // Streaming decryption of a whole block into a buffer of exactly one block.
    ASSERT_EQ(SKF_DecryptInit(hKey, p), SAR_OK);
    // The last block may be padding, so of the 32 bytes given only the first 16 come out here; the
    // rest waits for SKF_DecryptFinal.
    Bytes part = Guarded(16);
    n = 16;
    ASSERT_EQ(SKF_DecryptUpdate(hKey, out.data(), 32, part.data(), &n), SAR_OK);
    EXPECT_EQ(Tail(part, 16), kTail) << "DecryptUpdate";
    // The held block has 4 data bytes and 12 of padding. The buffer has room for just the 4, so
    // the padding must be removed before anything is copied out.
    Bytes fin = Guarded(4);
    n = 4;
    ASSERT_EQ(SKF_DecryptFinal(hKey, fin.data(), &n), SAR_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(Tail(fin, 4), kTail) << "DecryptFinal";

    HANDLE hHash = nullptr;
    ASSERT_EQ(SKF_DigestInit(h, SGD_SHA1, nullptr, nullptr, 0, &hHash), SAR_OK);
    Track(hHash);
    Bytes dg = Guarded(20);
    n = 20;
    ASSERT_EQ(SKF_Digest(hHash, m, 20, dg.data(), &n), SAR_OK);
    EXPECT_EQ(Tail(dg, 20), kTail) << "Digest";
    HANDLE hMac = nullptr;
    // Only 16 of m's 20 bytes are passed below, since the one-shot MAC takes whole blocks.
    ASSERT_EQ(SKF_MacInit(hKey, &p, &hMac), SAR_OK);
    Track(hMac);
    Bytes mac = Guarded(16);
    n = 16;
    ASSERT_EQ(SKF_Mac(hMac, m, 16, mac.data(), &n), SAR_OK);
    EXPECT_EQ(Tail(mac, 16), kTail) << "Mac";

    // hCon already holds an SM2 pair, so the RSA pair gets its own container.
    HCONTAINER hRsa = Con(hApp, "r");
    Bytes rpub = Guarded(sizeof(RSAPUBLICKEYBLOB));
    ASSERT_EQ(SKF_GenRSAKeyPair(hRsa, 1024, reinterpret_cast<RSAPUBLICKEYBLOB*>(rpub.data())), SAR_OK);
    EXPECT_EQ(Tail(rpub, sizeof(RSAPUBLICKEYBLOB)), kTail) << "GenRSAKeyPair";
    Bytes rsig = Guarded(128);
    n = 128;
    ASSERT_EQ(SKF_RSASignData(hRsa, m, 20, rsig.data(), &n), SAR_OK);
    EXPECT_EQ(Tail(rsig, 128), kTail) << "RSASignData";
    RSAPUBLICKEYBLOB rp;
    std::memcpy(&rp, rpub.data(), sizeof(rp));
    Bytes wrapped = Guarded(128);
    n = 128;
    HANDLE hSk = nullptr;
    ASSERT_EQ(SKF_RSAExportSessionKey(hRsa, SGD_SMS4_ECB, &rp, wrapped.data(), &n, &hSk), SAR_OK);
    Track(hSk);
    EXPECT_EQ(Tail(wrapped, 128), kTail) << "RSAExportSessionKey";
    Bytes raw = Guarded(128);
    n = 128;
    // The raw operation needs a number below the modulus. The leading zero byte ensures that for a
    // 1024-bit modulus, whose top bit is set.
    Bytes in(128, 0);
    in[1] = 5;
    ASSERT_EQ(SKF_ExtRSAPubKeyOperation(h, &rp, in.data(), 128, raw.data(), &n), SAR_OK);
    EXPECT_EQ(Tail(raw, 128), kTail) << "ExtRSAPubKeyOperation";
}

}  // namespace
