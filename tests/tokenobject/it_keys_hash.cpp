// Session keys, RSA keys and hashes of the token object model against OpenSSL, on the
// virtual token behind the smart-card service double with the user logged in.
#include <algorithm>

#include "OsslOracle.h"
#include "TokenObjFixture.h"

#include "cspp11/TSSafeHelper/Hash.h"
#include "cspp11/TSSafeHelper/Key.h"

namespace tokobj {
namespace {

// Gives each test one virtual token in slot 1, a read-write session with the user logged in, and
// the device that keys and hashes are created on. Tests go through Make or the create functions
// with m_pDev and release the objects they get; the session and token are undone in TearDown.
class KeyTest : public TokenObjTest {
protected:
    // The order matters: the token must be found before a session can be opened on it, and the
    // session must exist before the login. A failed ASSERT leaves only this method; GoogleTest
    // then skips the test body but still runs TearDown, so the members may be partly filled there.
    void SetUp() override
    {
        TokenObjTest::SetUp();
        m_pVt = &AddToken();
        ASSERT_EQ(Slots(), (std::vector<u32>{1}));
        m_pTok = Token(1);
        ASSERT_NE(m_pTok, nullptr);
        ASSERT_EQ(m_pTok->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_pSession), CKR_OK);
        ASSERT_EQ(m_pSession->Login(CKU_USER, Pin(kUserPin), Len(kUserPin)), CKR_OK);
        m_pDev = m_pTok->GetDevice();
    }
    void TearDown() override
    {
        // m_pTok is still null when SetUp stopped early. Sessions are closed before the token
        // reference is given back, and both come before the base TearDown because m_pMgr is still
        // needed here.
        if (m_pTok != nullptr) {
            m_pTok->CloseAllSessions();
            m_pMgr->ReleaseToken(m_pTok);
        }
        TokenObjTest::TearDown();
    }
    // Reports a failed creation without stopping the test and then returns null, so callers check
    // the pointer. The caller owns the returned reference and must call Release on it.
    IKey* Make(u32 nAlg, u16 wContainer = KEY_NO_CONTAINER, u16 wSel = 0, u32 nSpec = 0)
    {
        IKey* p = nullptr;
        EXPECT_EQ(IKey::CreateIKey(m_pDev, nAlg, wContainer, wSel, nSpec, &p), TSR_OK);
        return p;
    }

    // None of these four pointers is deleted here. The session goes with CloseAllSessions, and the
    // device is taken from the token, so it is used only while m_pTok is held.
    vtoken::CVirtualToken* m_pVt = nullptr;
    IToken* m_pTok = nullptr;
    ISession* m_pSession = nullptr;
    IDevice* m_pDev = nullptr;
};

// ALGID_3DES_112 falls into the last case with ALGID_SM4: 16 bytes of key, against 24 for
// ALGID_3DES.
u32 KeyLen(u32 a) { return a == ALGID_DES ? 8 : a == ALGID_3DES ? 24 : 16; }
u32 BlockLen(u32 a) { return a == ALGID_SM4 ? 16 : 8; }

// Runs one direction through the key by a convention and a split; returns the output.
Bytes RunKey(IKey* k, bool bEncrypt, bool bCsp, const Bytes& in, size_t nSplit, u32 nBlock)
{
    // Padding adds at most one block, 16 bytes for SM4, so 32 spare bytes are enough for each path
    // below.
    Bytes out(in.size() + 32);
    u32 nTotal = 0;
    const u32 bUse = bCsp ? 1 : 0;
    if (bEncrypt)
        EXPECT_EQ(k->EncryptInit(bUse), TSR_OK);
    else
        EXPECT_EQ(k->DecryptInit(), TSR_OK);
    if (!bCsp && nSplit == 0) {
        // Single part, with a size query first.
        u32 nIn = static_cast<u32>(in.size()), nOut = 0;
        // The null output makes this a size query. The second call passes the same data and the
        // same nIn, so the query must neither consume input nor end the operation.
        TSRV rv = bEncrypt ? k->EncryptFinal(in.data(), &nIn, nullptr, &nOut, 0)
                           : k->DecryptFinal(in.data(), &nIn, nullptr, &nOut, 0);
        EXPECT_EQ(rv, TSR_OK);
        // The prediction may be larger than the result but not too small. When deciphering,
        // padding can remove up to one block: 64 bytes of SM4 cipher text must predict at least
        // 48.
        EXPECT_GE(nOut, bEncrypt ? in.size() : in.size() - nBlock);
        nOut = static_cast<u32>(out.size());
        rv = bEncrypt ? k->EncryptFinal(in.data(), &nIn, out.data(), &nOut, 0)
                      : k->DecryptFinal(in.data(), &nIn, out.data(), &nOut, 0);
        EXPECT_EQ(rv, TSR_OK);
        out.resize(nOut);
        return out;
    }
    if (bCsp && !bEncrypt) {
        // Whole blocks through updates, the last block deciphered in place by the final.
        const size_t nLast = in.size() - nBlock;
        u32 nIn = static_cast<u32>(nLast), nOut = static_cast<u32>(out.size());
        if (nLast > 0) {
            EXPECT_EQ(k->DecryptUpdate(in.data(), &nIn, out.data(), &nOut, 1), TSR_OK);
            nTotal = nOut;
        }
        // The output position gets the last cipher block before the call, so input and output
        // pointers show the same bytes and the result is the same whichever one the key reads.
        std::memcpy(out.data() + nTotal, in.data() + nLast, nBlock);
        nIn = nBlock;
        // Goes in as room for one block and comes back as the plain length of that block. For a
        // 53-byte message under SM4 that is 5, giving 48 + 5 in the resize.
        nOut = nBlock;
        EXPECT_EQ(k->DecryptFinal(in.data() + nLast, &nIn, out.data() + nTotal, &nOut, 1), TSR_OK);
        out.resize(nTotal + nOut);
        return out;
    }
    size_t off = 0;
    // In the CSP convention updates take whole blocks, so the split is rounded down. A split of 7
    // becomes 0 and everything goes to the final; 16 stays 16, which is two blocks of DES or one
    // of SM4.
    const size_t nFirst = bCsp ? (nSplit / nBlock) * nBlock : nSplit;
    // A split of 0 has returned above without CSP, so nFirst is not zero here and the loop
    // advances. The strict comparison leaves a non-empty tail: 24 bytes split by 7 run at 0, 7 and
    // 14 and leave 3, while 48 bytes split by 16 leave 16.
    while (!bCsp && off + nFirst < in.size()) {
        u32 nIn = static_cast<u32>(nFirst), nOut = 0;
        TSRV rv = bEncrypt ? k->EncryptUpdate(in.data() + off, &nIn, nullptr, &nOut, bUse)
                           : k->DecryptUpdate(in.data() + off, &nIn, nullptr, &nOut, bUse);
        EXPECT_EQ(rv, TSR_OK);
        const u32 nPredicted = nOut;
        // The room passed in shrinks by what was already written, so the key is told the true
        // space behind out.data() + nTotal.
        nOut = static_cast<u32>(out.size() - nTotal);
        rv = bEncrypt ? k->EncryptUpdate(in.data() + off, &nIn, out.data() + nTotal, &nOut, bUse)
                      : k->DecryptUpdate(in.data() + off, &nIn, out.data() + nTotal, &nOut, bUse);
        EXPECT_EQ(rv, TSR_OK);
        // An update has to predict its exact output, unlike the single-part final above, whose
        // prediction is only checked as a lower bound.
        EXPECT_EQ(nOut, nPredicted) << "size query";
        nTotal += nOut;
        off += nFirst;
    }
    // Only encryption gets here with bCsp set, since CSP decryption has returned. One update takes
    // the rounded part and leaves the remainder for the final, which needs data in this
    // convention.
    if (bCsp && nFirst > 0 && nFirst < in.size()) {
        u32 nIn = static_cast<u32>(nFirst), nOut = static_cast<u32>(out.size());
        EXPECT_EQ(k->EncryptUpdate(in.data(), &nIn, out.data(), &nOut, 1), TSR_OK);
        nTotal = nOut;
        off = nFirst;
    }
    u32 nIn = static_cast<u32>(in.size() - off), nOut = static_cast<u32>(out.size() - nTotal);
    // The two conventions end differently: CSP hands its remaining bytes to the final, while
    // PKCS#11 passes null and has already sent them through an update.
    const u8* pRest = bCsp ? in.data() + off : nullptr;
    if (!bCsp && off < in.size()) {
        // The rest through one more update, then a final without data.
        TSRV rv = bEncrypt ? k->EncryptUpdate(in.data() + off, &nIn, out.data() + nTotal, &nOut, 0)
                           : k->DecryptUpdate(in.data() + off, &nIn, out.data() + nTotal, &nOut, 0);
        EXPECT_EQ(rv, TSR_OK);
        nTotal += nOut;
        // The tail has been consumed, so the final is told there is no input and only brings out
        // what the cipher still holds, such as the padded block.
        nIn = 0;
        nOut = static_cast<u32>(out.size() - nTotal);
    }
    TSRV rv = bEncrypt ? k->EncryptFinal(pRest, &nIn, out.data() + nTotal, &nOut, bUse)
                       : k->DecryptFinal(pRest, &nIn, out.data() + nTotal, &nOut, bUse);
    EXPECT_EQ(rv, TSR_OK);
    out.resize(nTotal + nOut);
    return out;
}

// Runs each cipher, mode and padding through five call patterns, 80 cases in all, with a new key
// object, key and IV for each one. Both directions are compared with OpenSSL's result.
TEST_F(KeyTest, SessionKeysAgainstOpenSSL)
{
    for (u32 nAlg : {ALGID_DES, ALGID_3DES_112, ALGID_3DES, ALGID_SM4}) {
        for (u32 nMode : {SYMM_MODE_ECB, SYMM_MODE_CBC}) {
            for (u32 nPad : {0u, 1u}) {
                for (bool bCsp : {false, true}) {
                    for (size_t nSplit : {size_t(0), size_t(7), size_t(16)}) {
                        // Under CSP a split of 0 would repeat the split of 7, because both round
                        // down to no update at all.
                        if (bCsp && nSplit == 0)
                            continue;
                        SCOPED_TRACE(testing::Message() << std::hex << "alg 0x" << nAlg << " mode " << nMode << " pad "
                                                        << nPad << " csp " << bCsp << std::dec << " split " << nSplit);
                        IKey* k = Make(nAlg);
                        ASSERT_NE(k, nullptr);
                        EXPECT_EQ(k->GetContainerIndex(), KEY_NO_CONTAINER);
                        EXPECT_EQ(k->GetKeySpec(), KEY_SPEC_SESSION);
                        const u32 nBlock = BlockLen(nAlg);
                        const Bytes key = RandomBytes(KeyLen(nAlg));
                        const Bytes iv = RandomBytes(nBlock);
                        const u32 nKeyLen = static_cast<u32>(key.size()), nFlags = 0, nType = 0;
                        // The key has to be imported before the parameters: setting KP_IV without
                        // a key is refused, as the next test shows.
                        ASSERT_EQ(k->Import(&nType, key.data(), &nKeyLen, &nFlags), TSR_OK);
                        u32 id = KP_MODE;
                        ASSERT_EQ(k->SetParam(&id, reinterpret_cast<const u8*>(&nMode)), TSR_OK);
                        id = KP_PADDING;
                        ASSERT_EQ(k->SetParam(&id, reinterpret_cast<const u8*>(&nPad)), TSR_OK);
                        // id stays KP_IV from here on, and the second SetParam after the
                        // encryption relies on that.
                        id = KP_IV;
                        ASSERT_EQ(k->SetParam(&id, iv.data()), TSR_OK);
                        // Without padding the length must be whole blocks, as the final refuses a
                        // part block. With padding the 5 extra bytes force a partly filled last
                        // block: for SM4, 53 bytes become 64.
                        const Bytes plain = RandomBytes(3 * nBlock + (nPad ? 5 : 0));
                        const Bytes expect = OsslCipher(nAlg, nMode, key, iv, plain, true, nPad != 0);
                        const Bytes ct = RunKey(k, true, bCsp, plain, nSplit, nBlock);
                        EXPECT_EQ(ct, expect);
                        // The IV set with KP_IV starts the decryption again.
                        ASSERT_EQ(k->SetParam(&id, iv.data()), TSR_OK);
                        // Deciphers OpenSSL's cipher text and not ct, so a wrong encryption cannot
                        // be hidden by a decryption that is wrong in the same way.
                        EXPECT_EQ(RunKey(k, false, bCsp, expect, nSplit, nBlock), plain);
                        k->Release();
                    }
                }
            }
        }
    }
}

// Takes one SM4 key through its states in order: no key, refused import, key set, export, size
// queries, a failed final and a copy. Later steps depend on the state left by earlier ones, so
// they cannot be reordered freely.
TEST_F(KeyTest, SessionKeyParametersAndLengths)
{
    IKey* k = Make(ALGID_SM4);
    ASSERT_NE(k, nullptr);
    // Before a key is set nothing of the cipher's "not set" lengths is read.
    u8 buf[64];
    u32 n = sizeof(buf);
    for (u32 id : {KP_IV, KP_KEYLEN, KP_BLOCKLEN}) {
        // GetParam takes the length by pointer and may change it, so it is set again for each id.
        n = sizeof(buf);
        EXPECT_EQ(k->GetParam(&id, buf, &n), TSR_KEY_OPERATION_NOT_INITIALIZED) << id;
    }
    u32 id = KP_IV;
    EXPECT_EQ(k->SetParam(&id, buf), TSR_KEY_OPERATION_NOT_INITIALIZED);
    u32 nOut = 0;
    EXPECT_EQ(k->EncryptUpdate(buf, &n, buf, &nOut, 0), TSR_KEY_OPERATION_NOT_INITIALIZED);
    const Bytes key = RandomBytes(16);
    // SM4 needs 16 bytes, so 8 are refused. The refusal does not spoil the object: the same key
    // accepts the full length right after.
    u32 nLen = 8, nFlags = 1, nType = 0;
    EXPECT_EQ(k->Import(&nType, key.data(), &nLen, &nFlags), TSR_KEY_LEN);
    nLen = 16;
    ASSERT_EQ(k->Import(&nType, key.data(), &nLen, &nFlags), TSR_OK);
    u32 v = 0;
    n = sizeof(v);
    id = KP_BLOCKLEN;
    EXPECT_EQ(k->GetParam(&id, reinterpret_cast<u8*>(&v), &n), TSR_OK);
    // The block length is reported in bits: 16 bytes times 8.
    EXPECT_EQ(v, 128u);
    id = KP_ALGID;
    EXPECT_EQ(k->GetParam(&id, reinterpret_cast<u8*>(&v), &n), TSR_OK);
    EXPECT_EQ(v, 0x6684u);
    id = KP_MODE;
    EXPECT_EQ(k->GetParam(&id, reinterpret_cast<u8*>(&v), &n), TSR_OK);
    // No mode was set on this key, so CBC is what it starts with.
    EXPECT_EQ(v, SYMM_MODE_CBC);
    id = KP_SALT;
    // An unset salt is a success with length 0, not an error; n goes in as 9 to show that it is
    // overwritten.
    n = 9;
    EXPECT_EQ(k->GetParam(&id, buf, &n), TSR_OK);
    EXPECT_EQ(n, 0u);
    id = 99;
    EXPECT_EQ(k->GetParam(&id, buf, &n), TSR_INVALID_PARAM);
    // Export: size query, a short buffer, the value.
    n = 0;
    EXPECT_EQ(k->Export(&nType, nullptr, &n), TSR_OK);
    EXPECT_EQ(n, 16u);
    // One byte short fails, but n still comes back as the needed 16, so a caller can retry with
    // the right size.
    n = 15;
    EXPECT_EQ(k->Export(&nType, buf, &n), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    n = sizeof(buf);
    ASSERT_EQ(k->Export(&nType, buf, &n), TSR_OK);
    EXPECT_EQ(Bytes(buf, buf + n), key);
    // A PKCS#11 decryption size query with padding: the last block is kept back.
    ASSERT_EQ(k->DecryptInit(), TSR_OK);
    // Padding was not set here either, so it is on from the start. Of 32 bytes the second block
    // might be the last and carry padding, so only 16 can be given out. Of 40 bytes the 8 left
    // over show that more must follow, so both whole blocks, 32 bytes, can go. The second answer
    // counts from zero because the first was only a query.
    u32 nIn = 32;
    EXPECT_EQ(k->DecryptUpdate(buf, &nIn, nullptr, &nOut, 0), TSR_OK);
    EXPECT_EQ(nOut, 16u);
    nIn = 40;
    EXPECT_EQ(k->DecryptUpdate(buf, &nIn, nullptr, &nOut, 0), TSR_OK);
    EXPECT_EQ(nOut, 32u);
    // Without padding a final over a part block is refused and ends the operation.
    u32 nNone = 0;
    id = KP_PADDING;
    ASSERT_EQ(k->SetParam(&id, reinterpret_cast<const u8*>(&nNone)), TSR_OK);
    ASSERT_EQ(k->EncryptInit(0), TSR_OK);
    // The input pointer of the final is null, so the length has to be refused before any data is
    // read.
    nIn = 15;
    nOut = sizeof(buf);
    EXPECT_EQ(k->EncryptFinal(nullptr, &nIn, buf, &nOut, 0), CKR_DATA_LEN_RANGE);
    // The failed final has ended the operation, so an update now needs a new EncryptInit. nOut
    // went into the final as 64 and is 0 after the two refused calls.
    EXPECT_EQ(k->EncryptUpdate(buf, &nIn, buf, &nOut, 0), TSR_KEY_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(nOut, 0u);
    IKey* pDup = nullptr;
    ASSERT_EQ(k->Duplicate(&pDup), TSR_OK);
    EXPECT_NE(pDup->EncryptInit(0), TSR_OK) << "the copy holds no key";
    // The copy is an object of its own and is released apart from k, which is used again below.
    pDup->Release();
    EXPECT_EQ(k->Sign(buf, &nIn, buf, &nOut), TSR_NOT_SUPPORTED);
    k->Release();

    IKey* pBad = nullptr;
    for (u32 a : {0x104u, 0x108u, 0x10Cu, 0x203u, 0x403u})
        EXPECT_EQ(IKey::CreateIKey(m_pDev, a, 0, 0, 1, &pBad), TSR_ALG_NOT_SUPPORTED) << a;
    // Selector 1 is passed in, yet the file selector must read KEY_NO_CONTAINER, because a key
    // outside any container has no key file to select.
    IKey* pSoft = Make(0x201, KEY_NO_CONTAINER, 1, KEY_SPEC_EXCHANGE);
    EXPECT_EQ(static_cast<CKeyRSA*>(pSoft)->GetFileSelector(), KEY_NO_CONTAINER);
    pSoft->Release();
}

// RSA on the token: signatures and PKCS #1 cipher texts checked by OpenSSL both ways.
TEST_F(KeyTest, RsaTokenKeyAgainstOpenSSL)
{
    // The container must exist before the key is created and generated in it.
    ASSERT_EQ(m_pDev->CreateContainer(0, 0), TSR_OK);
    IKey* k = Make(0x201, 0, 0, KEY_SPEC_EXCHANGE);
    ASSERT_NE(k, nullptr);
    u32 nFlags = 0;
    ASSERT_EQ(k->GenKey(&nFlags), TSR_OK);
    Bytes pub(1024);
    u32 nType = KEY_BLOB_PUBLIC, n = static_cast<u32>(pub.size());
    ASSERT_EQ(k->Export(&nType, pub.data(), &n), TSR_OK);
    // Export sets n to the real length; the buffer is cut to it because PkeyFromTokenForm gets the
    // whole vector, and the import at the end uses it again.
    pub.resize(n);
    EVP_PKEY* pk = PkeyFromTokenForm(pub);
    ASSERT_NE(pk, nullptr);

    // 117 bytes sign, 118 do not.
    for (u32 nData : {20u, 117u, 118u}) {
        const Bytes data = RandomBytes(nData);
        Bytes sig(128);
        u32 nSig = 128;
        const TSRV rv = k->Sign(data.data(), &nData, sig.data(), &nSig);
        if (nData == 118) {
            EXPECT_EQ(rv, TSR_DATA_ERROR);
            continue;
        }
        ASSERT_EQ(rv, TSR_OK) << nData;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
        ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        Bytes rec(128);
        size_t nRec = rec.size();
        // Recovering the content, instead of just verifying, shows exactly which bytes the token
        // signed: the data itself with nothing wrapped around it.
        ASSERT_EQ(EVP_PKEY_verify_recover(ctx, rec.data(), &nRec, sig.data(), nSig), 1);
        rec.resize(nRec);
        EXPECT_EQ(rec, data);
        EVP_PKEY_CTX_free(ctx);
        EXPECT_EQ(k->Verify(data.data(), &nData, sig.data(), &nSig), TSR_OK);
        Bytes other = data;
        // A single changed bit must be reported as a mismatch, a different code from bad input.
        other[0] ^= 1;
        EXPECT_EQ(k->Verify(other.data(), &nData, sig.data(), &nSig), TSR_SIGNATURE_MISMATCH);
    }

    // OpenSSL enciphers, the token deciphers; short and exact buffers.
    const Bytes msg = RandomBytes(40);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes ct(128);
    size_t nCt = ct.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, ct.data(), &nCt, msg.data(), msg.size()), 1);
    // A raw block without the zero byte after the padding.
    Bytes bad(128, 0x5A);
    // The leading zero keeps the number below the modulus, which raw RSA requires. The remaining
    // bytes are all 0x5A, so no zero byte marks the end of the padding and unpadding has to fail.
    bad[0] = 0x00;
    bad[1] = 0x02;
    Bytes badCt(128);
    size_t nBad = badCt.size();
    // The same context is switched to raw mode, so OpenSSL enciphers the malformed block as it
    // stands instead of padding it properly.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, badCt.data(), &nBad, bad.data(), bad.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    u32 nIn = 128, nOut = 0;
    EXPECT_EQ(k->PrivateDecrypt(ct.data(), &nIn, nullptr, &nOut, 1), TSR_OK);
    // The query answers with the full block, since the message length is not known until the block
    // is deciphered. The next call, one byte short, does report the true 40.
    EXPECT_EQ(nOut, 128u);
    Bytes out(128);
    nOut = 39;
    EXPECT_EQ(k->PrivateDecrypt(ct.data(), &nIn, out.data(), &nOut, 1), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(nOut, 40u);
    nOut = 40;
    ASSERT_EQ(k->PrivateDecrypt(ct.data(), &nIn, out.data(), &nOut, 1), TSR_OK);
    out.resize(nOut);
    EXPECT_EQ(out, msg);
    nOut = 128;
    EXPECT_EQ(k->PrivateDecrypt(badCt.data(), &nIn, out.data(), &nOut, 1), TSR_DATA_ERROR);
    // A cipher text one byte short of the block is refused as a bad parameter, apart from the data
    // error for bad padding.
    nIn = 127;
    EXPECT_EQ(k->PrivateDecrypt(ct.data(), &nIn, out.data(), &nOut, 1), TSR_INVALID_PARAM);

    // Our public encryption, deciphered by the token.
    u32 nMsg = static_cast<u32>(msg.size());
    Bytes ours(128);
    // The output is a full 128-byte block whatever the message length, so 127 is too small even
    // for 40 bytes of message.
    nOut = 127;
    EXPECT_EQ(k->PublicEncrypt(msg.data(), &nMsg, ours.data(), &nOut, 1), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(nOut, 128u);
    nOut = 128;
    ASSERT_EQ(k->PublicEncrypt(msg.data(), &nMsg, ours.data(), &nOut, 1), TSR_OK);
    Bytes back(128);
    nIn = 128;
    nOut = 128;
    ASSERT_EQ(k->PrivateDecrypt(ours.data(), &nIn, back.data(), &nOut, 1), TSR_OK);
    back.resize(nOut);
    EXPECT_EQ(back, msg);
    EVP_PKEY_free(pk);

    u32 id = KP_ALGID, v = 0;
    n = 4;
    EXPECT_EQ(k->GetParam(&id, reinterpret_cast<u8*>(&v), &n), TSR_OK);
    // The id reported is not the 0x201 the key was created with; callers must not compare the two.
    EXPECT_EQ(v, 0xA400u);
    nType = KEY_BLOB_PUBLIC;
    EXPECT_EQ(k->Import(&nType, pub.data(), &n, &nFlags), TSR_KEY_IMPORT);
    k->Release();
}

// A software key holds only the public key it is given.
TEST_F(KeyTest, RsaSoftwareKeyAgainstOpenSSL)
{
    COsslRsa rsa(1024);
    // This second key pair only serves to make a well-formed signature by the wrong key.
    COsslRsa other(1024);
    IKey* k = Make(0x201, KEY_NO_CONTAINER, 0, KEY_SPEC_EXCHANGE);
    ASSERT_NE(k, nullptr);
    const Bytes form = rsa.TokenForm();
    u32 nType = KEY_BLOB_PUBLIC, n = static_cast<u32>(form.size()), nFlags = 0;
    nType = KEY_BLOB_PRIVATE;
    // A refused private blob leaves the object usable: the public import that follows must
    // succeed.
    EXPECT_EQ(k->Import(&nType, form.data(), &n, &nFlags), 0xE2000305u);
    nType = KEY_BLOB_PUBLIC;
    ASSERT_EQ(k->Import(&nType, form.data(), &n, &nFlags), TSR_OK);
    EXPECT_EQ(k->GetContainerIndex(), KEY_NO_CONTAINER) << "a software key stays on no container";
    EXPECT_EQ(k->GenKey(&nFlags), TSR_KEY_UNUSABLE);

    const Bytes data = RandomBytes(36);
    u32 nData = static_cast<u32>(data.size());
    const Bytes sig = rsa.Run(true, true, data, RSA_PKCS1_PADDING);
    // Same data and same padding as sig, so the mismatch below can only come from the key.
    const Bytes wrong = other.Run(true, true, data, RSA_PKCS1_PADDING);
    u32 nSig = static_cast<u32>(sig.size());
    EXPECT_EQ(k->Verify(data.data(), &nData, sig.data(), &nSig), TSR_OK);
    EXPECT_EQ(k->Verify(data.data(), &nData, wrong.data(), &nSig), TSR_SIGNATURE_MISMATCH);
    Bytes ct(128);
    u32 nCt = 128;
    ASSERT_EQ(k->PublicEncrypt(data.data(), &nData, ct.data(), &nCt, 1), TSR_OK);
    EXPECT_EQ(rsa.Run(true, false, ct, RSA_PKCS1_PADDING), data);
    // Raw: exactly one block.
    Bytes block = RandomBytes(128);
    // Keeps the random block below the modulus, as raw RSA needs. The last argument of
    // PublicEncrypt is 0 here for no padding, where the call above passed 1 for PKCS #1.
    block[0] = 0;
    u32 nBlock = 128;
    ASSERT_EQ(k->PublicEncrypt(block.data(), &nBlock, ct.data(), &nCt, 0), TSR_OK);
    EXPECT_EQ(rsa.Run(true, false, ct, RSA_NO_PADDING), block);
    u32 nOut = 0;
    // Even a size query is refused, as there is no private key to decipher with.
    EXPECT_EQ(k->PrivateDecrypt(ct.data(), &nCt, nullptr, &nOut, 1), TSR_KEY_UNUSABLE);
    k->Release();
}

// Takes each hash id from creation through Init, data, size and value to a copy, and compares the
// value with OpenSSL. Reading the value closes the hash for more data. The part after the loop
// covers refused creation and a value set from outside.
TEST_F(KeyTest, HashEveryIdAgainstOpenSSL)
{
    const Bytes data = RandomBytes(1000);
    // A null name marks 0x404, whose value is the MD5 digest followed by the SHA1 digest, 16 + 20
    // = 36 bytes, so it is put together from two OpenSSL calls.
    struct {
        u32 id;
        const char* name;
        u32 calg;
    } rows[] = {{0x403, "MD5", 0x8003},
                {0x405, "SM3", 0x8083},
                {0x406, "SHA1", 0x8004},
                {0x407, "SHA256", 0x800C},
                {0x404, nullptr, 0x8008}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        IHash* h = nullptr;
        ASSERT_EQ(IHash::CreateIHash(m_pDev, &r.id, &h), TSR_OK);
        u32 id = HP_ALGID, v = 0, n = 4;
        // Creating the hash with an id is not enough; until Init is called, even the algorithm id
        // cannot be read.
        EXPECT_EQ(h->GetHashParam(&id, reinterpret_cast<u8*>(&v), &n), TSR_HASH_NOT_INIT);
        ASSERT_EQ(h->Init(&r.id), TSR_OK);
        EXPECT_EQ(h->GetHashParam(&id, reinterpret_cast<u8*>(&v), &n), TSR_OK);
        EXPECT_EQ(v, r.calg);
        // 300 is not a multiple of the 64-byte block of these hashes: 44 bytes are left after four
        // blocks and must be carried into the second call.
        ASSERT_EQ(h->HashData(data.data(), 300), TSR_OK);
        ASSERT_EQ(h->HashData(data.data() + 300, 700), TSR_OK);
        Bytes expect = r.name != nullptr ? OsslDigest(r.name, data) : OsslDigest("MD5", data);
        if (r.name == nullptr) {
            const Bytes sha = OsslDigest("SHA1", data);
            expect.insert(expect.end(), sha.begin(), sha.end());
        }
        id = HP_HASHSIZE;
        EXPECT_EQ(h->GetHashParam(&id, reinterpret_cast<u8*>(&v), &n), TSR_OK);
        EXPECT_EQ(v, expect.size());
        id = HP_HASHVAL;
        n = 0;
        EXPECT_EQ(h->GetHashParam(&id, nullptr, &n), TSR_OK);
        EXPECT_EQ(n, expect.size());
        Bytes got(n);
        ASSERT_EQ(h->GetHashParam(&id, got.data(), &n), TSR_OK);
        EXPECT_EQ(got, expect);
        // The first read finished the hash. A second one must return the same bytes instead of
        // finishing again.
        ASSERT_EQ(h->GetHashParam(&id, got.data(), &n), TSR_OK);
        EXPECT_EQ(got, expect) << "the kept value";
        EXPECT_EQ(h->HashData(data.data(), 1), TSR_HASH_NOT_INIT);
        IHash* d = nullptr;
        // A copy of a finished hash carries its value along and has its own reference to release.
        ASSERT_EQ(h->Duplicate(&d), TSR_OK);
        Bytes dup(n);
        ASSERT_EQ(d->GetHashParam(&id, dup.data(), &n), TSR_OK);
        EXPECT_EQ(dup, expect);
        d->Release();
        h->Release();
    }
    IHash* h = nullptr;
    u32 bad = 0x408;
    EXPECT_EQ(IHash::CreateIHash(m_pDev, &bad, &h), TSR_ALG_NOT_SUPPORTED);
    bad = 0x406;
    EXPECT_EQ(IHash::CreateIHash(nullptr, &bad, &h), TSR_INVALID_PARAM);
    ASSERT_EQ(IHash::CreateIHash(m_pDev, &bad, &h), TSR_OK);
    ASSERT_EQ(h->Init(&bad), TSR_OK);
    // SetHashParam takes no length, so the buffer must be as long as the digest of the chosen
    // algorithm, 20 bytes for SHA1.
    const Bytes given = RandomBytes(20);
    u32 id = HP_HASHVAL, n = 20;
    ASSERT_EQ(h->SetHashParam(&id, given.data()), TSR_OK);
    Bytes got(20);
    ASSERT_EQ(h->GetHashParam(&id, got.data(), &n), TSR_OK);
    EXPECT_EQ(got, given);
    // Once the hash has a value, it cannot be replaced by another set.
    EXPECT_EQ(h->SetHashParam(&id, given.data()), TSR_DATA_ERROR);
    h->Release();
}

// A hash value may be a secret (the SSL3 derivations set their master secret as one): it
// does not outlive the hash object.
TEST_F(KeyTest, HashValueIsWipedAtTheEnd)
{
    // 20 bytes match the digest length of 0x406, so the same array serves as a value to set and as
    // data to hash.
    const Bytes secret(20, 0x5C);
    for (bool bSet : {true, false}) {
        SCOPED_TRACE(bSet);
        // The object is built in a local buffer so that its bytes can still be looked at after the
        // destructor has run. The alignment is needed for placement new.
        alignas(CHash) unsigned char storage[sizeof(CHash)];
        CHash* h = new (storage) CHash(m_pDev);
        u32 alg = 0x406, id = HP_HASHVAL, n = 20;
        ASSERT_EQ(h->Init(&alg), TSR_OK);
        Bytes value = secret;
        if (bSet) {
            ASSERT_EQ(h->SetHashParam(&id, secret.data()), TSR_OK);
        } else {
            ASSERT_EQ(h->HashData(secret.data(), 20), TSR_OK);
            // In this round the digest replaces the secret in value, so the search below looks for
            // the computed hash.
            ASSERT_EQ(h->GetHashParam(&id, value.data(), &n), TSR_OK);
        }
        // Called by hand because the storage belongs to this function and is not freed with
        // delete.
        h->~CHash();
        const unsigned char* pBegin = storage;
        const unsigned char* pEnd = storage + sizeof(storage);
        // std::search returns the end when the sequence is not found. It covers the bytes of the
        // object itself, not memory the object may point to.
        EXPECT_EQ(std::search(pBegin, pEnd, value.begin(), value.end()), pEnd) << "the value is gone";
    }
}

}  // namespace
}  // namespace tokobj

namespace tokobj {
namespace {

// The manager's and the caller's references go while a key still holds one of the token's
// session-key slots: the session keeps the token (and its device) until it is closed.
TEST_F(TokenObjTest, TokenReferencesDroppedWhileAKeyHoldsASlot)
{
    // This test uses the base fixture because it drops the token references itself; the TearDown
    // of KeyTest would release the token once more.
    AddToken();
    ASSERT_EQ(Slots(), (std::vector<u32>{1}));
    IToken* p = Token(1);
    ASSERT_NE(p, nullptr);
    ISession* s = nullptr;
    ASSERT_EQ(p->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(s->Login(CKU_USER, Pin(kUserPin), Len(kUserPin)), CKR_OK);
    IKey* k = nullptr;
    ASSERT_EQ(IKey::CreateIKey(p->GetDevice(), ALGID_SM4, KEY_NO_CONTAINER, 0, 0, &k), TSR_OK);
    const Bytes key = RandomBytes(16);
    u32 n = 16, nFlags = 0, nType = 0;
    ASSERT_EQ(k->Import(&nType, key.data(), &n, &nFlags), TSR_OK);
    ASSERT_EQ(k->EncryptInit(0), TSR_OK);
    Bytes in = RandomBytes(32), out(64);
    u32 nIn = 32, nOut = 64;
    ASSERT_EQ(k->EncryptUpdate(in.data(), &nIn, out.data(), &nOut, 0), TSR_OK);  // the slot is held now
    EXPECT_EQ(m_pMgr->CloseToken(1), TSR_OK);
    // After CloseToken the manager no longer knows this token, hence the invalid handle. p can
    // still be called on the next line because the open session keeps it alive.
    EXPECT_EQ(m_pMgr->ReleaseToken(p), TSR_INVALID_HANDLE);
    EXPECT_EQ(p->IsRemoved(), 1u);
    // The key still reaches a live device; closing the session then ends the token.
    k->Release();
    // This drops the last hold on the token, so neither p nor s may be used afterwards. The close
    // reports the removed device instead of TSR_OK.
    EXPECT_EQ(p->CloseSession(s), TSR_DEVICE_REMOVED);
}

}  // namespace
}  // namespace tokobj
