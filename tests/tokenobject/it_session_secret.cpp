// The session's operations with secret keys on the virtual token: DES, triple DES and SM4
// through secret-key objects against OpenSSL, HMAC against OpenSSL's HMAC, the SSL 3.0
// MAC, master secret and key block against references computed here from OpenSSL's MD5 and
// SHA-1, hostile SSL3 parameter blocks, key generation, and keys whose object goes while
// a context uses them.
#include "SessionCryptFixture.h"

#include "cspp11/TSSafeHelper/Object/SecretKeyObj.h"

namespace tokobj {
namespace {

using SessionSecret = SessionCryptTest;

// One row drives a full round trip in CiphersAgainstOpenSsl. pszName names the cipher for OpenSSL
// and nMech the same cipher for the session, so both must describe one algorithm and mode. bPad
// goes to the OpenSSL side only; the session gets its padding from the mechanism.
struct SCipherCase {
    const char* pszName;
    u32 nKeyType;
    u32 nKeyLen;
    u32 nMech;
    u32 nIvLen;  // 0: no parameter
    bool bPad;
    u32 nDataLen;
};

// The unpadded ECB and CBC rows need a length that is a multiple of the block, such as 48 for DES
// (8) or 64 for SM4 (16). The padded rows use odd lengths on purpose: 45 grows to 48, 61 to 64, 50
// to 64 and 33 to 48. OFB is a stream mode, so 37 bytes stay 37 without padding.
const SCipherCase kCiphers[] = {
    {"DES-ECB", CKK_DES, 8, CKM_DES_ECB, 0, false, 48},
    {"DES-CBC", CKK_DES, 8, CKM_DES_CBC, 8, false, 48},
    {"DES-CBC", CKK_DES, 8, CKM_DES_CBC_PAD, 8, true, 45},
    {"DES-EDE3-ECB", CKK_DES3, 24, CKM_DES3_ECB, 0, false, 64},
    {"DES-EDE3-CBC", CKK_DES3, 24, CKM_DES3_CBC, 8, false, 64},
    {"DES-EDE3-CBC", CKK_DES3, 24, CKM_DES3_CBC_PAD, 8, true, 61},
    {"SM4-ECB", CKK_SM4, 16, CKM_SM4_ECB, 0, false, 64},
    {"SM4-CBC", CKK_SM4, 16, CKM_SM4_CBC, 16, false, 64},
    {"SM4-CBC", CKK_SM4, 16, CKM_SM4_CBC_PAD, 16, true, 50},
    {"SM4-ECB", CKK_SM4, 16, CKM_SM4_ECB_PAD, 0, true, 33},
    {"SM4-OFB", CKK_SM4, 16, CKM_SM4_OFB, 16, false, 37},
};

// Updates in steps of nStep bytes, then the final; everything written, in order.
Bytes MultiPart(ISession* pS, bool bEncrypt, const Bytes& in, u32 nStep)
{
    Bytes out;
    // This must hold the output of any one update, which can be the new part plus bytes held back
    // from earlier parts. The callers step by 13 and 16 bytes, so 64 leaves room.
    Bytes buf(64);
    for (u32 off = 0; off < in.size(); off += nStep) {
        // The last piece is whatever remains: 48 bytes in steps of 13 go in as 13, 13, 13 and 9.
        u32 nPart = std::min<u32>(nStep, static_cast<u32>(in.size()) - off);
        // nOut is capacity on the way in and the count written on the way out, so it has to be set
        // again for every part.
        u32 nOut = static_cast<u32>(buf.size());
        const CK_RV rv = bEncrypt ? pS->EncryptUpdate(in.data() + off, &nPart, buf.data(), &nOut)
                                  : pS->DecryptUpdate(in.data() + off, &nPart, buf.data(), &nOut);
        EXPECT_EQ(rv, CKR_OK);
        // The ASSERT macros need a void function, so a helper with a return value reports through
        // EXPECT and stops by itself. The empty result then also fails the caller's comparison.
        if (rv != CKR_OK)
            return Bytes();
        out.insert(out.end(), buf.begin(), buf.begin() + nOut);
    }
    // The final call hands over what the updates kept back: the padding block when encrypting, or
    // the last block, stripped of its padding, when decrypting.
    u32 nFin = static_cast<u32>(buf.size());
    EXPECT_EQ(bEncrypt ? pS->EncryptFinal(buf.data(), &nFin) : pS->DecryptFinal(buf.data(), &nFin), CKR_OK);
    out.insert(out.end(), buf.begin(), buf.begin() + nFin);
    return out;
}

TEST_F(SessionSecret, CiphersAgainstOpenSsl)
{
    for (const SCipherCase& c : kCiphers) {
        SCOPED_TRACE(std::string(c.pszName) + " mechanism " + std::to_string(c.nMech));
        const Bytes key = RandomBytes(c.nKeyLen);
        const Bytes iv = RandomBytes(c.nIvLen);
        const Bytes msg = RandomBytes(c.nDataLen);
        IObject* pKey = Secret(c.nKeyType, key);
        ASSERT_NE(pKey, nullptr);
        // A row without an IV passes a null parameter of length 0, as the data pointer of an empty
        // vector is not sure to be null.
        const CK_MECHANISM m = Mech(c.nMech, c.nIvLen ? iv.data() : nullptr, c.nIvLen);
        const Bytes expected = OsslCipherNamed(c.pszName, key, iv, msg, true, c.bPad);

        // Single part, after a length query.
        ASSERT_EQ(m_pSession->EncryptInit(&m, pKey), CKR_OK);
        // With a null output the call only reports a size and leaves the operation running, so the
        // real Encrypt below follows without another init. The size may be an upper bound, hence
        // the comparison with GE and not EQ.
        u32 nIn = c.nDataLen, n = 0;
        ASSERT_EQ(m_pSession->Encrypt(msg.data(), &nIn, nullptr, &n), CKR_OK);
        EXPECT_GE(n, expected.size());
        Bytes out(n + 16);
        // The buffer is larger than the reported size, and n is set to its true capacity. After
        // the call n is the exact length, to which out is cut before the comparison.
        n = static_cast<u32>(out.size());
        ASSERT_EQ(m_pSession->Encrypt(msg.data(), &nIn, out.data(), &n), CKR_OK);
        out.resize(n);
        EXPECT_EQ(out, expected);

        // Multi-part in uneven pieces.
        ASSERT_EQ(m_pSession->EncryptInit(&m, pKey), CKR_OK);
        // Steps of 13 end inside a block for every row until the last piece, so the context has to
        // carry partial blocks from one update to the next.
        EXPECT_EQ(MultiPart(m_pSession, true, msg, 13), expected);

        // Decryption of OpenSSL's cipher text, single and multi-part.
        ASSERT_EQ(m_pSession->DecryptInit(&m, pKey), CKR_OK);
        u32 nC = static_cast<u32>(expected.size());
        Bytes dec(expected.size() + 16);
        n = static_cast<u32>(dec.size());
        ASSERT_EQ(m_pSession->Decrypt(expected.data(), &nC, dec.data(), &n), CKR_OK);
        dec.resize(n);
        EXPECT_EQ(dec, msg);
        ASSERT_EQ(m_pSession->DecryptInit(&m, pKey), CKR_OK);
        // Here the parts are 16 bytes, whole blocks for both DES and SM4. In the padded rows the
        // last block can only be stripped in the final call, since no update knows that it is the
        // last.
        EXPECT_EQ(MultiPart(m_pSession, false, expected, 16), msg);
    }
}

TEST_F(SessionSecret, CipherInitRefusals)
{
    IObject* pDes = Secret(CKK_DES, RandomBytes(8));
    IObject* pSm4 = Secret(CKK_SM4, RandomBytes(16));
    SAttrs noEnc;
    // This DES key differs from pDes only in what it may be used for, so its refusal below is due
    // to the attributes and not to type or length.
    noEnc.B(CKA_ENCRYPT, 0).B(CKA_WRAP, 0);
    IObject* pNoEnc = Secret(CKK_DES, RandomBytes(8), &noEnc);
    ASSERT_NE(pNoEnc, nullptr);
    const u8 iv[16] = {};
    // Each mechanism is wrong in one way: a hash is no cipher, a 16-byte IV does not fit the
    // 8-byte DES block, and a valid DES mechanism does not suit an SM4 key.
    const CK_MECHANISM sha1 = Mech(CKM_SHA_1), cbc16 = Mech(CKM_DES_CBC, iv, 16), cbc8 = Mech(CKM_DES_CBC, iv, 8);
    const CK_MECHANISM absent = Mech(0x1081);
    EXPECT_EQ(m_pSession->EncryptInit(&sha1, pDes), CKR_MECHANISM_INVALID);
    EXPECT_EQ(m_pSession->EncryptInit(&cbc16, pDes), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(m_pSession->EncryptInit(&cbc8, pSm4), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(m_pSession->EncryptInit(&cbc8, pNoEnc), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // The null key would be an error of its own. Getting the mechanism's error instead fixes the
    // order of the checks.
    EXPECT_EQ(m_pSession->EncryptInit(&absent, nullptr), CKR_MECHANISM_PARAM_INVALID) << "before the key is seen";
    // The refused inits must leave no half-started operation behind; the EncryptInit further down
    // relies on that.
    EXPECT_FALSE(S()->EncryptContext().bActive);
    // The dual-function updates chain the cipher and the second step.
    const CK_MECHANISM ecb = Mech(CKM_DES_ECB), md5 = Mech(CKM_MD5);
    // The dual update needs both operations running beforehand, each started by its own init.
    // Neither init disturbs the other because each kind of operation has its own context.
    ASSERT_EQ(m_pSession->EncryptInit(&ecb, pDes), CKR_OK);
    ASSERT_EQ(m_pSession->DigestInit(&md5), CKR_OK);
    const Bytes msg = RandomBytes(32);
    u32 nIn = 32, nOut = 0;
    ASSERT_EQ(m_pSession->DigestEncryptUpdate(msg.data(), &nIn, nullptr, &nOut), CKR_OK);
    EXPECT_EQ(nOut, 32u);
    EXPECT_FALSE(S()->DigestContext().bUpdated) << "a length query runs the cipher step only";
    Bytes enc(32);
    // nOut still holds the 32 from the length query and now serves as the capacity, which is
    // exactly the size of enc. The digest runs over the plain text, as the comparison with the
    // digest of msg shows.
    ASSERT_EQ(m_pSession->DigestEncryptUpdate(msg.data(), &nIn, enc.data(), &nOut), CKR_OK);
    Bytes dig(16);
    u32 nDig = 16;
    ASSERT_EQ(m_pSession->DigestFinal(dig.data(), &nDig), CKR_OK);
    EXPECT_EQ(dig, OsslDigest("MD5", msg));
    ASSERT_EQ(m_pSession->DecryptInit(&ecb, pDes), CKR_OK);
    ASSERT_EQ(m_pSession->DigestInit(&md5), CKR_OK);
    Bytes back(32);
    u32 nBack = 32;
    nIn = 32;
    ASSERT_EQ(m_pSession->DecryptDigestUpdate(enc.data(), &nIn, back.data(), &nBack), CKR_OK);
    Bytes rest(32);
    u32 nRest = 32;
    // The final call releases the block that the update held back: 24 bytes in back and 8 in rest
    // make up the 32. These last 8 come out of DecryptFinal and so never reach the digest.
    ASSERT_EQ(m_pSession->DecryptFinal(rest.data(), &nRest), CKR_OK);
    back.resize(nBack);
    back.insert(back.end(), rest.begin(), rest.begin() + nRest);
    EXPECT_EQ(back, msg);
    nDig = 16;
    ASSERT_EQ(m_pSession->DigestFinal(dig.data(), &nDig), CKR_OK);
    // The decrypt update holds the last block back, so the digest saw the first 24 bytes.
    EXPECT_EQ(dig, OsslDigest("MD5", Bytes(msg.begin(), msg.begin() + nBack)));
}

// ---- MACs --------------------------------------------------------------------------------

TEST_F(SessionSecret, HmacAgainstOpenSsl)
{
    // m is the mechanism that gives the whole MAC, mGeneral the one whose parameter sets a shorter
    // length, and L the full length in bytes.
    const struct {
        u32 m, mGeneral, L;
        const char* psz;
    } kCases[] = {{CKM_MD5_HMAC, CKM_MD5_HMAC_GENERAL, 16, "MD5"},
                  {CKM_SHA_1_HMAC, CKM_SHA_1_HMAC_GENERAL, 20, "SHA1"},
                  {CKM_SHA256_HMAC, CKM_SHA256_HMAC_GENERAL, 32, "SHA256"},
                  {CKM_SM3_HMAC, CKM_SM3_HMAC_GENERAL, 32, "SM3"}};
    const Bytes msg = RandomBytes(200);
    // The lengths lie around the 64-byte block that all four hashes share. HMAC fills up a key of
    // up to 64 bytes with zeros but hashes a longer one first, so 64 and 65 take different paths.
    for (u32 nKey : {1u, 20u, 64u, 65u, 100u, 256u}) {
        const Bytes key = RandomBytes(nKey);
        IObject* pKey = Secret(CKK_GENERIC_SECRET, key);
        ASSERT_NE(pKey, nullptr) << nKey;
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.psz) + " key " + std::to_string(nKey));
            const Bytes expected = OsslHmac(c.psz, key, msg);
            ASSERT_EQ(expected.size(), c.L);
            const CK_MECHANISM m = Mech(c.m);
            ASSERT_EQ(m_pSession->SignInit(&m, pKey), CKR_OK);
            u32 n = 0;
            ASSERT_EQ(m_pSession->Sign(msg.data(), 200, nullptr, &n), CKR_OK);
            EXPECT_EQ(n, c.L);
            Bytes mac(n);
            // A separate variable keeps n at the full length for the call after this one. For
            // SHA-1 the short capacity is 19 against 20. A buffer that is too small must not end
            // the operation, because the next Sign succeeds without a new init.
            u32 nShort = n - 1;
            EXPECT_EQ(m_pSession->Sign(msg.data(), 200, mac.data(), &nShort), CKR_BUFFER_TOO_SMALL);
            ASSERT_EQ(m_pSession->Sign(msg.data(), 200, mac.data(), &n), CKR_OK);
            EXPECT_EQ(mac, expected);
            ASSERT_EQ(m_pSession->VerifyInit(&m, pKey), CKR_OK);
            EXPECT_EQ(m_pSession->Verify(msg.data(), 200, expected.data(), &n), CKR_OK);
            // The general form: the first bytes, and exactly that many verify.
            const u32 nCut = 10;
            // The parameter is a plain u32 count of bytes, hence the length 4. It must not exceed
            // the hash length; see the 21 for SHA-1 below.
            const CK_MECHANISM g = Mech(c.mGeneral, &nCut, 4);
            ASSERT_EQ(m_pSession->SignInit(&g, pKey), CKR_OK);
            Bytes cut(16);
            n = 16;
            ASSERT_EQ(m_pSession->Sign(msg.data(), 200, cut.data(), &n), CKR_OK);
            // Both sides are built as vectors, so this checks the returned length of 10 as well as
            // the bytes.
            EXPECT_EQ(Bytes(cut.begin(), cut.begin() + n), Bytes(expected.begin(), expected.begin() + 10));
            ASSERT_EQ(m_pSession->VerifyInit(&g, pKey), CKR_OK);
            u32 n10 = 10, n9 = 9;
            EXPECT_EQ(m_pSession->Verify(msg.data(), 200, expected.data(), &n10), CKR_OK);
            ASSERT_EQ(m_pSession->VerifyInit(&g, pKey), CKR_OK);
            // The nine bytes given are all correct, yet they are refused: a shorter prefix must
            // not pass for a MAC whose length was fixed at 10 by the init.
            EXPECT_EQ(m_pSession->Verify(msg.data(), 200, expected.data(), &n9), TSR_SIGNATURE_MISMATCH);
            Bytes wrong = expected;
            // Index 9 is the last byte inside the cut of 10. Changing it proves that the
            // comparison runs to the very end.
            wrong[9] ^= 1;
            ASSERT_EQ(m_pSession->VerifyInit(&g, pKey), CKR_OK);
            EXPECT_EQ(m_pSession->Verify(msg.data(), 200, wrong.data(), &n10), TSR_SIGNATURE_MISMATCH);
            // A mismatch ends the verify operation just as a match does, so each further try needs
            // its own VerifyInit.
            EXPECT_FALSE(S()->VerifyContext().bActive);
        }
    }
    // HMAC refuses multi-part signing, a too long general length and a cipher key.
    IObject* pKey = Secret(CKK_GENERIC_SECRET, RandomBytes(20));
    IObject* pDes = Secret(CKK_DES, RandomBytes(8));
    const CK_MECHANISM h = Mech(CKM_SHA_1_HMAC);
    // One byte more than the 20 that SHA-1 yields, so the init has to refuse it.
    const u32 n21 = 21;
    const CK_MECHANISM g21 = Mech(CKM_SHA_1_HMAC_GENERAL, &n21, 4);
    ASSERT_EQ(m_pSession->SignInit(&h, pKey), CKR_OK);
    // SignInit accepts the mechanism, so the refusal comes only with the first update, and it also
    // ends the operation. That is why the inits below need no reset.
    EXPECT_EQ(m_pSession->SignUpdate(msg.data(), 10), CKR_MECHANISM_INVALID);
    EXPECT_FALSE(S()->SignContext().bActive);
    EXPECT_EQ(m_pSession->SignInit(&g21, pKey), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(m_pSession->SignInit(&h, pDes), CKR_KEY_TYPE_INCONSISTENT);
}

// The SSL 3.0 MAC as the test computes it: hash(key || pad2 || hash(key || pad1 || data)).
Bytes Ssl3Mac(const char* psz, const Bytes& key, const Bytes& data, u32 L)
{
    // SSL 3.0 repeats the pad byte 48 times for MD5 and 40 times for SHA-1. Unlike in HMAC the key
    // is not filled up to a block or combined with the pad; it is simply put in front.
    const size_t nPad = std::string(psz) == "MD5" ? 48 : 40;
    const Bytes inner = OsslDigest(psz, Cat({key, Bytes(nPad, 0x36), data}));
    Bytes outer = OsslDigest(psz, Cat({key, Bytes(nPad, 0x5C), inner}));
    // The MAC is the first L bytes of the outer hash. The inner hash goes into the outer one at
    // full length.
    outer.resize(L);
    return outer;
}

TEST_F(SessionSecret, Ssl3MacAgainstReference)
{
    const Bytes key = RandomBytes(20);
    IObject* pKey = Secret(CKK_GENERIC_SECRET, key);
    const Bytes msg = RandomBytes(77);
    for (u32 mech : {CKM_SSL3_MD5_MAC, CKM_SSL3_SHA1_MAC}) {
        // These are the two ends of the accepted range; 3 and 9 are refused further down.
        for (u32 L : {4u, 8u}) {
            const char* psz = mech == CKM_SSL3_MD5_MAC ? "MD5" : "SHA1";
            SCOPED_TRACE(std::string(psz) + " " + std::to_string(L));
            const Bytes expected = Ssl3Mac(psz, key, msg, L);
            const CK_MECHANISM m = Mech(mech, &L, 4);
            ASSERT_EQ(m_pSession->SignInit(&m, pKey), CKR_OK);
            u32 n = 0;
            ASSERT_EQ(m_pSession->Sign(msg.data(), 77, nullptr, &n), CKR_OK);
            EXPECT_EQ(n, L);
            Bytes mac(8);
            // The capacity is 8 even when L is 4, so the length that comes back has to follow the
            // parameter and not the buffer.
            n = 8;
            ASSERT_EQ(m_pSession->Sign(msg.data(), 77, mac.data(), &n), CKR_OK);
            mac.resize(n);
            EXPECT_EQ(mac, expected);
            // Two halves and a final give the same MAC.
            ASSERT_EQ(m_pSession->SignInit(&m, pKey), CKR_OK);
            ASSERT_EQ(m_pSession->SignUpdate(msg.data(), 30), CKR_OK);
            // The split at 30 and 47 bytes adds up to the same 77, and the cut falls inside a
            // 64-byte hash block.
            ASSERT_EQ(m_pSession->SignUpdate(msg.data() + 30, 47), CKR_OK);
            Bytes mac2(8);
            n = 8;
            ASSERT_EQ(m_pSession->SignFinal(mac2.data(), &n), CKR_OK);
            mac2.resize(n);
            EXPECT_EQ(mac2, expected);
            // Verification, single and multi-part; a changed byte fails.
            ASSERT_EQ(m_pSession->VerifyInit(&m, pKey), CKR_OK);
            n = L;
            EXPECT_EQ(m_pSession->Verify(msg.data(), 77, expected.data(), &n), CKR_OK);
            ASSERT_EQ(m_pSession->VerifyInit(&m, pKey), CKR_OK);
            ASSERT_EQ(m_pSession->VerifyUpdate(msg.data(), 77), CKR_OK);
            Bytes wrong = expected;
            wrong[0] ^= 1;
            // VerifyFinal takes the length by value, whereas Verify takes it through a pointer.
            EXPECT_EQ(m_pSession->VerifyFinal(wrong.data(), L), TSR_SIGNATURE_MISMATCH);
            ASSERT_EQ(m_pSession->VerifyInit(&m, pKey), CKR_OK);
            ASSERT_EQ(m_pSession->VerifyUpdate(msg.data(), 77), CKR_OK);
            EXPECT_EQ(m_pSession->VerifyFinal(expected.data(), L), CKR_OK);
        }
    }
    // With no part at all the key and pad still enter the inner hash.
    const u32 L = 8;
    const CK_MECHANISM m = Mech(CKM_SSL3_SHA1_MAC, &L, 4);
    // No SignUpdate follows, so the inner hash covers key and pad1 alone. An implementation that
    // added the key only with the first data would give another value here.
    ASSERT_EQ(m_pSession->SignInit(&m, pKey), CKR_OK);
    Bytes mac(8);
    u32 n = 8;
    ASSERT_EQ(m_pSession->SignFinal(mac.data(), &n), CKR_OK);
    EXPECT_EQ(mac, Ssl3Mac("SHA1", key, Bytes(), 8));
    // The parameter bounds and the key's class.
    const u32 n3 = 3, n9 = 9;
    const CK_MECHANISM m3 = Mech(CKM_SSL3_SHA1_MAC, &n3, 4), m9 = Mech(CKM_SSL3_MD5_MAC, &n9, 4);
    EXPECT_EQ(m_pSession->SignInit(&m3, pKey), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(m_pSession->SignInit(&m9, pKey), CKR_MECHANISM_PARAM_INVALID);
    // Any secret key type serves; an RSA key does not.
    IObject* pDes = Secret(CKK_DES, RandomBytes(8));
    // The init looks only at the key's class, so a DES key is accepted. The key's value is needed
    // in the final stage, and there the call fails because this value may not leave its object.
    EXPECT_EQ(m_pSession->SignInit(&m, pDes), CKR_OK);
    Bytes des(8);
    n = 8;
    EXPECT_EQ(m_pSession->SignFinal(des.data(), &n), TSR_KEY_NOT_EXPORTABLE) << "an imported DES key keeps its value";
    EXPECT_TRUE(S()->SignContext().bActive) << "a failed final stage leaves the operation";
    // The failed final left the signing operation active. It is cleared by hand so that the next
    // SignInit is judged by its RSA key alone.
    S()->_ResetCryptContexts();
    COsslRsa k(1024);
    SRsaPair pair = RsaPair(k, 128, "ssl3");
    EXPECT_EQ(m_pSession->SignInit(&m, pair.pPri), CKR_KEY_TYPE_INCONSISTENT);
}

// The SSL3 MACs are admitted by the sign and verify inits only; every other init finds them
// absent from the table.
TEST_F(SessionSecret, Ssl3MacOnlyForSignAndVerify)
{
    IObject* pKey = Secret(CKK_GENERIC_SECRET, RandomBytes(20));
    const u32 L = 8;
    for (u32 mech : {CKM_SSL3_MD5_MAC, CKM_SSL3_SHA1_MAC}) {
        SCOPED_TRACE(mech);
        const CK_MECHANISM m = Mech(mech, &L, 4);
        // This is the same code that CipherInitRefusals expects for a mechanism not in the table.
        // The digest and cipher inits thus treat the SSL3 MACs as unknown, not as known but
        // unsuitable.
        EXPECT_EQ(m_pSession->DigestInit(&m), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_EQ(m_pSession->EncryptInit(&m, pKey), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_EQ(m_pSession->DecryptInit(&m, pKey), CKR_MECHANISM_PARAM_INVALID);
        ASSERT_EQ(m_pSession->SignInit(&m, pKey), CKR_OK);
        ASSERT_EQ(m_pSession->VerifyInit(&m, pKey), CKR_OK);
        // Both inits above left an operation running, and the next round starts them again with
        // the other mechanism.
        S()->_ResetCryptContexts();
    }
}

// ---- key objects that go while a context uses them ------------------------------------

TEST_F(SessionSecret, DestroyedKeyEndsTheContext)
{
    IObject* pKey = Secret(CKK_SM4, RandomBytes(16));
    IObject* pMac = Secret(CKK_GENERIC_SECRET, RandomBytes(32));
    const CK_MECHANISM ecb = Mech(CKM_SM4_ECB);
    const u32 L = 8;
    const CK_MECHANISM ssl = Mech(CKM_SSL3_MD5_MAC, &L, 4);
    ASSERT_EQ(m_pSession->EncryptInit(&ecb, pKey), CKR_OK);
    ASSERT_EQ(m_pSession->SignInit(&ssl, pMac), CKR_OK);
    const Bytes msg = RandomBytes(32);
    u32 nIn = 32, nOut = 64;
    Bytes out(64);
    // One update on each operation before the keys go makes sure that the contexts are in
    // mid-stream, not merely initialised.
    ASSERT_EQ(m_pSession->EncryptUpdate(msg.data(), &nIn, out.data(), &nOut), CKR_OK);
    ASSERT_EQ(m_pSession->SignUpdate(msg.data(), 32), CKR_OK);
    // Destroying a key that is in use succeeds. The context finds out at its next call, which
    // returns CKR_KEY_HANDLE_INVALID and ends the operation.
    ASSERT_EQ(m_pSession->DestroyObject(pKey), CKR_OK);
    ASSERT_EQ(m_pSession->DestroyObject(pMac), CKR_OK);
    // The first update replaced nOut with the count it wrote. Restoring the capacity rules out a
    // buffer error in place of the key error.
    nOut = 64;
    EXPECT_EQ(m_pSession->EncryptUpdate(msg.data(), &nIn, out.data(), &nOut), CKR_KEY_HANDLE_INVALID);
    EXPECT_FALSE(S()->EncryptContext().bActive);
    EXPECT_EQ(m_pSession->SignUpdate(msg.data(), 32), CKR_KEY_HANDLE_INVALID);
    EXPECT_FALSE(S()->SignContext().bActive);
}

// ---- key generation -----------------------------------------------------------------------

TEST_F(SessionSecret, GenerateKeyTable)
{
    const CK_MECHANISM des3 = Mech(CKM_DES3_KEY_GEN), des2 = Mech(CKM_DES2_KEY_GEN), sha1 = Mech(CKM_SHA_1);
    const CK_MECHANISM sm4 = Mech(CKM_SM4_KEY_GEN);
    // tpl adds attributes to an empty template, and rv is the exact result expected. The rows show
    // that the DES3 mechanism supplies class and key type itself, while SM4 needs both in the
    // template and reports a different error for each one missing.
    struct SCase {
        const char* pszName;
        const CK_MECHANISM* pMech;
        std::function<void(SAttrs&)> tpl;
        CK_RV rv;
    } kCases[] = {
        {"DES3, empty template", &des3, [](SAttrs&) {}, CKR_OK},
        {"DES2: the factory refuses the type", &des2, [](SAttrs&) {}, CKR_OBJECT_HANDLE_INVALID},
        {"SHA-1 without class", &sha1, [](SAttrs&) {}, CKR_MECHANISM_INVALID},
        {"key type 0x1F", &des3, [](SAttrs& a) { a.U32(CKA_KEY_TYPE, 0x1F); }, CKR_TEMPLATE_INCONSISTENT},
        {"SM4 without class", &sm4, [](SAttrs& a) { a.U32(CKA_KEY_TYPE, CKK_SM4); }, CKR_MECHANISM_INVALID},
        {"SM4 without key type", &sm4, [](SAttrs& a) { a.U32(CKA_CLASS, CKO_SECRET_KEY); }, CKR_KEY_TYPE_INCONSISTENT},
        {"SM4", &sm4, [](SAttrs& a) { a.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_SM4); }, CKR_OK},
        {"a public-key class", &des3, [](SAttrs& a) { a.U32(CKA_CLASS, CKO_PUBLIC_KEY); }, CKR_TEMPLATE_INCONSISTENT},
        {"a type given twice", &des3, [](SAttrs& a) { a.B(CKA_SENSITIVE, 1).B(CKA_SENSITIVE, 0); },
         CKR_TEMPLATE_INCONSISTENT},
        {"an unknown type", &des3, [](SAttrs& a) { a.B(CKA_SENSITIVE, 1).B(0x7777, 0); }, CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (SCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        SAttrs a;
        c.tpl(a);
        // The handle starts with a value that is neither 0 nor an expected result, so the check
        // for 0 after a refusal proves that GenerateKey cleared it.
        u32 n = a.n(), h = 0xFFFF;
        // A row that adds nothing passes a null template with count 0, which must be accepted as
        // an empty one.
        EXPECT_EQ(m_pSession->GenerateKey(c.pMech, n ? a.p() : nullptr, &n, &h), c.rv);
        if (c.rv != CKR_OK) {
            EXPECT_EQ(h, 0u);
            continue;
        }
        IObject* pKey = Handle(h);
        ASSERT_NE(pKey, nullptr);
        u32 nClass = 0, nType = 0;
        ReadObjectU32(pKey, CKA_CLASS, &nClass);
        ReadObjectU32(pKey, CKA_KEY_TYPE, &nType);
        EXPECT_EQ(nClass, CKO_SECRET_KEY);
        // The generated key encrypts and decrypts.
        const CK_MECHANISM ecb = Mech(c.pMech == &sm4 ? CKM_SM4_ECB : CKM_DES3_ECB);
        const Bytes msg = RandomBytes(32);
        u32 nIn = 32, nOut = 32, nBack = 32;
        Bytes enc(32), back(32);
        ASSERT_EQ(m_pSession->EncryptInit(&ecb, pKey), CKR_OK);
        ASSERT_EQ(m_pSession->Encrypt(msg.data(), &nIn, enc.data(), &nOut), CKR_OK);
        EXPECT_NE(enc, msg);
        ASSERT_EQ(m_pSession->DecryptInit(&ecb, pKey), CKR_OK);
        ASSERT_EQ(m_pSession->Decrypt(enc.data(), &nOut, back.data(), &nBack), CKR_OK);
        EXPECT_EQ(back, msg);
    }
    // A token key needs a read-write session.
    ISession* pRo = nullptr;
    // Without CKF_RW_SESSION the session is read-only, and the template's CKA_TOKEN then has to be
    // refused.
    ASSERT_EQ(m_pTok->OpenSession(CKF_SERIAL_SESSION, nullptr, nullptr, &pRo), CKR_OK);
    SAttrs tok;
    tok.B(CKA_TOKEN, 1);
    u32 n = tok.n(), h = 0;
    EXPECT_EQ(pRo->GenerateKey(&des3, tok.p(), &n, &h), CKR_SESSION_READ_ONLY);
    // The template and session are still the ones refused above, so this result shows that the
    // null mechanism is noticed first.
    EXPECT_EQ(pRo->GenerateKey(nullptr, tok.p(), &n, &h), CKR_ARGUMENTS_BAD);
    m_pTok->CloseSession(pRo);
}

// ---- SSL3 key derivation --------------------------------------------------------------------

// SSL 3.0 expansion: block i = MD5(secret || SHA-1(label i || secret || r1 || r2)).
Bytes Ssl3Blocks(const Bytes& secret, const Bytes& r1, const Bytes& r2, size_t nBlocks)
{
    Bytes out;
    for (size_t i = 1; i <= nBlocks; ++i) {
        // Label i is the letter number i repeated i times: A, then BB, then CCC. Each round adds
        // one 16-byte MD5 value. The order of r1 and r2 is left to the caller because the master
        // secret takes the client's random first and the key block the server's.
        const Bytes sha = OsslDigest("SHA1", Cat({Bytes(i, static_cast<u8>(0x40 + i)), secret, r1, r2}));
        const Bytes md5 = OsslDigest("MD5", Cat({secret, sha}));
        out.insert(out.end(), md5.begin(), md5.end());
    }
    return out;
}

class SessionDerive : public SessionCryptTest {
protected:
    // The value of a secret key through a SHA-256 DigestKey, as the test's own check.
    Bytes ValueDigest(IObject* pKey)
    {
        // DigestKey feeds the key's value straight into the hash, so the test can compare a secret
        // without reading it out. The callers hold the result against SHA-256 of the bytes they
        // computed themselves.
        const CK_MECHANISM m = Mech(CKM_SHA256);
        EXPECT_EQ(m_pSession->DigestInit(&m), CKR_OK);
        EXPECT_EQ(m_pSession->DigestKey(pKey), CKR_OK);
        Bytes d(32);
        u32 n = 32;
        EXPECT_EQ(m_pSession->DigestFinal(d.data(), &n), CKR_OK);
        return d;
    }
    static void MasterTemplate(SAttrs& a, u32 nLen = 48)
    {
        // 48 bytes is the length of an SSL 3.0 master secret. Another nLen serves to provoke the
        // refusal of a wrong length.
        a.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).U32(CKA_VALUE_LEN, nLen);
    }
    // There is no CKA_VALUE_LEN here, since the sizes of the derived keys come from the bit counts
    // in the mechanism parameter.
    static void MatTemplate(SAttrs& a) { a.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET); }
    // The client and server randoms. GoogleTest builds a new fixture object for each test, so they
    // differ between tests but stay fixed within one, which the repeated derivation relies on.
    Bytes m_cr = RandomBytes(32), m_sr = RandomBytes(32);
};

TEST_F(SessionDerive, MasterSecretAgainstReference)
{
    Bytes pre = RandomBytes(48);
    // The first two bytes of a pre-master secret carry the protocol version, here 3.0. The
    // derivation hands them back through the version pointer.
    pre[0] = 3;
    pre[1] = 0;
    IObject* pPre = Secret(CKK_GENERIC_SECRET, pre);
    ASSERT_NE(pPre, nullptr);
    // Filled with a value other than 3.0, so that the checks below can tell whether the derivation
    // wrote the version.
    CK_VERSION ver{0xEE, 0xEE};
    CK_SSL3_MASTER_KEY_DERIVE_PARAMS p{{m_cr.data(), 32, m_sr.data(), 32}, &ver};
    const CK_MECHANISM m = Mech(CKM_SSL3_MASTER_KEY_DERIVE, &p, sizeof(p));
    SAttrs t;
    MasterTemplate(t);
    u32 n = t.n(), h = 0;
    ASSERT_EQ(m_pSession->DeriveKey(&m, pPre, t.p(), &n, &h), CKR_OK);
    IObject* pMaster = Handle(h);
    ASSERT_NE(pMaster, nullptr);
    // Three blocks of 16 bytes give exactly the 48 of the master secret, with the client's random
    // first.
    const Bytes expected = Ssl3Blocks(pre, m_cr, m_sr, 3);
    EXPECT_EQ(ValueDigest(pMaster), OsslDigest("SHA256", expected));
    EXPECT_EQ(ver.major, 3);
    EXPECT_EQ(ver.minor, 0);
    // The same inputs give the same secret again.
    u32 h2 = 0;
    ASSERT_EQ(m_pSession->DeriveKey(&m, pPre, t.p(), &n, &h2), CKR_OK);
    EXPECT_EQ(ValueDigest(Handle(h2)), OsslDigest("SHA256", expected));

    // Refusals.
    IObject* pShort = Secret(CKK_GENERIC_SECRET, RandomBytes(47));
    SAttrs noDerive;
    noDerive.B(CKA_DERIVE, 0);
    IObject* pNoDerive = Secret(CKK_GENERIC_SECRET, RandomBytes(48), &noDerive);
    SAttrs len32;
    MasterTemplate(len32, 32);
    SAttrs noType;
    noType.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_VALUE_LEN, 48);
    u32 n32 = len32.n(), nNoType = noType.n(), zero = 0;
    // The parameter block is the valid one from above, so only the mechanism can be the reason for
    // the refusal.
    const CK_MECHANISM pre370 = Mech(CKM_SSL3_PRE_MASTER_KEY_GEN, &p, sizeof(p));
    EXPECT_EQ(m_pSession->DeriveKey(&m, pShort, t.p(), &n, &h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(m_pSession->DeriveKey(&m, pNoDerive, t.p(), &n, &h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(m_pSession->DeriveKey(&m, pPre, len32.p(), &n32, &h), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(m_pSession->DeriveKey(&m, pPre, noType.p(), &nNoType, &h), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(m_pSession->DeriveKey(&pre370, pPre, t.p(), &n, &h), CKR_MECHANISM_INVALID);
    // The template pointer is valid but its count is 0. Unlike GenerateKey with DES3, this
    // derivation does not accept an empty template.
    EXPECT_EQ(m_pSession->DeriveKey(&m, pPre, t.p(), &zero, &h), CKR_ARGUMENTS_BAD);
}

TEST_F(SessionDerive, KeyBlockAgainstReference)
{
    const Bytes master = RandomBytes(48);
    IObject* pMaster = Secret(CKK_GENERIC_SECRET, master);
    ASSERT_NE(pMaster, nullptr);
    for (bool bExport : {false, true}) {
        SCOPED_TRACE(bExport ? "export" : "domestic");
        // The sizes are in bits: 160 is a 20-byte MAC secret, 64 an 8-byte IV, and the key is 24
        // bytes, or 5 in the export case.
        const u32 nMacBits = 160, nKeyBits = bExport ? 40 : 192, nIvBits = 64;
        u8 ivc[16], ivs[16];
        // The buffers are twice as long as the IV, and the fill pattern lets the test see a write
        // beyond the eighth byte.
        std::memset(ivc, 0xAA, sizeof(ivc));
        std::memset(ivs, 0xAA, sizeof(ivs));
        CK_SSL3_KEY_MAT_OUT out{};
        out.pIVClient = ivc;
        out.pIVServer = ivs;
        CK_SSL3_KEY_MAT_PARAMS p{
            nMacBits, nKeyBits, nIvBits, static_cast<CK_BBOOL>(bExport), {m_cr.data(), 32, m_sr.data(), 32}, &out};
        const CK_MECHANISM m = Mech(CKM_SSL3_KEY_AND_MAC_DERIVE, &p, sizeof(p));
        SAttrs t;
        MatTemplate(t);
        u32 n = t.n(), h = 0;
        ASSERT_EQ(m_pSession->DeriveKey(&m, pMaster, t.p(), &n, &h), CKR_OK);
        const size_t mLen = 20, kLen = nKeyBits / 8, vLen = 8;
        // An export block holds no IVs: 40 + 10 = 50 bytes, rounded up to 4 MD5 blocks or 64
        // bytes. The domestic one needs 40 + 48 + 16 = 104, which takes 7 blocks or 112 bytes.
        const size_t nBlock = 2 * mLen + 2 * kLen + (bExport ? 0 : 2 * vLen);
        // The server's random comes first here, the reverse of the master secret derivation.
        const Bytes block = Ssl3Blocks(master, m_sr, m_cr, (nBlock + 15) / 16);
        EXPECT_EQ(block.size(), bExport ? 64u : 112u);
        auto part = [&](size_t off, size_t len) { return Bytes(block.begin() + off, block.begin() + off + len); };
        const Bytes cMac = part(0, mLen), sMac = part(mLen, mLen);
        // The block is cut in a fixed order: client MAC, server MAC, client key, server key, then
        // the IVs. With 24-byte keys these start at 0, 20, 40, 64, 88 and 96. Swapping two parts
        // would give keys of the right size but the wrong value.
        Bytes cKey = part(2 * mLen, kLen), sKey = part(2 * mLen + kLen, kLen);
        Bytes cIv, sIv;
        if (bExport) {
            // The 5 bytes from the block are only the input for an export key; the final key is
            // the full 16-byte MD5 value. The client's key takes the client's random first and the
            // server's key the server's.
            cKey = OsslDigest("MD5", Cat({cKey, m_cr, m_sr}));
            sKey = OsslDigest("MD5", Cat({sKey, m_sr, m_cr}));
            // Export IVs depend on the two randoms alone and not on the master secret. They are
            // the first 8 bytes of an MD5 value.
            cIv = OsslDigest("MD5", Cat({m_cr, m_sr}));
            sIv = OsslDigest("MD5", Cat({m_sr, m_cr}));
            cIv.resize(vLen);
            sIv.resize(vLen);
        } else {
            cIv = part(2 * mLen + 2 * kLen, vLen);
            sIv = part(2 * mLen + 2 * kLen + vLen, vLen);
        }
        EXPECT_EQ(ValueDigest(Handle(out.hClientMacSecret)), OsslDigest("SHA256", cMac));
        EXPECT_EQ(ValueDigest(Handle(out.hServerMacSecret)), OsslDigest("SHA256", sMac));
        EXPECT_EQ(ValueDigest(Handle(out.hClientKey)), OsslDigest("SHA256", cKey));
        EXPECT_EQ(ValueDigest(Handle(out.hServerKey)), OsslDigest("SHA256", sKey));
        EXPECT_EQ(Bytes(ivc, ivc + 8), cIv);
        EXPECT_EQ(Bytes(ivs, ivs + 8), sIv);
        EXPECT_EQ(ivc[8], 0xAA) << "nothing past the IV";
        // Usage of the derived objects.
        u8 bSign = 9, bEnc = 9;
        ReadObjectByte(Handle(out.hClientMacSecret), CKA_SIGN, &bSign);
        ReadObjectByte(Handle(out.hClientMacSecret), CKA_ENCRYPT, &bEnc);
        EXPECT_EQ(bSign, 1);
        EXPECT_EQ(bEnc, 0);
        ReadObjectByte(Handle(out.hServerKey), CKA_SIGN, &bSign);
        ReadObjectByte(Handle(out.hServerKey), CKA_ENCRYPT, &bEnc);
        EXPECT_EQ(bSign, 0);
        EXPECT_EQ(bEnc, 1);
        // A derived MAC secret computes the SSL3 MAC.
        const u32 L = 8;
        const CK_MECHANISM sm = Mech(CKM_SSL3_SHA1_MAC, &L, 4);
        ASSERT_EQ(m_pSession->SignInit(&sm, Handle(out.hClientMacSecret)), CKR_OK);
        Bytes mac(8);
        u32 nMac = 8;
        ASSERT_EQ(m_pSession->Sign(m_cr.data(), 32, mac.data(), &nMac), CKR_OK);
        EXPECT_EQ(mac, Ssl3Mac("SHA1", cMac, m_cr, 8));
    }
}

TEST_F(SessionDerive, HostileParameterBlocks)
{
    IObject* pMaster = Secret(CKK_GENERIC_SECRET, RandomBytes(48));
    SAttrs t;
    MatTemplate(t);
    u32 n = t.n(), h = 0;
    CK_SSL3_KEY_MAT_OUT out{};
    // A valid request that each case copies and then spoils or stretches in its own way. The
    // copies all point to the same out, which is why the loop has to reset it.
    const CK_SSL3_KEY_MAT_PARAMS good{160, 128, 64, 0, {m_cr.data(), 32, m_sr.data(), 32}, &out};
    // f may change the parameter block, the mechanism that points to it, or both. An rv of
    // 0xFFFFFFFF is no real result here but means that any failure will do.
    struct SCase {
        const char* pszName;
        std::function<void(CK_SSL3_KEY_MAT_PARAMS&, CK_MECHANISM&)> f;
        CK_RV rv;
    } kCases[] = {
        {"null parameter", [](CK_SSL3_KEY_MAT_PARAMS&, CK_MECHANISM& m) { m.pParameter = nullptr; },
         CKR_MECHANISM_PARAM_INVALID},
        {"short block", [](CK_SSL3_KEY_MAT_PARAMS&, CK_MECHANISM& m) { m.ulParameterLen -= 1; },
         CKR_MECHANISM_PARAM_INVALID},
        {"length 0", [](CK_SSL3_KEY_MAT_PARAMS&, CK_MECHANISM& m) { m.ulParameterLen = 0; },
         CKR_MECHANISM_PARAM_INVALID},
        {"null client random", [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) { p.RandomInfo.pClientRandom = nullptr; },
         CKR_MECHANISM_PARAM_INVALID},
        {"null server random", [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) { p.RandomInfo.pServerRandom = nullptr; },
         CKR_MECHANISM_PARAM_INVALID},
        {"null output", [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) { p.pReturnedKeyMaterial = nullptr; },
         CKR_MECHANISM_PARAM_INVALID},
        {"huge MAC", [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) { p.ulMacSizeInBits = 0xFFFFFFFF; },
         CKR_MECHANISM_PARAM_INVALID},
        {"huge key", [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) { p.ulKeySizeInBits = 257 * 8; },
         CKR_MECHANISM_PARAM_INVALID},
        {"huge IV", [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) { p.ulIVSizeInBits = 33 * 8; },
         CKR_MECHANISM_PARAM_INVALID},
        {"export IV over 128 bits",
         [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) {
             p.bIsExport = 1;
             // 136 bits are 17 bytes, one more than the MD5 value from which an export IV is
             // taken. The same size would be within the 32-byte limit for a domestic IV.
             p.ulIVSizeInBits = 136;
         },
         CKR_MECHANISM_PARAM_INVALID},
        {"largest sizes",
         [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) {
             // The upper limits themselves are accepted: 256 bytes for MAC secret and key, 32 for
             // the IV. One byte more is refused for key and IV in the cases above. Together they
             // ask for 2 * (256 + 256 + 32) = 1088 bytes, or 68 MD5 blocks.
             p.ulMacSizeInBits = 256 * 8;
             p.ulKeySizeInBits = 256 * 8;
             p.ulIVSizeInBits = 32 * 8;
         },
         CKR_OK},
        {"no MAC secret: a value of 0 bytes is refused",
         [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) { p.ulMacSizeInBits = 0; }, 0xFFFFFFFF},
        {"null randoms of length 0",
         [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) {
             // A null random is an error only when its length is not 0, as the two null cases
             // above keep their length of 32.
             p.RandomInfo = CK_SSL3_RANDOM_DATA{nullptr, 0, nullptr, 0};
         },
         CKR_OK},
        {"null IV pointers",
         [](CK_SSL3_KEY_MAT_PARAMS& p, CK_MECHANISM&) {
             // This writes through to the shared out, so it works only because the loop sets the
             // IV pointers before it calls f.
             p.pReturnedKeyMaterial->pIVClient = nullptr;
             p.pReturnedKeyMaterial->pIVServer = nullptr;
         },
         CKR_OK},
    };
    for (SCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        // Handles left over from the case before would spoil the check for 0 after a refusal.
        out = CK_SSL3_KEY_MAT_OUT{};
        CK_SSL3_KEY_MAT_PARAMS p = good;
        // The IVs live in a block just large enough.
        std::vector<u8> ivc(32), ivs(32);
        out.pIVClient = ivc.data();
        out.pIVServer = ivs.data();
        CK_MECHANISM m = Mech(CKM_SSL3_KEY_AND_MAC_DERIVE, &p, sizeof(p));
        // m already points to p, so changes f makes to p reach DeriveKey without building the
        // mechanism again.
        c.f(p, m);
        const CK_RV rv = m_pSession->DeriveKey(&m, pMaster, t.p(), &n, &h);
        if (c.rv == 0xFFFFFFFF) {
            EXPECT_NE(rv, CKR_OK);
        } else {
            EXPECT_EQ(rv, c.rv);
        }
        if (rv == CKR_OK) {
            EXPECT_NE(out.hClientKey, 0u);
            EXPECT_NE(out.hServerMacSecret, 0u);
        } else {
            // A refused derivation must not hand out a key, not even one made before the error was
            // found.
            EXPECT_EQ(out.hClientKey, 0u);
        }
    }
    // The master derivation's block and its randoms.
    IObject* pPre = Secret(CKK_GENERIC_SECRET, RandomBytes(48));
    SAttrs mt;
    MasterTemplate(mt);
    u32 nm = mt.n();
    // The block starts with one fault, a null client random of length 32. The steps below mend it
    // and then shorten the length by one byte, so each refusal has a single cause.
    CK_SSL3_MASTER_KEY_DERIVE_PARAMS mp{{nullptr, 32, m_sr.data(), 32}, nullptr};
    CK_MECHANISM mm = Mech(CKM_SSL3_MASTER_KEY_DERIVE, &mp, sizeof(mp));
    EXPECT_EQ(m_pSession->DeriveKey(&mm, pPre, mt.p(), &nm, &h), CKR_MECHANISM_PARAM_INVALID);
    mp.RandomInfo.pClientRandom = m_cr.data();
    mm.ulParameterLen = sizeof(mp) - 1;
    EXPECT_EQ(m_pSession->DeriveKey(&mm, pPre, mt.p(), &nm, &h), CKR_MECHANISM_PARAM_INVALID);
    mm.ulParameterLen = sizeof(mp);
    // The version pointer is still null, which is allowed. The pre-master secret is random as
    // well, so its first two bytes need not be a real version.
    EXPECT_EQ(m_pSession->DeriveKey(&mm, pPre, mt.p(), &nm, &h), CKR_OK) << "a null version is left alone";
    EXPECT_EQ(m_pSession->DeriveKey(&mm, nullptr, mt.p(), &nm, &h), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace tokobj

namespace tokobj {
namespace {

TEST_F(SessionSecret, ClosingASessionEndsItsContexts)
{
    // The test opens a session of its own because it closes it; the fixture's m_pSession stays
    // open.
    ISession* pS = nullptr;
    ASSERT_EQ(m_pTok->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &pS), CKR_OK);
    SAttrs a;
    a.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Add(CKA_VALUE, RandomBytes(32));
    u32 n = a.n(), hMac = 0;
    // Created through pS and without CKA_TOKEN, both keys are session objects of pS. That is what
    // makes their handles invalid after the close.
    ASSERT_EQ(pS->CreateObject(a.p(), &n, &hMac), CKR_OK);
    SAttrs d;
    d.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_DES3).Add(CKA_VALUE, RandomBytes(24));
    u32 nd = d.n(), hDes = 0;
    ASSERT_EQ(pS->CreateObject(d.p(), &nd, &hDes), CKR_OK);
    COsslRsa k(1024);
    SRsaPair pair = RsaPair(k, 128, "close");
    const u32 L = 16;
    const u8 iv[8] = {};
    const CK_MECHANISM hmac = Mech(CKM_SHA256_HMAC_GENERAL, &L, 4), sha = Mech(CKM_SHA256_RSA_PKCS);
    const CK_MECHANISM cbc = Mech(CKM_DES3_CBC_PAD, iv, 8), dig = Mech(CKM_SM3);
    // Every context running, each with its hash, key or parameter copy; the session's end
    // lets go of all of them (the leak check of the sanitizer build watches).
    ASSERT_EQ(pS->SignInit(&hmac, Handle(hMac)), CKR_OK);
    ASSERT_EQ(pS->VerifyInit(&sha, pair.pPub), CKR_OK);
    ASSERT_EQ(pS->EncryptInit(&cbc, Handle(hDes)), CKR_OK);
    // One DES3 key serves two contexts at once, so closing has to release it from both before or
    // while the object goes.
    ASSERT_EQ(pS->DecryptInit(&cbc, Handle(hDes)), CKR_OK);
    ASSERT_EQ(pS->DigestInit(&dig), CKR_OK);
    const Bytes msg = RandomBytes(20);
    // The verify hash has now taken in data and gets no final call, so the close meets an
    // operation in mid-stream.
    ASSERT_EQ(pS->VerifyUpdate(msg.data(), 20), CKR_OK);
    ASSERT_EQ(m_pTok->CloseSession(pS), CKR_OK);
    EXPECT_EQ(Handle(hMac), nullptr) << "the session's objects went with it";
    EXPECT_EQ(Handle(hDes), nullptr);
}

}  // namespace
}  // namespace tokobj
