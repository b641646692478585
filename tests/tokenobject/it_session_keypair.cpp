// Key pairs generated on the virtual token through a session: the template rules, each
// refusal compared against the token's whole saved state (nothing reached the token), and a
// generated pair whose private key signs what OpenSSL verifies with the public key file.
#include <functional>
#include <memory>

#include "SessionObjFixture.h"

#include "cspp11/TSSafeHelper/SessionMech.h"

#include "cspp11/TSSafeHelper/Object/SecretKeyObj.h"

namespace tokobj {
namespace {

// An OpenSSL public key from an RSA public-key file of the token ('n' and 'e' items).
EVP_PKEY* PkeyFromKeyFile(const Bytes& file)
{
    Bytes form;
    for (const auto& it : Items(file)) {
        // Each item is written as one tag byte, a two-byte big-endian length and the value, so a
        // 128-byte modulus follows the bytes 'n', 0x00, 0x80. A value longer than 65535 bytes
        // would not fit this length field.
        form.push_back(static_cast<u8>(it.first));
        form.push_back(static_cast<u8>(it.second.size() >> 8));
        form.push_back(static_cast<u8>(it.second.size()));
        form.insert(form.end(), it.second.begin(), it.second.end());
    }
    return PkeyFromTokenForm(form);
}

// Undoes an RSA signature with the public key and returns the data found under the PKCS#1 padding.
// A failed step skips the later ones and gives an empty result, so a caller comparing with
// non-empty data sees the failure. The caller keeps ownership of pk.
Bytes OsslVerifyRecover(EVP_PKEY* pk, const Bytes& sig)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pk, nullptr);
    // 512 bytes hold the result for keys of up to 4096 bits. n goes in as this capacity and comes
    // back as the recovered length.
    Bytes out(512);
    size_t n = out.size();
    int ok = EVP_PKEY_verify_recover_init(ctx);
    if (ok == 1)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    if (ok == 1)
        ok = EVP_PKEY_verify_recover(ctx, out.data(), &n, sig.data(), sig.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok == 1 ? n : 0);
    return out;
}

// The two halves of one request together with the mechanism that Generate passes on, so that a
// table row can alter any of them through a single reference.
struct SPairTemplates {
    SAttrs pub, pri;
    u32 nMech = 0;
};

// A valid request for a signature pair. The order of the public entries matters: the refusal table
// reaches them by position, with CKA_TOKEN at 0, the label at 1, the modulus bits at 2, the
// exponent at 3, CKA_VERIFY at 4 and CKA_ENCRYPT at 5. New entries belong at the end.
SPairTemplates SignaturePair(const std::string& strLabel, u32 nBits = 1024)
{
    SPairTemplates t;
    t.pub.B(CKA_TOKEN, 1).S(CKA_LABEL, strLabel).U32(CKA_MODULUS_BITS, nBits);
    // The exponent is given as big-endian bytes: 01 00 01 is 65537.
    t.pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).B(CKA_VERIFY, 1).B(CKA_ENCRYPT, 0);
    // The private half carries no CKA_TOKEN of its own. GeneratedPairSignsForOpenSsl checks that
    // the key still ends up as a token object.
    t.pri.S(CKA_LABEL, strLabel).B(CKA_PRIVATE, 1).B(CKA_SIGN, 1).B(CKA_DECRYPT, 0);
    return t;
}

class KeyPairTest : public SessionObjTest {
protected:
    // The default nPubCount means the template's own length. Any other value is passed as it is,
    // which lets a row claim 0 entries while the array pointer stays valid.
    CK_RV Generate(ISession* pS, SPairTemplates& t, u32* phPub, u32* phPri, u32 nPubCount = 0xFFFFFFFFu)
    {
        CK_MECHANISM m{t.nMech, nullptr, 0};
        const u32 nPub = nPubCount == 0xFFFFFFFFu ? t.pub.n() : nPubCount, nPri = t.pri.n();
        return pS->GenerateKeyPair(&m, t.pub.p(), &nPub, t.pri.p(), &nPri, phPub, phPri);
    }
};

// One way to spoil a valid request, and the code it must give. The defaults describe a logged-in
// user in a read-write session, so a row names only what differs from a request that would
// succeed.
struct SRefusal {
    const char* szName;
    std::function<void(SPairTemplates&)> fnChange;
    CK_RV rv;
    u32 nLogin = TOKEN_LOGIN_USER;
    bool bReadOnly = false;
    u32 nPubCount = 0xFFFFFFFFu;
};

std::vector<SRefusal> Refusals()
{
    // Each row breaks one thing. encryptWithoutDecrypt sets entry 5, CKA_ENCRYPT, while the
    // private half keeps CKA_DECRYPT at 0; signWithoutVerify drops entry 4, CKA_VERIFY, while
    // CKA_SIGN stays 1; exponent turns 01 00 01 into 01 00 03. privateDuplicate repeats CKA_SIGN
    // with the same value, so even an agreeing duplicate is refused.
    return {
        {"mechanism", [](SPairTemplates& t) { t.nMech = 1; }, CKR_MECHANISM_INVALID},
        {"pubCount0", [](SPairTemplates&) {}, CKR_ARGUMENTS_BAD, TOKEN_LOGIN_USER, false, 0},
        {"encryptWithoutDecrypt", [](SPairTemplates& t) { (*t.pub.store[5])[0] = 1; }, CKR_TEMPLATE_INCONSISTENT},
        {"signWithoutVerify", [](SPairTemplates& t) { t.pub.v.erase(t.pub.v.begin() + 4); }, CKR_TEMPLATE_INCONSISTENT},
        {"privateNamesCardAlg", [](SPairTemplates& t) { t.pri.B(CKA_VENDOR_CARD_ALG, 0xA1); },
         CKR_TEMPLATE_INCONSISTENT},
        {"privateNamesFid", [](SPairTemplates& t) { t.pri.Fid(0xEF11); }, CKR_TEMPLATE_INCONSISTENT},
        {"privateSessionHalf", [](SPairTemplates& t) { t.pri.B(CKA_TOKEN, 0); }, CKR_TEMPLATE_INCONSISTENT},
        {"privateUnknownAttr", [](SPairTemplates& t) { t.pri.B(CKA_CERTIFICATE_TYPE, 0); }, CKR_ATTRIBUTE_TYPE_INVALID},
        {"privateComponent", [](SPairTemplates& t) { t.pri.Add(CKA_PRIME_1, Bytes(64, 7)); },
         CKR_TEMPLATE_INCONSISTENT},
        {"privateDuplicate", [](SPairTemplates& t) { t.pri.B(CKA_SIGN, 1); }, CKR_TEMPLATE_INCONSISTENT},
        {"notAnAttribute", [](SPairTemplates& t) { t.pub.B(0x7777, 1); }, CKR_ATTRIBUTE_TYPE_INVALID},
        {"modulusBits",
         [](SPairTemplates& t) {
             // The new size overwrites the four bytes already stored for CKA_MODULUS_BITS. The
             // entry's length stays right, so the refusal is about the value 1536 itself.
             const u32 nBits = 1536;
             std::memcpy(t.pub.store[2]->data(), &nBits, 4);
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"exponent", [](SPairTemplates& t) { (*t.pub.store[3])[2] = 3; }, CKR_TEMPLATE_INCONSISTENT},
        {"vendorKeyTypeTooLong",
         [](SPairTemplates& t) {
             // The success test uses this mechanism with a four-byte CKA_KEY_TYPE. Here the value
             // has five bytes, one too many.
             t.nMech = 0x80000402u;
             t.pub.Add(CKA_KEY_TYPE, Bytes(5, 0));
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"sessionPair", [](SPairTemplates& t) { (*t.pub.store[0])[0] = 0; }, CKR_FUNCTION_NOT_SUPPORTED},
        {"readOnlySession", [](SPairTemplates&) {}, CKR_SESSION_READ_ONLY, TOKEN_LOGIN_USER, true},
        {"privateWithoutUser", [](SPairTemplates&) {}, CKR_USER_NOT_LOGGED_IN, TOKEN_LOGIN_NONE},
        {"privateWithSO", [](SPairTemplates&) {}, CKR_USER_NOT_LOGGED_IN, TOKEN_LOGIN_SO},
    };
}

class KeyPairRefusal : public KeyPairTest, public ::testing::WithParamInterface<SRefusal> {};

TEST_P(KeyPairRefusal, LeavesTheTokenAsItWas)
{
    const SRefusal& c = GetParam();
    SPairTemplates t = SignaturePair("pair");
    c.fnChange(t);
    LoginAs(c.nLogin);
    ISession* pS = m_pSession;
    if (c.bReadOnly) {
        ASSERT_EQ(m_pTok->OpenSession(kRO, nullptr, nullptr, &pS), CKR_OK);
    }
    // Taken after the login and the opening of the session, so that whatever those two change is
    // already in it and a difference can come only from the calls below.
    const std::vector<uint8_t> before = m_pVt->SaveState();
    // Both handles start as a non-zero value, so finding 0 afterwards proves that the refused call
    // cleared them.
    u32 hPub = 0xFFFF, hPri = 0xFFFF;
    EXPECT_EQ(Generate(pS, t, &hPub, &hPri, c.nPubCount), c.rv);
    // The row with bad arguments makes no claim about the handles.
    if (c.rv != CKR_ARGUMENTS_BAD) {
        EXPECT_EQ(hPub, 0u);
        EXPECT_EQ(hPri, 0u);
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints this message and not both byte vectors
    // in full.
    EXPECT_TRUE(m_pVt->SaveState() == before) << "the token's saved state changed";
    // A search without a user leaves private objects out, so in the rows without one it is the
    // state comparison above that speaks for the private half.
    EXPECT_EQ(Find(pS), (std::vector<u32>{}));
    if (pS != m_pSession) {
        EXPECT_EQ(m_pTok->CloseSession(pS), TSR_OK);
    }
}

// szName becomes part of the test's name. GoogleTest wants these names unique and made of letters,
// digits and underscores, which a new row must respect.
INSTANTIATE_TEST_SUITE_P(Table, KeyPairRefusal, ::testing::ValuesIn(Refusals()),
                         [](const ::testing::TestParamInfo<SRefusal>& i) { return std::string(i.param.szName); });

TEST_F(KeyPairTest, GeneratedPairSignsForOpenSsl)
{
    // Both mechanisms run on the same token, one after the other. The first pair stays there,
    // which is why the second lands in the next container, with public file 0xEF24 after 0xEF22.
    for (u32 nMech : {0u, 0x80000402u}) {
        SCOPED_TRACE(nMech);
        const std::string strLabel = nMech == 0 ? "pair0" : "pair1";
        SPairTemplates t = SignaturePair(strLabel);
        t.nMech = nMech;
        if (nMech != 0) {
            t.pub.U32(CKA_KEY_TYPE, CKK_RSA);
            t.pri.U32(CKA_KEY_TYPE, CKK_RSA);
        }
        u32 hPub = 0, hPri = 0;
        ASSERT_EQ(Generate(m_pSession, t, &hPub, &hPri), CKR_OK);
        ASSERT_NE(Obj(hPub), nullptr);
        ASSERT_NE(Obj(hPri), nullptr);
        const u16 wPub = FidOf(Obj(hPub)), wPri = FidOf(Obj(hPri));
        // A private key file lies 0x10 below its public one: 0xEF22 goes with 0xEF12, and 0xEF24
        // with 0xEF14.
        EXPECT_EQ(wPri, wPub - 0x10);
        EXPECT_EQ(wPub, nMech == 0 ? 0xEF22 : 0xEF24) << "the signature pair of a container per label";
        // Both are token objects, private first.
        SAttrs byLabel;
        byLabel.S(CKA_LABEL, strLabel);
        EXPECT_EQ(Find(m_pSession, &byLabel), (std::vector<u32>{hPri, hPub}));
        // Both bytes start at 0, so a call that reported success without writing them would fail
        // the checks for 1.
        u8 bToken = 0, bPrivate = 0;
        CK_ATTRIBUTE q[2] = {{CKA_TOKEN, &bToken, 1}, {CKA_PRIVATE, &bPrivate, 1}};
        const u32 nq = 2;
        EXPECT_EQ(m_pSession->GetAttributeValue(Obj(hPri), q, &nq), CKR_OK);
        EXPECT_EQ(bToken, 1);
        EXPECT_EQ(bPrivate, 1);

        IKey* pKey = nullptr;
        ASSERT_EQ(Obj(hPri)->GetKey(&pKey), CKR_OK);
        // A 1024-bit key gives a 128-byte signature. PKCS#1 padding takes at least 11 of those
        // bytes, so up to 117 bytes of data fit and 20 are well within range.
        Bytes data(20, 0x42), sig(128);
        u32 nIn = 20, nSig = 128;
        EXPECT_EQ(pKey->Sign(data.data(), &nIn, sig.data(), &nSig), TSR_OK);
        pKey->Release();
        sig.resize(nSig);
        // The public key is read back from the token's file and not from the object in memory, so
        // the check also covers what generation stored.
        EVP_PKEY* pk = PkeyFromKeyFile(File(wPub));
        ASSERT_NE(pk, nullptr);
        // Equality with the 20 input bytes shows that Sign padded the data as given, with no
        // digest or prefix added. A signature by another key would fail the padding check and come
        // back empty.
        EXPECT_EQ(OsslVerifyRecover(pk, sig), data);
        EVP_PKEY_free(pk);
    }
}

TEST_F(KeyPairTest, NullArguments)
{
    // The templates are valid and each call below passes a single null pointer, so that pointer is
    // the only ground for the refusal.
    SPairTemplates t = SignaturePair("n");
    CK_MECHANISM m{0, nullptr, 0};
    const u32 nPub = t.pub.n(), nPri = t.pri.n();
    u32 hPub = 0, hPri = 0;
    EXPECT_EQ(m_pSession->GenerateKeyPair(nullptr, t.pub.p(), &nPub, t.pri.p(), &nPri, &hPub, &hPri),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->GenerateKeyPair(&m, t.pub.p(), &nPub, nullptr, &nPri, &hPub, &hPri), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->GenerateKeyPair(&m, t.pub.p(), &nPub, t.pri.p(), &nPri, nullptr, &hPri), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->GenerateKeyPair(&m, t.pub.p(), &nPub, t.pri.p(), &nPri, &hPub, nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace tokobj

namespace tokobj {
namespace {

const CK_RV kKeyFunctionNotPermitted = 0x68;
const CK_RV kKeyNotWrappable = 0x69;
const u32 kMechRsaPkcs = 0x1;

// Wrapping and unwrapping generic secrets with OpenSSL holding the other half of the RSA
// pair (an imported cipher key's value is never revealed, so only generic secrets and
// generated keys can be wrapped).
class WrapTest : public KeyPairTest {
protected:
    void SetUp() override
    {
        // The base class goes first because the Create calls below need its session.
        KeyPairTest::SetUp();
        m_pRsa.reset(new COsslRsa(1024));
        SAttrs pub = PubTemplate(m_pRsa->m_pKey, 128, false, "wrap");
        m_hPub = Create(m_pSession, pub);
        SAttrs pri = PriTemplate(m_pRsa->m_pKey, 128, false, "wrap");
        // The imported private half is the unwrapping key of these tests, so it gets CKA_UNWRAP.
        // The public half has no such flag, which Refusals relies on.
        pri.B(CKA_UNWRAP, 1);
        m_hPri = Create(m_pSession, pri);
    }
    // Builds a readable session secret; CKA_SENSITIVE at 0 is what lets Value read it back. The
    // order matters here too: PrivateObjectsOnlyForTheLoggedInUser changes CKA_TOKEN through
    // store[2] and reads the value from store[3].
    static SAttrs Secret(const Bytes& value, u8 bExtractable = 1)
    {
        SAttrs a;
        a.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).B(CKA_TOKEN, 0).Add(CKA_VALUE, value);
        a.B(CKA_SENSITIVE, 0).B(CKA_EXTRACTABLE, bExtractable).B(CKA_ENCRYPT, 1).B(CKA_DECRYPT, 1);
        a.B(CKA_WRAP, 1).B(CKA_UNWRAP, 1);
        return a;
    }
    // Wraps in the two PKCS#11 steps: a call with a null buffer asks for the length, then a second
    // one fills a buffer of that size. A refusal in the first step is returned at once and leaves
    // *pOut as it was.
    CK_RV Wrap(u32 nMech, u32 hWrapping, u32 hKey, Bytes* pOut)
    {
        CK_MECHANISM m{nMech, nullptr, 0};
        u32 n = 0;
        CK_RV rv = m_pSession->WrapKey(&m, Obj(hWrapping), Obj(hKey), nullptr, &n);
        if (rv != CKR_OK)
            return rv;
        pOut->assign(n, 0);
        rv = m_pSession->WrapKey(&m, Obj(hWrapping), Obj(hKey), pOut->data(), &n);
        pOut->resize(n);
        return rv;
    }
    CK_RV Unwrap(u32 nMech, u32 hUnwrapping, const Bytes& wrapped, SAttrs& t, u32* ph)
    {
        CK_MECHANISM m{nMech, nullptr, 0};
        const u32 nWrapped = static_cast<u32>(wrapped.size()), n = t.n();
        return m_pSession->UnwrapKey(&m, Obj(hUnwrapping), wrapped.data(), &nWrapped, t.p(), &n, ph);
    }
    Bytes Value(u32 h)
    {
        Bytes v(256);
        CK_ATTRIBUTE a{CKA_VALUE, v.data(), 256};
        const u32 one = 1;
        EXPECT_EQ(m_pSession->GetAttributeValue(Obj(h), &a, &one), CKR_OK);
        // A length over 256 gives an empty result. That includes the all-ones length with which
        // PKCS#11 marks a value it will not give.
        v.resize(a.ulValueLen <= 256 ? a.ulValueLen : 0);
        return v;
    }

    std::unique_ptr<COsslRsa> m_pRsa;
    u32 m_hPub = 0, m_hPri = 0;
};

TEST_F(WrapTest, WrappedValueOpensWithOpenSsl)
{
    const Bytes value = RandomBytes(24);
    SAttrs s = Secret(value);
    const u32 hKey = Create(m_pSession, s);
    Bytes wrapped;
    ASSERT_EQ(Wrap(kMechRsaPkcs, m_hPub, hKey, &wrapped), CKR_OK);
    // An RSA block is as long as the modulus whatever it carries, so 24 bytes of secret become
    // 128.
    EXPECT_EQ(wrapped.size(), 128u);
    EXPECT_EQ(m_pRsa->Run(true, false, wrapped, RSA_PKCS1_PADDING), value);
    // A short buffer: the toolkit's code and the length needed.
    CK_MECHANISM m{kMechRsaPkcs, nullptr, 0};
    Bytes small(100);
    u32 n = 100;
    EXPECT_EQ(m_pSession->WrapKey(&m, Obj(m_hPub), Obj(hKey), small.data(), &n), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 128u);
}

TEST_F(WrapTest, UnwrapsWhatOpenSslWrapped)
{
    const Bytes value = RandomBytes(24);
    const Bytes wrapped = m_pRsa->Run(false, true, value, RSA_PKCS1_PADDING);
    SAttrs t;
    t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).B(CKA_TOKEN, 1).B(CKA_SENSITIVE, 0);
    t.B(CKA_EXTRACTABLE, 1).B(CKA_ENCRYPT, 1).B(CKA_DECRYPT, 1);
    u32 h = 0;
    ASSERT_EQ(Unwrap(kMechRsaPkcs, m_hPri, wrapped, t, &h), CKR_OK);
    ASSERT_NE(Obj(h), nullptr);
    EXPECT_EQ(Value(h), value);
    // Starts at 1 so that the 0 below must have been written by the call. PKCS#11 keeps CKA_LOCAL
    // for keys generated on the token, and this value came from outside.
    u8 bLocal = 1;
    CK_ATTRIBUTE a{CKA_LOCAL, &bLocal, 1};
    const u32 one = 1;
    EXPECT_EQ(m_pSession->GetAttributeValue(Obj(h), &a, &one), CKR_OK);
    EXPECT_EQ(bLocal, 0);
    // A session object although the template asked for the token.
    ISession* pOther = nullptr;
    // Obj still resolves the handle, so the refusal that follows comes from the other session,
    // which does not own the object.
    ASSERT_EQ(m_pTok->OpenSession(kRO, nullptr, nullptr, &pOther), CKR_OK);
    EXPECT_EQ(pOther->GetAttributeValue(Obj(h), &a, &one), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(m_pTok->CloseSession(pOther), TSR_OK);

    // And back: our wrap of the unwrapped key opens to the same value.
    Bytes again;
    ASSERT_EQ(Wrap(kMechRsaPkcs, m_hPub, h, &again), CKR_OK);
    EXPECT_EQ(m_pRsa->Run(true, false, again, RSA_PKCS1_PADDING), value);
}

TEST_F(WrapTest, Refusals)
{
    // The two secrets are built alike except that locked has CKA_EXTRACTABLE at 0.
    SAttrs s = Secret(RandomBytes(24)), locked = Secret(RandomBytes(24), 0);
    const u32 hKey = Create(m_pSession, s), hLocked = Create(m_pSession, locked);
    Bytes out;
    EXPECT_EQ(Wrap(kMechRsaPkcs, m_hPub, hLocked, &out), kKeyNotWrappable);
    // Wrapping answers an unusable mechanism with the code for an unwrappable key, while
    // unwrapping below answers CKR_MECHANISM_INVALID.
    EXPECT_EQ(Wrap(0x123u, m_hPub, hKey, &out), kKeyNotWrappable);
    EXPECT_EQ(Wrap(kMechRsaPkcs, m_hPri, hKey, &out), kKeyNotWrappable) << "a private key wraps nothing";
    EXPECT_EQ(Wrap(kMechRsaPkcs, m_hPub, m_hPri, &out), kKeyNotWrappable) << "only secret keys";
    // A wrapping key that may not encrypt.
    COsslRsa k2(1024);
    SAttrs pub2 = PubKey(k2, false, false, "verify-only");
    const u32 hVerify = Create(m_pSession, pub2);
    EXPECT_EQ(Wrap(kMechRsaPkcs, hVerify, hKey, &out), kKeyFunctionNotPermitted);
    CK_MECHANISM m{kMechRsaPkcs, nullptr, 0};
    u32 n = 0;
    EXPECT_EQ(m_pSession->WrapKey(nullptr, Obj(m_hPub), Obj(hKey), nullptr, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(m_pSession->WrapKey(&m, Obj(m_hPub), Obj(hKey), nullptr, nullptr), CKR_ARGUMENTS_BAD);

    // A secret wrapping key passes the checks and meets the RSA operation it lacks; the key
    // it lent stays its own (ASan).
    EXPECT_EQ(Wrap(0x132u, hKey, hKey, &out), TSR_NOT_SUPPORTED);
    // hKey served as both the wrapping and the wrapped key. Reading all 24 bytes shows that the
    // failed call did not end it.
    EXPECT_EQ(Value(hKey).size(), 24u);

    const Bytes value = RandomBytes(24);
    const Bytes wrapped = m_pRsa->Run(false, true, value, RSA_PKCS1_PADDING);
    SAttrs noClass, t;
    noClass.U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    u32 h = 0xFFFF;
    const size_t nBefore = Find(m_pSession).size();
    EXPECT_EQ(Unwrap(kMechRsaPkcs, m_hPri, wrapped, noClass, &h), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(Unwrap(0x141u, m_hPri, wrapped, t, &h), CKR_MECHANISM_INVALID);
    EXPECT_EQ(Unwrap(kMechRsaPkcs, m_hPub, wrapped, t, &h), CKR_ATTRIBUTE_TYPE_INVALID)
        << "a public key has no unwrap flag";
    // Data that is no type-2 block under this key.
    const Bytes raw = m_pRsa->Run(false, true, Bytes(128, 0x01), RSA_NO_PADDING);
    // Decrypted, this block is 128 bytes of 0x01, while a type-2 block has to begin with 00 02.
    // The failure therefore shows only after the RSA operation, later than the template and
    // mechanism refusals above.
    EXPECT_EQ(Unwrap(kMechRsaPkcs, m_hPri, raw, t, &h), TSR_DATA_ERROR);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(Find(m_pSession).size(), nBefore) << "no object made";
}

// PKCS#11's rule for private objects: the user's private session objects end with the
// login, and every use of a private object waits for the next login.
TEST_F(WrapTest, PrivateObjectsOnlyForTheLoggedInUser)
{
    // One secret of each kind: sess becomes a private session object, tok a private token object
    // and pub stays a public session object, so the end of the login can be seen to treat them
    // differently.
    SAttrs sess = Secret(RandomBytes(24)), tok = Secret(RandomBytes(24)), pub = Secret(RandomBytes(24));
    sess.B(CKA_PRIVATE, 1);
    tok.B(CKA_PRIVATE, 1);
    (*tok.store[2])[0] = 1;
    const u32 hSess = Create(m_pSession, sess), hTok = Create(m_pSession, tok), hPub = Create(m_pSession, pub);
    SAttrs pri = PriTemplate(m_pRsa->m_pKey, 128, false, "private");
    pri.B(CKA_UNWRAP, 1).B(CKA_PRIVATE, 1);
    const u32 hPri = Create(m_pSession, pri);
    const CK_MECHANISM hmac{CKM_SHA_1_HMAC, nullptr, 0};
    // A MAC under way with a private key, and a search that found the private objects.
    ASSERT_EQ(m_pSession->SignInit(&hmac, Obj(hTok)), CKR_OK);
    SAttrs secrets;
    // The class alone selects the three secrets and keeps the RSA keys out of the results.
    secrets.U32(CKA_CLASS, CKO_SECRET_KEY);
    const u32 nSecrets = secrets.n();
    ASSERT_EQ(m_pSession->FindObjectsInit(secrets.p(), &nSecrets), CKR_OK);
    LoginAs(TOKEN_LOGIN_NONE);

    EXPECT_EQ(Obj(hSess), nullptr) << "the private session object ended with the login";
    ASSERT_NE(Obj(hTok), nullptr) << "a token object stays";
    EXPECT_FALSE(static_cast<CSession*>(m_pSession)->SignContext().bActive) << "the MAC ended with the login";
    u32 buf[8], nGot = 0xFFFF;
    const u32 nMax = 8;
    // The first call after the logout reports the lost login once and hands out nothing. The
    // search itself stays open, and the next call goes on with the objects that are still allowed.
    EXPECT_EQ(m_pSession->FindObjects(buf, &nMax, &nGot), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(nGot, 0u);
    ASSERT_EQ(m_pSession->FindObjects(buf, &nMax, &nGot), CKR_OK);
    EXPECT_EQ(std::vector<u32>(buf, buf + nGot), (std::vector<u32>{hPub})) << "only the public key is handed out";
    // A session holds one search at a time, and another FindObjectsInit would answer
    // CKR_OPERATION_ACTIVE, so this one is closed before the next begins.
    EXPECT_EQ(m_pSession->FindObjectsFinal(), CKR_OK);
    EXPECT_EQ(Find(m_pSession, &secrets), (std::vector<u32>{hPub}));

    Bytes out;
    EXPECT_EQ(Wrap(kMechRsaPkcs, m_hPub, hTok, &out), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(m_pSession->SignInit(&hmac, Obj(hTok)), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(m_pSession->VerifyInit(&hmac, Obj(hTok)), CKR_USER_NOT_LOGGED_IN);
    const CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
    EXPECT_EQ(m_pSession->EncryptInit(&ecb, Obj(hTok)), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(m_pSession->DecryptInit(&ecb, Obj(hTok)), CKR_USER_NOT_LOGGED_IN);
    const CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    // Starting a digest involves no key and succeeds without a user, so the refusal below belongs
    // to DigestKey.
    ASSERT_EQ(m_pSession->DigestInit(&sha1), CKR_OK);
    EXPECT_EQ(m_pSession->DigestKey(Obj(hTok)), CKR_USER_NOT_LOGGED_IN);
    const CK_MECHANISM derive{CKM_SSL3_MASTER_KEY_DERIVE, nullptr, 0};
    SAttrs t;
    t.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    u32 n = t.n(), h = 0xFFFF;
    EXPECT_EQ(m_pSession->DeriveKey(&derive, Obj(hTok), t.p(), &n, &h), CKR_USER_NOT_LOGGED_IN);
    const Bytes wrapped = m_pRsa->Run(false, true, RandomBytes(24), RSA_PKCS1_PADDING);
    EXPECT_EQ(Unwrap(kMechRsaPkcs, hPri, wrapped, t, &h), CKR_USER_NOT_LOGGED_IN);
    // The public key still works.
    EXPECT_EQ(m_pSession->SignInit(&hmac, Obj(hPub)), CKR_OK);

    // Back with the user, the token's private objects serve again.
    LoginAs(TOKEN_LOGIN_USER);
    EXPECT_EQ(Wrap(kMechRsaPkcs, m_hPub, hTok, &out), CKR_OK);
    // store[3] is the value given at creation, so the token object kept its key unchanged through
    // the logout and the new login.
    EXPECT_EQ(m_pRsa->Run(true, false, out, RSA_PKCS1_PADDING), *tok.store[3]);
}

}  // namespace
}  // namespace tokobj

namespace tokobj {
namespace {

// A record write that fails at any point of a generation leaves no key behind: no record
// names a key file, no private-key file holds a key, no object stays.
class KeyPairWriteFault : public KeyPairTest, public ::testing::WithParamInterface<u32> {};

TEST_P(KeyPairWriteFault, LeavesNoKeyBehind)
{
    SPairTemplates t = SignaturePair("faulty");
    t.pri.S(CKA_ID, "id-7");  // the private half writes its record part too
    // The parameter chooses which matching write to the container records fails, so the instances
    // together move the fault step by step through the generation.
    m_pVt->AddFault(vtoken::SVtFaultRule::ForInsOnEF(0x00, 0xD6, FID_CONTAINERINFO, 0x6581, GetParam()));
    u32 hPub = 0xFFFF, hPri = 0xFFFF;
    const CK_RV rv = Generate(m_pSession, t, &hPub, &hPri);
    // A fault still pending was never reached, because the generation needs fewer record writes
    // than the parameter. The pair must then exist, and the checks for an empty token do not
    // apply.
    if (m_pVt->PendingFaults() != 0) {
        EXPECT_EQ(rv, CKR_OK) << "fewer record writes than " << GetParam();
        return;
    }
    m_pVt->ClearFaults();
    EXPECT_NE(rv, CKR_OK);
    EXPECT_EQ(hPub, 0u);
    EXPECT_EQ(hPri, 0u);
    for (u32 i = 0; i < 6; ++i) {
        const SRecord r = Record(i);
        // The OR is 0 only if both file bytes of the record are 0, so neither key pair of the
        // container may still be named.
        EXPECT_EQ(r.Files(0) | r.Files(1), 0) << "record " << i;
    }
    // These are twelve files, two for each of the six records checked above; 0xEF12, for one, is
    // the signature key of the first.
    for (u16 f = 0xEF11; f <= 0xEF1C; ++f) {
        Bytes b;
        // A file that does not exist passes. One that was created before the fault may remain, as
        // long as it holds no items.
        if (File(f, &b)) {
            EXPECT_TRUE(Items(b).empty()) << std::hex << f;
        }
    }
    EXPECT_EQ(Find(m_pSession), (std::vector<u32>{}));
}

// Range leaves out its end, so the parameter runs from 1 to 12.
INSTANTIATE_TEST_SUITE_P(NthRecordPiece, KeyPairWriteFault, ::testing::Range(1u, 13u));

}  // namespace
}  // namespace tokobj
