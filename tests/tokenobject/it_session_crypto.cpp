// The session's cryptographic operations on the virtual token: the mechanism catalogue,
// the operation contexts step by step, and RSA signatures, RSA encryption and digests
// checked with OpenSSL.
#include <functional>

#include "SessionCryptFixture.h"

namespace tokobj {
namespace {

using SessionCrypt = SessionCryptTest;

// Compares the table byte for byte with the expected rows, then checks what lies outside it:
// mechanisms that an init accepts or refuses by its second argument.
TEST(SessionMechanisms, TableIsTheCatalogue)
{
    const u32 G = 0x8001, C = 0x60301, P = 0x10001, R = 0x67B01, S = 0x2801, D = 0x401;
    // The comparison is on raw memory, so the order of the rows counts as well as their content. A
    // mechanism added to the table needs its row at the same position here and a new row count.
    const u32 kRows[44][4] = {
        {0x80000006, 0, 0, G}, {0x80000008, 0, 0, C}, {0x80000007, 0, 0, C}, {0x80000009, 0, 0, C},
        {0x8000000A, 0, 0, C}, {0x80000011, 0, 0, G}, {0x80000013, 0, 0, C}, {0x80000012, 0, 0, C},
        {0x80000014, 0, 0, C}, {0x80000015, 0, 0, C}, {0x80000016, 0, 0, C}, {0x80000001, 0, 0, G},
        {0x80000005, 0, 0, C}, {0x80000002, 0, 0, C}, {0x80000003, 0, 0, C}, {0x80000004, 0, 0, C},
        {0x0, 1024, 2048, P},  {0x120, 0, 0, G},      {0x130, 0, 0, G},      {0x131, 0, 0, G},
        {0x1, 1024, 2048, R},  {0x3, 1024, 2048, R},  {0x5, 512, 2048, S},   {0x6, 512, 2048, S},
        {0x40, 512, 2048, S},  {0x121, 0, 0, C},      {0x122, 0, 0, C},      {0x125, 0, 0, C},
        {0x132, 0, 0, C},      {0x133, 0, 0, C},      {0x136, 0, 0, C},      {0x220, 0, 0, D},
        {0x221, 0, 0, S},      {0x222, 0, 0, S},      {0x250, 0, 0, D},      {0x251, 0, 0, S},
        {0x252, 0, 0, S},      {0x200, 0, 0, D},      {0x210, 0, 0, D},      {0x211, 0, 0, S},
        {0x212, 0, 0, S},      {0x80000301, 0, 0, D}, {0x80000302, 0, 0, S}, {0x80000303, 0, 0, S},
    };
    // Stops the test before memcmp if the sizes differ, since the comparison would otherwise read
    // past the shorter array. 44 rows of four u32 are 704 bytes.
    ASSERT_EQ(sizeof(g_aSessionMechanisms), sizeof(kRows));
    EXPECT_EQ(std::memcmp(g_aSessionMechanisms, kRows, sizeof(kRows)), 0);
    // The SSL3 MACs stay out of the table but the sign and verify inits admit them.
    EXPECT_EQ(FindSessionMechanism(CKM_SSL3_MD5_MAC), nullptr);
    // True asks on behalf of the sign and verify inits, false for the others. The two SSL3 MACs
    // pass with true alone, though the lookup above does not find them.
    EXPECT_TRUE(IsInitMechanism(CKM_SSL3_MD5_MAC, true));
    EXPECT_TRUE(IsInitMechanism(CKM_SSL3_SHA1_MAC, true));
    EXPECT_FALSE(IsInitMechanism(CKM_SSL3_MD5_MAC, false));
    EXPECT_FALSE(IsInitMechanism(CKM_SSL3_SHA1_MAC, false));
    // The sequence tests below use 0x1081 as their absent mechanism, so it has to stay refused.
    EXPECT_FALSE(IsInitMechanism(0x1081, true));
    EXPECT_TRUE(IsInitMechanism(CKM_SHA_1, false));
}

TEST(SessionMechanisms, ModeAndPadding)
{
    struct {
        u32 m, mode, pad, flag;
    } kCases[] = {{CKM_DES_ECB, 2, 0, 0},     {CKM_DES3_CBC, 1, 0, 0}, {CKM_DES3_CBC_PAD, 1, 1, 1},
                  {CKM_SM4_ECB_PAD, 2, 1, 1}, {CKM_SM4_OFB, 3, 0, 0},  {CKM_SSF33_CBC_PAD, 1, 1, 1},
                  {CKM_RSA_PKCS, 0, 0, 1},    {CKM_RSA_X_509, 0, 0, 0}};
    for (const auto& c : kCases) {
        // 9 appears in no row, so an output that the call leaves unwritten shows up as a mismatch.
        u32 mode = 9, pad = 9, flag = 9;
        ASSERT_EQ(GetModeAndPadding(c.m, &mode, &pad, &flag), CKR_OK) << std::hex << c.m;
        // For the two RSA mechanisms just the flag is checked; the zeros for mode and pad in their
        // rows say nothing about what the call returns.
        if (c.m != CKM_RSA_PKCS && c.m != CKM_RSA_X_509) {
            EXPECT_EQ(mode, c.mode) << std::hex << c.m;
            EXPECT_EQ(pad, c.pad) << std::hex << c.m;
        }
        EXPECT_EQ(flag, c.flag) << std::hex << c.m;
    }
    u32 a, b, c;
    EXPECT_EQ(GetModeAndPadding(CKM_SHA_1, &a, &b, &c), CKR_MECHANISM_INVALID);
    u32 n = 0;
    // The prefix is the DER header that precedes the digest in a PKCS #1 signature, and 0x30 is
    // the tag of its outer SEQUENCE. The lengths differ with the size of the algorithm identifier:
    // 8 bytes for MD5 give 18, 5 for SHA-1 give 15 and 9 for SHA-256 give 19.
    EXPECT_EQ(DigestInfoPrefix(SESSION_HASH_MD5, &n)[0], 0x30);
    EXPECT_EQ(n, 18u);
    DigestInfoPrefix(SESSION_HASH_SHA1, &n);
    EXPECT_EQ(n, 15u);
    DigestInfoPrefix(SESSION_HASH_SHA256, &n);
    EXPECT_EQ(n, 19u);
}

// ---- context sequences -----------------------------------------------------------------------

struct SStep {
    const char* pszName;
    // The call is wrapped so that it runs when its turn comes, not while the list is built. The
    // lambdas capture by reference, so the buffers and lengths must outlive RunSteps().
    std::function<CK_RV()> f;
    CK_RV rvExpected;
    // Whether the operation is still open after the step. This separates errors that end an
    // operation from those the caller may recover from by calling again.
    bool bActiveAfter;
};

// The steps share one session, so each depends on the state the one before it left. A failed check
// does not stop the run; the first failure reported is the one to look at, as later ones may
// follow from it.
void RunSteps(const std::vector<SStep>& steps, const std::function<bool()>& active)
{
    for (const SStep& s : steps) {
        // The step must run before active() is asked, because the second check is about the state
        // it leaves.
        EXPECT_EQ(s.f(), s.rvExpected) << s.pszName;
        EXPECT_EQ(active(), s.bActiveAfter) << s.pszName;
    }
}

TEST_F(SessionCrypt, DigestSequences)
{
    CSession* p = S();
    const CK_MECHANISM sha1 = Mech(CKM_SHA_1), md2 = Mech(CKM_MD2), bad = Mech(0x1234);
    const Bytes abc{'a', 'b', 'c'};
    u8 out[64];
    u32 n = 0;
    // The key pair is there for a single step, the DigestKey call on an object that is not a
    // secret key.
    COsslRsa k(1024);
    SRsaPair pair = RsaPair(k, 128, "digest");
    // A length query and a short buffer keep the digest open, while an empty update or a final
    // without a buffer ends it, so a new init follows. MD2 has a code of its own, different from
    // that of the unknown 0x1234. Writing &(n = 64) sets the capacity afresh for each call, since
    // the calls write the length back through it.
    std::vector<SStep> steps = {
        {"Digest before init", [&] { return p->Digest(abc.data(), 3, out, &(n = 64)); }, 0x91, false},
        {"DigestFinal before init", [&] { return p->DigestFinal(out, &(n = 64)); }, 0x91, false},
        {"init MD2", [&] { return p->DigestInit(&md2); }, 0xE2000022, false},
        {"init 0x1234", [&] { return p->DigestInit(&bad); }, 0x71, false},
        {"init null", [&] { return p->DigestInit(nullptr); }, 7, false},
        {"init SHA-1", [&] { return p->DigestInit(&sha1); }, 0, true},
        {"second init", [&] { return p->DigestInit(&sha1); }, 0xE2000021, true},
        {"length query", [&] { return p->Digest(abc.data(), 3, nullptr, &(n = 0)); }, 0, true},
        {"short buffer", [&] { return p->Digest(abc.data(), 3, out, &(n = 10)); }, 0x150, true},
        {"digest", [&] { return p->Digest(abc.data(), 3, out, &(n = 64)); }, 0, false},
        {"init again", [&] { return p->DigestInit(&sha1); }, 0, true},
        {"DigestKey of a public key", [&] { return p->DigestKey(pair.pPub); }, 0x67, true},
        {"update", [&] { return p->DigestUpdate(abc.data(), 3); }, 0, true},
        {"single part after update", [&] { return p->Digest(abc.data(), 3, out, &(n = 64)); }, 0x90, true},
        {"final without buffer", [&] { return p->DigestFinal(nullptr, &(n = 64)); }, 0xE2000005, false},
        {"init", [&] { return p->DigestInit(&sha1); }, 0, true},
        {"update of nothing", [&] { return p->DigestUpdate(abc.data(), 0); }, 0xE2000005, false},
        {"init", [&] { return p->DigestInit(&sha1); }, 0, true},
        {"update", [&] { return p->DigestUpdate(abc.data(), 3); }, 0, true},
        {"final", [&] { return p->DigestFinal(out, &(n = 64)); }, 0, false},
    };
    // S() gives the concrete session, whose context shows the state directly; the result codes
    // alone would not tell whether a failed call ended the operation.
    RunSteps(steps, [&] { return p->DigestContext().bActive != 0; });
    // out and n come from the last step, where DigestFinal has cut n from 64 to the 20 bytes of
    // SHA-1.
    EXPECT_EQ(Bytes(out, out + n), OsslDigest("SHA1", abc));
}

TEST_F(SessionCrypt, SignAndVerifySequences)
{
    CSession* p = S();
    COsslRsa k(1024);
    SRsaPair pair = RsaPair(k, 128, "seq");
    const CK_MECHANISM sha1 = Mech(CKM_SHA1_RSA_PKCS), raw = Mech(CKM_RSA_PKCS), bad = Mech(0x1081);
    const CK_MECHANISM desEcb = Mech(CKM_DES_ECB);
    const Bytes msg(40, 0x42);
    // 128 bytes are the modulus of a 1024-bit key and so the size of its signature. The short
    // buffer step offers 100 of them.
    Bytes sig(128);
    u32 n = 0;
    // Three kinds of state are told apart. After an update the single-part Sign is refused but the
    // operation stays open, so the final still succeeds. Raw RSA has no hash to feed, so its
    // update fails and ends it. An operation opened with SignRecoverInit is invisible to Sign,
    // which answers 0x91 as if no init had happened, yet stays open for SignRecover; the SHA-1
    // mechanism passes that init and is refused there.
    std::vector<SStep> sign = {
        {"Sign before init", [&] { return p->Sign(msg.data(), 40, sig.data(), &(n = 128)); }, 0x91, false},
        {"init absent mechanism", [&] { return p->SignInit(&bad, pair.pPri); }, 0x71, false},
        {"init with the public key", [&] { return p->SignInit(&sha1, pair.pPub); }, 0x68, false},
        {"init cipher mechanism", [&] { return p->SignInit(&desEcb, pair.pPri); }, 0x63, false},
        {"init", [&] { return p->SignInit(&sha1, pair.pPri); }, 0, true},
        {"second init", [&] { return p->SignInit(&sha1, pair.pPri); }, 0xE2000021, true},
        {"length query", [&] { return p->Sign(msg.data(), 40, nullptr, &(n = 0)); }, 0, true},
        {"short buffer", [&] { return p->Sign(msg.data(), 40, sig.data(), &(n = 100)); }, 0x150, true},
        {"no data", [&] { return p->Sign(msg.data(), 0, sig.data(), &(n = 128)); }, 0xE2000005, false},
        {"init", [&] { return p->SignInit(&sha1, pair.pPri); }, 0, true},
        {"update", [&] { return p->SignUpdate(msg.data(), 40); }, 0, true},
        {"single part after update", [&] { return p->Sign(msg.data(), 40, sig.data(), &(n = 128)); }, 0xE2000021, true},
        {"final", [&] { return p->SignFinal(sig.data(), &(n = 128)); }, 0, false},
        {"raw init", [&] { return p->SignInit(&raw, pair.pPri); }, 0, true},
        {"raw update", [&] { return p->SignUpdate(msg.data(), 40); }, 0x70, false},
        {"recover init SHA-1", [&] { return p->SignRecoverInit(&sha1, pair.pPri); }, 0, true},
        {"Sign in recover mode", [&] { return p->Sign(msg.data(), 40, sig.data(), &(n = 128)); }, 0x91, true},
        {"SignRecover SHA-1", [&] { return p->SignRecover(msg.data(), 40, sig.data(), &(n = 128)); }, 0x70, false},
    };
    RunSteps(sign, [&] { return p->SignContext().bActive != 0; });

    // The signature comes from OpenSSL, so the verify steps do not depend on the session's own
    // signing being right.
    const Bytes good = OsslSign(k.m_pKey, "SHA1", msg);
    Bytes wrong = good;
    // One flipped bit keeps the length correct, so it is the content of the signature that is
    // refused.
    wrong[5] ^= 1;
    u32 nSig = 0;
    // A verification ends the operation whether the signature was good or wrong, so the steps
    // start again with an init. The refused single-part call in the middle leaves the first 20
    // bytes hashed. A missing signature answers 0xE2000005 from Verify but 0xE200030C, the code of
    // a wrong signature, from VerifyFinal and VerifyRecover.
    std::vector<SStep> verify = {
        {"Verify before init", [&] { return p->Verify(msg.data(), 40, good.data(), &(nSig = 128)); }, 0x91, false},
        {"init with the private key", [&] { return p->VerifyInit(&sha1, pair.pPri); }, 0x68, false},
        {"init", [&] { return p->VerifyInit(&sha1, pair.pPub); }, 0, true},
        {"no signature", [&] { return p->Verify(msg.data(), 40, nullptr, &(nSig = 128)); }, 0xE2000005, false},
        {"init", [&] { return p->VerifyInit(&sha1, pair.pPub); }, 0, true},
        {"wrong signature", [&] { return p->Verify(msg.data(), 40, wrong.data(), &(nSig = 128)); }, 0xE200030C, false},
        {"init", [&] { return p->VerifyInit(&sha1, pair.pPub); }, 0, true},
        {"good signature", [&] { return p->Verify(msg.data(), 40, good.data(), &(nSig = 128)); }, 0, false},
        {"init", [&] { return p->VerifyInit(&sha1, pair.pPub); }, 0, true},
        {"update", [&] { return p->VerifyUpdate(msg.data(), 20); }, 0, true},
        {"single part after update", [&] { return p->Verify(msg.data(), 40, good.data(), &(nSig = 128)); }, 0xE2000021,
         true},
        {"update", [&] { return p->VerifyUpdate(msg.data() + 20, 20); }, 0, true},
        {"final without signature", [&] { return p->VerifyFinal(nullptr, 128); }, 0xE200030C, false},
        {"init", [&] { return p->VerifyInit(&sha1, pair.pPub); }, 0, true},
        {"update", [&] { return p->VerifyUpdate(msg.data(), 40); }, 0, true},
        {"final", [&] { return p->VerifyFinal(good.data(), 128); }, 0, false},
        {"recover init", [&] { return p->VerifyRecoverInit(&raw, pair.pPub); }, 0, true},
        {"update in recover mode", [&] { return p->VerifyUpdate(msg.data(), 40); }, 0x91, true},
        {"recover without signature", [&] { return p->VerifyRecover(nullptr, 128, sig.data(), &(n = 128)); },
         0xE200030C, false},
    };
    RunSteps(verify, [&] { return p->VerifyContext().bActive != 0; });
}

TEST_F(SessionCrypt, EncryptAndDecryptSequences)
{
    CSession* p = S();
    COsslRsa k(1024);
    SRsaPair pair = RsaPair(k, 128, "enc");
    const CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS), sha1 = Mech(CKM_SHA_1), bad = Mech(0x1081);
    const u8 iv[16] = {};
    // RSA with PKCS padding takes no parameter, so 16 bytes of one must make the init fail even
    // though mechanism and key fit.
    const CK_MECHANISM withParam = Mech(CKM_RSA_PKCS, iv, 16);
    const Bytes msg(20, 0x17);
    Bytes out(128);
    u32 nIn = 20, n = 0;
    // Codes differ between neighbours, so they cannot be swapped: Encrypt before init answers
    // 0xE2000307 but EncryptUpdate 0x91, and a second init gives 0x90 here where signing and
    // digests give 0xE2000021. A refused second init leaves the first operation open. A final with
    // no update before it fails with 0x20 and closes the operation.
    std::vector<SStep> enc = {
        {"Encrypt before init", [&] { return p->Encrypt(msg.data(), &(nIn = 20), out.data(), &(n = 128)); }, 0xE2000307,
         false},
        {"EncryptUpdate before init", [&] { return p->EncryptUpdate(msg.data(), &(nIn = 20), out.data(), &(n = 128)); },
         0x91, false},
        {"absent mechanism", [&] { return p->EncryptInit(&bad, pair.pPub); }, 0x71, false},
        {"null mechanism", [&] { return p->EncryptInit(nullptr, pair.pPub); }, 7, false},
        {"null key", [&] { return p->EncryptInit(&pkcs, nullptr); }, 7, false},
        {"private key cannot encrypt", [&] { return p->EncryptInit(&pkcs, pair.pPri); }, 0x68, false},
        {"digest mechanism", [&] { return p->EncryptInit(&sha1, pair.pPub); }, 0x70, false},
        {"parameter where none belongs", [&] { return p->EncryptInit(&withParam, pair.pPub); }, 0x71, false},
        {"init", [&] { return p->EncryptInit(&pkcs, pair.pPub); }, 0, true},
        {"second init", [&] { return p->EncryptInit(&pkcs, pair.pPub); }, 0x90, true},
        {"length query", [&] { return p->Encrypt(msg.data(), &(nIn = 20), nullptr, &(n = 0)); }, 0, true},
        {"encrypt", [&] { return p->Encrypt(msg.data(), &(nIn = 20), out.data(), &(n = 128)); }, 0, false},
        {"init", [&] { return p->EncryptInit(&pkcs, pair.pPub); }, 0, true},
        {"no data", [&] { return p->Encrypt(msg.data(), &(nIn = 0), out.data(), &(n = 128)); }, 0xE2000005, false},
        {"init", [&] { return p->EncryptInit(&pkcs, pair.pPub); }, 0, true},
        {"final without update", [&] { return p->EncryptFinal(out.data(), &(n = 128)); }, 0x20, false},
    };
    RunSteps(enc, [&] { return p->EncryptContext().bActive != 0; });

    // Run's two flags choose the private key and the enciphering direction: false, true enciphers
    // with the public key, and true, false deciphers with the private one.
    const Bytes cipher = k.Run(false, true, msg, RSA_PKCS1_PADDING);
    u32 nC = 128;
    // A null buffer is a length query and keeps the operation open, but a null length pointer is
    // an argument error and ends it.
    std::vector<SStep> dec = {
        {"Decrypt before init", [&] { return p->Decrypt(cipher.data(), &(nC = 128), out.data(), &(n = 128)); }, 0x91,
         false},
        {"public key cannot decrypt", [&] { return p->DecryptInit(&pkcs, pair.pPub); }, 0x68, false},
        {"init", [&] { return p->DecryptInit(&pkcs, pair.pPri); }, 0, true},
        {"second init", [&] { return p->DecryptInit(&pkcs, pair.pPri); }, 0x90, true},
        {"null out length", [&] { return p->Decrypt(cipher.data(), &(nC = 128), out.data(), nullptr); }, 7, false},
        {"init", [&] { return p->DecryptInit(&pkcs, pair.pPri); }, 0, true},
        {"length query", [&] { return p->Decrypt(cipher.data(), &(nC = 128), nullptr, &(n = 0)); }, 0, true},
        {"decrypt",
         [&] {
             // The buffer is cut from 128 bytes to the 20 recovered ones inside the step, so that
             // it can be compared with msg after the run. No later step may write to out; the one
             // that follows passes a null buffer.
             CK_RV rv = p->Decrypt(cipher.data(), &(nC = 128), out.data(), &(n = 128));
             out.resize(n);
             return rv;
         },
         0, false},
        {"final before init", [&] { return p->DecryptFinal(nullptr, &n); }, 0x91, false},
    };
    RunSteps(dec, [&] { return p->DecryptContext().bActive != 0; });
    EXPECT_EQ(out, msg);
}

// ---- RSA against OpenSSL ------------------------------------------------------------------

struct SSigCase {
    // For the mechanisms that hash, pszMd names the OpenSSL digest that matches nMech; the two
    // have to agree or the cross-checks compare different signatures.
    u32 nMech;
    const char* pszMd;  // null: the data is signed as it is
};

TEST_F(SessionCrypt, RsaSignaturesAgainstOpenSsl)
{
    const SSigCase kCases[] = {{CKM_RSA_PKCS, nullptr},
                               {CKM_RSA_X_509, nullptr},
                               {CKM_MD5_RSA_PKCS, "MD5"},
                               {CKM_SHA1_RSA_PKCS, "SHA1"},
                               {CKM_SHA256_RSA_PKCS, "SHA256"}};
    for (int nBits : {1024, 2048}) {
        // The length of the modulus in bytes, 128 or 256, which is also the length of a signature
        // or a ciphertext.
        const size_t nMod = static_cast<size_t>(nBits / 8);
        COsslRsa k(nBits);
        SRsaPair pair = RsaPair(k, nMod, "sig" + std::to_string(nBits));
        ASSERT_NE(pair.pPri, nullptr);
        for (const SSigCase& c : kCases) {
            SCOPED_TRACE(std::to_string(nBits) + " mechanism " + std::to_string(c.nMech));
            const CK_MECHANISM m = Mech(c.nMech);
            // Without a hash the data itself must fit the block: PKCS #1 padding takes at least 11
            // bytes, which leaves 117 of 128, so 36 fit. The hashing mechanisms have no such limit
            // and get 300 bytes, split as 100 and 200 below.
            const Bytes msg = RandomBytes(c.pszMd != nullptr ? 300 : 36);
            // Single part, with a length query first.
            ASSERT_EQ(m_pSession->SignInit(&m, pair.pPri), CKR_OK);
            // Starts at 0 with a null buffer, so the signature length can only have come from the
            // call. The query leaves the operation open for the real Sign after it.
            u32 n = 0;
            ASSERT_EQ(m_pSession->Sign(msg.data(), static_cast<u32>(msg.size()), nullptr, &n), CKR_OK);
            EXPECT_EQ(n, nMod);
            Bytes sig(n);
            ASSERT_EQ(m_pSession->Sign(msg.data(), static_cast<u32>(msg.size()), sig.data(), &n), CKR_OK);
            EXPECT_TRUE(OsslVerify(k.m_pKey, c.pszMd, msg, sig));
            // Multi-part where the mechanism hashes.
            if (c.pszMd != nullptr) {
                // The single-part Sign closed the operation, so the multi-part run needs an init
                // of its own.
                ASSERT_EQ(m_pSession->SignInit(&m, pair.pPri), CKR_OK);
                ASSERT_EQ(m_pSession->SignUpdate(msg.data(), 100), CKR_OK);
                ASSERT_EQ(m_pSession->SignUpdate(msg.data() + 100, 200), CKR_OK);
                Bytes sig2(nMod);
                n = static_cast<u32>(nMod);
                ASSERT_EQ(m_pSession->SignFinal(sig2.data(), &n), CKR_OK);
                EXPECT_EQ(sig2, sig) << "PKCS #1 version 1.5 signatures are deterministic";
            }
            // OpenSSL's signature verifies; a changed message does not.
            const Bytes theirs = OsslSign(k.m_pKey, c.pszMd, msg);
            ASSERT_EQ(m_pSession->VerifyInit(&m, pair.pPub), CKR_OK);
            u32 nSig = static_cast<u32>(theirs.size());
            EXPECT_EQ(m_pSession->Verify(msg.data(), static_cast<u32>(msg.size()), theirs.data(), &nSig), CKR_OK);
            Bytes other = msg;
            other[0] ^= 0x80;
            // The successful Verify ended its operation. Without a new init, the changed message
            // would be refused for lack of one and not for the mismatch.
            ASSERT_EQ(m_pSession->VerifyInit(&m, pair.pPub), CKR_OK);
            EXPECT_EQ(m_pSession->Verify(other.data(), static_cast<u32>(other.size()), theirs.data(), &nSig),
                      TSR_SIGNATURE_MISMATCH);
        }
        // SignRecover signs like Sign; VerifyRecover gives back what OpenSSL's public
        // operation gives: the data (PKCS) or the whole block (X.509).
        for (u32 mech : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
            SCOPED_TRACE("recover " + std::to_string(mech));
            const CK_MECHANISM m = Mech(mech);
            const Bytes msg = RandomBytes(48);
            ASSERT_EQ(m_pSession->SignRecoverInit(&m, pair.pPri), CKR_OK);
            u32 n = static_cast<u32>(nMod);
            Bytes sig(nMod);
            ASSERT_EQ(m_pSession->SignRecover(msg.data(), 48, sig.data(), &n), CKR_OK);
            ASSERT_EQ(m_pSession->VerifyRecoverInit(&m, pair.pPub), CKR_OK);
            u32 nData = 0;
            ASSERT_EQ(m_pSession->VerifyRecover(sig.data(), n, nullptr, &nData), CKR_OK);
            // With PKCS padding this is the 48 bytes of data; without padding it is the full 128
            // or 256 byte block.
            const Bytes expected = k.Run(false, false, sig, mech == CKM_RSA_PKCS ? RSA_PKCS1_PADDING : RSA_NO_PADDING);
            EXPECT_EQ(nData, expected.size());
            EXPECT_TRUE(S()->VerifyContext().bActive) << "a length query keeps the operation";
            Bytes data(nData);
            // One byte short, in a variable of its own, so that nData keeps the length from the
            // query. The refused call must leave the operation open, as the next line recovers
            // with no new init.
            u32 nShort = nData - 1;
            EXPECT_EQ(m_pSession->VerifyRecover(sig.data(), n, data.data(), &nShort), CKR_BUFFER_TOO_SMALL);
            ASSERT_EQ(m_pSession->VerifyRecover(sig.data(), n, data.data(), &nData), CKR_OK);
            EXPECT_EQ(data, expected);
            EXPECT_FALSE(S()->VerifyContext().bActive);
            // The X.509 result is the whole block and so longer than the 48-byte message, hence
            // the comparison for PKCS alone.
            if (mech == CKM_RSA_PKCS) {
                EXPECT_EQ(data, msg);
            }
        }
        // A signature that is not a type-1 block does not recover.
        const CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
        // nMod - 11 is the most data that PKCS #1 version 1.5 padding admits, 117 bytes for 1024
        // bits. The result has the length of a signature, so it cannot be refused for its size.
        const Bytes notType1 = k.Run(false, true, Bytes(nMod - 11, 7), RSA_PKCS1_PADDING);
        ASSERT_EQ(m_pSession->VerifyRecoverInit(&pkcs, pair.pPub), CKR_OK);
        // A full block of room, which rules out a short buffer as the reason for the refusal
        // below.
        Bytes data(nMod);
        u32 nData = static_cast<u32>(nMod);
        // notType1 is a type-2 ciphertext: its public operation gives no type-1 block.
        EXPECT_EQ(m_pSession->VerifyRecover(notType1.data(), static_cast<u32>(nMod), data.data(), &nData),
                  TSR_SIGNATURE_MISMATCH);
    }
}

TEST_F(SessionCrypt, RsaEncryptionBothWays)
{
    for (int nBits : {1024, 2048}) {
        const size_t nMod = static_cast<size_t>(nBits / 8);
        COsslRsa k(nBits);
        SRsaPair pair = RsaPair(k, nMod, "enc" + std::to_string(nBits));
        for (u32 mech : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
            SCOPED_TRACE(std::to_string(nBits) + " mechanism " + std::to_string(mech));
            const int nPad = mech == CKM_RSA_PKCS ? RSA_PKCS1_PADDING : RSA_NO_PADDING;
            // Padded input may be shorter than the block and 53 bytes fit either key; unpadded
            // input has to fill the block.
            Bytes msg = RandomBytes(mech == CKM_RSA_PKCS ? 53 : nMod);
            // Raw RSA works on a number smaller than the modulus. The modulus has its top bit set,
            // so a number of the same length with a zero first byte is below it for any random
            // rest.
            if (mech == CKM_RSA_X_509)
                msg[0] = 0;  // below the modulus
            const CK_MECHANISM m = Mech(mech);
            ASSERT_EQ(m_pSession->EncryptInit(&m, pair.pPub), CKR_OK);
            u32 nIn = static_cast<u32>(msg.size()), n = 0;
            ASSERT_EQ(m_pSession->Encrypt(msg.data(), &nIn, nullptr, &n), CKR_OK);
            EXPECT_EQ(n, nMod);
            Bytes enc(n);
            ASSERT_EQ(m_pSession->Encrypt(msg.data(), &nIn, enc.data(), &n), CKR_OK);
            // This padding contains random bytes, so two encryptions of one message differ. The
            // ciphertext is therefore checked by deciphering it with OpenSSL, not by comparing it
            // with another one.
            EXPECT_EQ(k.Run(true, false, enc, nPad), msg);

            const Bytes theirs = k.Run(false, true, msg, nPad);
            ASSERT_EQ(m_pSession->DecryptInit(&m, pair.pPri), CKR_OK);
            u32 nC = static_cast<u32>(theirs.size());
            Bytes dec(nMod);
            n = static_cast<u32>(nMod);
            ASSERT_EQ(m_pSession->Decrypt(theirs.data(), &nC, dec.data(), &n), CKR_OK);
            // The buffer has room for the whole modulus; with padding removed 53 bytes remain, and
            // without padding the length does not change.
            dec.resize(n);
            EXPECT_EQ(dec, msg);
        }
    }
}

// A caller's length near 2^32 must not wrap past the block-size test: the padding would
// be written past the key's block.
TEST_F(SessionCrypt, RsaLengthsThatWouldWrapAreRefused)
{
    COsslRsa k(1024);
    SRsaPair pair = RsaPair(k, 128, "wrap");
    const CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS);
    // Just 16 bytes really exist behind the huge lengths, so the refusal has to come before the
    // data is read.
    const Bytes tiny(16, 0x42);
    // Adding the 11 bytes of minimum padding in 32 bits gives 0 for 0xFFFFFFF5, the smallest
    // length that wraps, 6 for 0xFFFFFFFB and 10 for 0xFFFFFFFF. All three sums are below the
    // 128-byte block, so a test written as length + 11 <= block would let them through.
    for (u32 nHuge : {0xFFFFFFF5u, 0xFFFFFFFBu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(nHuge);
        u8 out[256];
        u32 nIn = nHuge, n = sizeof(out);
        // This init runs again in the next round and must succeed, so a refused length also has to
        // end the operation; an open one would answer 0x90.
        ASSERT_EQ(m_pSession->EncryptInit(&pkcs, pair.pPub), CKR_OK);
        EXPECT_EQ(m_pSession->Encrypt(tiny.data(), &nIn, out, &n), TSR_DATA_ERROR);
        ASSERT_EQ(m_pSession->SignInit(&pkcs, pair.pPri), CKR_OK);
        n = sizeof(out);
        EXPECT_EQ(m_pSession->Sign(tiny.data(), nHuge, out, &n), TSR_DATA_ERROR);
        ASSERT_EQ(m_pSession->VerifyInit(&pkcs, pair.pPub), CKR_OK);
        // For Verify, n is the signature length, and 128 is right for this key. The data length is
        // then the one thing left to refuse, whatever out contains.
        n = 128;
        EXPECT_EQ(m_pSession->Verify(tiny.data(), nHuge, out, &n), TSR_DATA_ERROR);
        // The key itself, as the container hands it out.
        IKey* pKey = nullptr;
        ASSERT_EQ(pair.pPri->GetKey(&pKey), CKR_OK);
        // The length is passed by pointer, so it is set again after the session calls have had
        // access to it. The key is called directly here because its own check must hold without
        // the session in front of it.
        nIn = nHuge;
        n = sizeof(out);
        EXPECT_EQ(pKey->Sign(tiny.data(), &nIn, out, &n), TSR_DATA_ERROR);
        n = 128;
        EXPECT_EQ(pKey->Verify(tiny.data(), &nIn, out, &n), TSR_DATA_ERROR);
        n = sizeof(out);
        EXPECT_EQ(pKey->PublicEncrypt(tiny.data(), &nIn, out, &n, 1), TSR_DATA_ERROR);
        // Gives back the reference taken by GetKey above, once per round.
        pKey->Release();
    }
}

TEST_F(SessionCrypt, DigestsAgainstOpenSsl)
{
    const struct {
        u32 m;
        const char* psz;
    } kCases[] = {{CKM_MD5, "MD5"}, {CKM_SHA_1, "SHA1"}, {CKM_SHA256, "SHA256"}, {CKM_SM3, "SM3"}};
    // 1000 bytes span several 64-byte hash blocks and do not end on a block boundary, so the
    // padding of a part-filled last block is covered as well.
    const Bytes msg = RandomBytes(1000);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.psz);
        const Bytes expected = OsslDigest(c.psz, msg);
        const CK_MECHANISM m = Mech(c.m);
        ASSERT_EQ(m_pSession->DigestInit(&m), CKR_OK);
        u32 n = 0;
        ASSERT_EQ(m_pSession->Digest(msg.data(), 1000, nullptr, &n), CKR_OK);
        EXPECT_EQ(n, expected.size());
        Bytes out(n);
        ASSERT_EQ(m_pSession->Digest(msg.data(), 1000, out.data(), &n), CKR_OK);
        EXPECT_EQ(out, expected);
        ASSERT_EQ(m_pSession->DigestInit(&m), CKR_OK);
        // One byte first leaves the hash block part filled, so the 999 that follow are not aligned
        // to it and the carry between updates is put to the test.
        ASSERT_EQ(m_pSession->DigestUpdate(msg.data(), 1), CKR_OK);
        ASSERT_EQ(m_pSession->DigestUpdate(msg.data() + 1, 999), CKR_OK);
        n = 64;
        // The buffer had shrunk to the digest's own length, 16 bytes for MD5. It grows back to
        // match the capacity given in n and is cut again after the final.
        out.assign(64, 0);
        ASSERT_EQ(m_pSession->DigestFinal(out.data(), &n), CKR_OK);
        out.resize(n);
        EXPECT_EQ(out, expected);
    }
}

TEST_F(SessionCrypt, RemovedTokenEndsTheContexts)
{
    COsslRsa k(1024);
    SRsaPair pair = RsaPair(k, 128, "gone");
    const CK_MECHANISM sha1 = Mech(CKM_SHA1_RSA_PKCS), pkcs = Mech(CKM_RSA_PKCS), dig = Mech(CKM_SHA_1);
    // Five operations are open at once on one session, which works because each family keeps a
    // context of its own.
    ASSERT_EQ(m_pSession->SignInit(&sha1, pair.pPri), CKR_OK);
    ASSERT_EQ(m_pSession->VerifyInit(&sha1, pair.pPub), CKR_OK);
    ASSERT_EQ(m_pSession->EncryptInit(&pkcs, pair.pPub), CKR_OK);
    ASSERT_EQ(m_pSession->DecryptInit(&pkcs, pair.pPri), CKR_OK);
    ASSERT_EQ(m_pSession->DigestInit(&dig), CKR_OK);
    // From here on calls must fail because the token is gone, although the objects and the open
    // contexts are still in memory.
    m_pSession->SetRemoved();
    const Bytes msg(10, 1);
    u8 out[256];
    u32 n = 256, nIn = 10;
    // Each family answers in its own code space.
    EXPECT_EQ(m_pSession->Sign(msg.data(), 10, out, &n), TSR_DEVICE_REMOVED);
    EXPECT_EQ(m_pSession->VerifyUpdate(msg.data(), 10), TSR_DEVICE_REMOVED);
    EXPECT_EQ(m_pSession->Encrypt(msg.data(), &nIn, out, &n), TSR_DEVICE_REMOVED);
    // The one call of these five that answers with a CKR code; Encrypt, its closest relative,
    // gives the TSR one.
    EXPECT_EQ(m_pSession->DecryptUpdate(msg.data(), &nIn, out, &n), CKR_DEVICE_REMOVED);
    EXPECT_EQ(m_pSession->DigestUpdate(msg.data(), 10), TSR_DEVICE_REMOVED);
    // After one failed call in each family no context may remain open, or a later init would be
    // refused as a second one.
    EXPECT_FALSE(S()->SignContext().bActive);
    EXPECT_FALSE(S()->VerifyContext().bActive);
    EXPECT_FALSE(S()->EncryptContext().bActive);
    EXPECT_FALSE(S()->DecryptContext().bActive);
    EXPECT_FALSE(S()->DigestContext().bActive);
    // A new init is refused as well. The code space changes within a family too: EncryptInit
    // answers CKR where Encrypt above gave TSR, while SignInit stays with TSR.
    EXPECT_EQ(m_pSession->EncryptInit(&pkcs, pair.pPub), CKR_DEVICE_REMOVED);
    EXPECT_EQ(m_pSession->SignInit(&sha1, pair.pPri), TSR_DEVICE_REMOVED);
}

}  // namespace
}  // namespace tokobj
