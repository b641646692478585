// Secret-key objects on the virtual token: the attribute rules per operation, import and
// generation checked with OpenSSL, generic secrets, copies with keys of their own and the
// borrowers of a key.
#include "ObjListFixture.h"

namespace tokobj {
namespace {

// Templates come from Secret(). Make() takes them through the two steps an object needs, the
// factory and then one operation, and EcbBlock() shows which key bytes the finished object really
// works with.
class SecretKeys : public ObjListTest {
protected:
    // The order is fixed: class at index 0, key type at index 1, then the value if there is one. A
    // test below reads v[1] as the key type, so new attributes belong at the end. An empty value
    // leaves CKA_VALUE out altogether instead of sending it with length 0.
    SAttrs Secret(u32 nKeyType, const Bytes& value)
    {
        SAttrs a;
        a.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, nKeyType);
        if (!value.empty())
            a.Add(CKA_VALUE, value);
        return a;
    }
    // Returns an object the caller must delete, or null with the reason in *pRv. Any nOp other
    // than generate and derive goes to Create, so a mistyped operation code runs as a create. The
    // code in *pRv can come from the factory or from the operation.
    IObject* Make(SAttrs& a, u32 nOp, CK_RV* pRv)
    {
        IObject* p = nullptr;
        const u32 n = a.n();
        CK_RV rv = IObject::CreateIObject(m_pDev, a.p(), &n, &p);
        if (rv == CKR_OK) {
            rv = nOp == SAFE_OBJ_ATTR_GENERATE ? p->Generate(a.p(), &n)
                 : nOp == SAFE_OBJ_ATTR_DERIVE ? p->Derive(a.p(), &n)
                                               : p->Create(a.p(), &n);
            if (rv != CKR_OK) {
                // An object whose operation failed is dropped here, so callers need to test just
                // the pointer and a refused row leaves nothing to delete.
                delete p;
                p = nullptr;
            }
        }
        *pRv = rv;
        return p;
    }
    // One ECB block without padding through the object's key.
    static Bytes EcbBlock(IObject* p, const Bytes& in)
    {
        IKey* k = nullptr;
        EXPECT_EQ(p->GetKey(&k), CKR_OK);
        if (k == nullptr)
            return Bytes();
        // SetParam takes the address of a u32 as bytes, so the same two variables serve both the
        // mode and the padding call.
        u32 id = KP_MODE, v = SYMM_MODE_ECB;
        EXPECT_EQ(k->SetParam(&id, reinterpret_cast<const u8*>(&v)), TSR_OK);
        id = KP_PADDING;
        v = 0;
        EXPECT_EQ(k->SetParam(&id, reinterpret_cast<const u8*>(&v)), TSR_OK);
        EXPECT_EQ(k->EncryptInit(0), TSR_OK);
        // The spare 32 bytes leave room for output longer than the input. nOut goes in as the
        // capacity and comes back as the written length, to which the buffer is then cut.
        Bytes out(in.size() + 32);
        u32 nIn = static_cast<u32>(in.size()), nOut = static_cast<u32>(out.size());
        // EncryptFinal gets the whole input straight after EncryptInit, with no update before it.
        // Padding is off, so the input has to be a whole number of cipher blocks.
        EXPECT_EQ(k->EncryptFinal(in.data(), &nIn, out.data(), &nOut, 0), TSR_OK);
        out.resize(nOut);
        return out;
    }
};

struct SRuleCase {
    const char* szWhat;
    u32 nOp;  // 2 create, 3 generate, 5 derive
    u32 nKeyType;
    u32 nValueLen;                           // CKA_VALUE bytes, 0 for none
    std::vector<std::pair<u32, u32>> extra;  // more attributes: u32 values, or one byte for flags
    // What Make() reports, whichever of its two steps refused the template.
    CK_RV rv;
};

// Any type not named here is written as a single byte. A row that uses another u32 attribute needs
// it added to this test, or its value is cut to the low byte.
bool IsFlagType(u32 t) { return t != CKA_VALUE_LEN && t != CKA_CLASS && t != CKA_KEY_TYPE; }

TEST_F(SecretKeys, AttributeRulesPerOperation)
{
    // SSF33 runs on the token's stand-in cipher.
    vtoken::SVtOptions opt = m_pVt->GetOptions();
    opt.m_bStandInCiphers = true;
    m_pVt->SetOptions(opt);
    // Several rows isolate one rule. "neither encrypt nor verify" also turns wrap off, so that the
    // rule about wrap without encrypt cannot be what refuses it. The rows for never extractable,
    // always sensitive and the token flag send 0 and are still refused. For a derived object the
    // value of CKA_SENSITIVE decides: 1 is read only, 0 is accepted.
    const std::vector<SRuleCase> cases = {
        {"DES3 of 24 bytes", 2, CKK_DES3, 24, {}, CKR_OK},
        {"DES3 of 16 bytes", 2, CKK_DES3, 16, {}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"DES of 8 bytes", 2, CKK_DES, 8, {}, CKR_OK},
        {"SM4 not extractable", 2, CKK_VENDOR_SM4, 16, {{CKA_EXTRACTABLE, 0}}, CKR_OK},
        {"SSF33 of 16 bytes", 2, CKK_VENDOR_SSF33, 16, {}, CKR_OK},
        {"AES has no cipher here", 2, CKK_AES, 16, {}, CKR_MECHANISM_INVALID},
        {"no value", 2, CKK_DES, 0, {}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"wrap without encrypt", 2, CKK_DES, 8, {{CKA_WRAP, 1}, {CKA_ENCRYPT, 0}}, CKR_TEMPLATE_INCONSISTENT},
        {"unwrap without decrypt", 2, CKK_DES, 8, {{CKA_DECRYPT, 0}}, CKR_TEMPLATE_INCONSISTENT},
        {"neither encrypt nor verify",
         2,
         CKK_DES,
         8,
         {{CKA_ENCRYPT, 0}, {CKA_VERIFY, 0}, {CKA_WRAP, 0}},
         CKR_TEMPLATE_INCONSISTENT},
        {"value length on create", 2, CKK_DES, 8, {{CKA_VALUE_LEN, 8}}, CKR_TEMPLATE_INCONSISTENT},
        {"never extractable on create", 2, CKK_DES, 8, {{CKA_NEVER_EXTRACTABLE, 0}}, CKR_TEMPLATE_INCONSISTENT},
        {"always sensitive on generate", 3, CKK_DES, 0, {{CKA_ALWAYS_SENSITIVE, 0}}, CKR_TEMPLATE_INCONSISTENT},
        {"value on generate", 3, CKK_DES, 8, {}, CKR_TEMPLATE_INCONSISTENT},
        {"DES generated", 3, CKK_DES, 0, {{CKA_VALUE_LEN, 8}}, CKR_OK},
        {"DES generated of 16", 3, CKK_DES, 0, {{CKA_VALUE_LEN, 16}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"SM4 generated", 3, CKK_VENDOR_SM4, 0, {{CKA_VALUE_LEN, 16}}, CKR_OK},
        {"generic secret generated", 3, CKK_GENERIC_SECRET, 0, {{CKA_VALUE_LEN, 20}}, CKR_MECHANISM_INVALID},
        {"RC4 length out of range", 3, CKK_RC4, 0, {{CKA_VALUE_LEN, 300}}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"derived sensitive", 5, CKK_GENERIC_SECRET, 0, {{CKA_SENSITIVE, 1}}, CKR_ATTRIBUTE_READ_ONLY},
        {"derived", 5, CKK_GENERIC_SECRET, 0, {{CKA_SENSITIVE, 0}}, CKR_OK},
        {"derived with a token flag", 5, CKK_DES, 0, {{CKA_TOKEN, 0}}, CKR_TEMPLATE_INCONSISTENT},
    };
    for (const SRuleCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        // A length of 0 gives a template without CKA_VALUE, which generate and derive need and
        // which create refuses in the "no value" row.
        SAttrs a = Secret(c.nKeyType, c.nValueLen != 0 ? RandomBytes(c.nValueLen) : Bytes());
        for (const auto& e : c.extra) {
            if (IsFlagType(e.first))
                a.B(e.first, static_cast<u8>(e.second));
            else
                a.U32(e.first, e.second);
        }
        CK_RV rv = CKR_OK;
        IObject* p = Make(a, c.nOp, &rv);
        EXPECT_EQ(rv, c.rv);
        // A refused row has no object, so there is no key to ask for.
        if (p == nullptr)
            continue;
        IKey* k = nullptr;
        EXPECT_EQ(p->GetKey(&k), c.nOp == 5 ? CKR_OPERATION_NOT_INITIALIZED : CKR_OK) << "a derived object has no key";
        delete p;
    }
    // The factory: no key type, a type it does not know, and the rewritten SSF33 type.
    SAttrs noType;
    // The class alone gets past the object class but not the choice of key type, so the factory
    // answers incomplete, not invalid.
    noType.U32(CKA_CLASS, CKO_SECRET_KEY);
    IObject* p = nullptr;
    u32 n = noType.n();
    EXPECT_EQ(IObject::CreateIObject(m_pDev, noType.p(), &n, &p), CKR_TEMPLATE_INCOMPLETE);
    SAttrs odd = Secret(0x14, Bytes());
    n = odd.n();
    EXPECT_EQ(IObject::CreateIObject(m_pDev, odd.p(), &n, &p), CKR_ATTRIBUTE_VALUE_INVALID);
    // The factory changes the caller's own template: type 0x202 goes in and CKK_VENDOR_SSF33 is
    // read back from it. The same template then goes to Create, which therefore sees the new type.
    SAttrs ssf = Secret(0x202, RandomBytes(16));
    n = ssf.n();
    ASSERT_EQ(IObject::CreateIObject(m_pDev, ssf.p(), &n, &p), CKR_OK);
    u32 nType = 0;
    // Index 1 is the key type because Secret() adds it second. The value is copied out since
    // pValue is an untyped pointer.
    std::memcpy(&nType, ssf.v[1].pValue, 4);
    EXPECT_EQ(nType, CKK_VENDOR_SSF33);
    EXPECT_EQ(p->Create(ssf.p(), &n), CKR_OK);
    // U32Of is masked to its low byte, so the upper 24 bits of the attribute are left unchecked.
    EXPECT_EQ(Bytes(1, static_cast<u8>(U32Of(p, CKA_VENDOR_CARD_ALG) & 0xFF)), Bytes{0x03});
    delete p;
}

TEST_F(SecretKeys, ImportedAndGeneratedKeysAgainstOpenSsl)
{
    // Has to run before the OsslCipher calls: OpenSSL keeps single DES in its legacy provider,
    // which is not loaded by default.
    testsupport::LoadOsslProviders();
    // 16 bytes are one SM4 block or two 8-byte DES blocks, so the same input works unpadded with
    // the ciphers used here.
    const Bytes block = RandomBytes(16);
    // Imported: the value enciphers as OpenSSL's, and is not revealed (the key does not export).
    const Bytes v3 = RandomBytes(24);
    SAttrs a = Secret(CKK_DES3, v3);
    CK_RV rv = CKR_OK;
    IObject* pImp = Make(a, 2, &rv);
    ASSERT_NE(pImp, nullptr);
    EXPECT_EQ(EcbBlock(pImp, block), OsslCipher(ALGID_3DES, SYMM_MODE_ECB, v3, Bytes(), block, true, false));
    u32 nSize = 0;
    EXPECT_EQ(pImp->GetObjectSize(&nSize), CKR_OK);
    EXPECT_EQ(nSize, 24u);
    // 64 bytes are more than the 24 of the value, so the refusal below cannot be about a short
    // buffer.
    u8 buf[64];
    CK_ATTRIBUTE av{CKA_VALUE, buf, sizeof(buf)};
    const u32 one = 1;
    EXPECT_NE(pImp->GetAttributeValue(&av, &one), CKR_OK);
    EXPECT_EQ(av.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(Bytes(1, static_cast<u8>(U32Of(pImp, CKA_VENDOR_CARD_ALG) & 0xFF)), Bytes{0x02});

    // Generated: the token's random value lives only in the key, which reveals it.
    SAttrs g = Secret(CKK_DES, Bytes());
    g.U32(CKA_VALUE_LEN, 8);
    IObject* pGen = Make(g, 3, &rv);
    ASSERT_NE(pGen, nullptr);
    EXPECT_EQ(U32Of(pGen, CKA_VALUE_LEN), 8u);
    // 4 bytes offered for a value of 8. The too-small answer shows that the value is available,
    // unlike the imported key's.
    CK_ATTRIBUTE small{CKA_VALUE, buf, 4};
    EXPECT_EQ(pGen->GetAttributeValue(&small, &one), CKR_BUFFER_TOO_SMALL);
    // The revealed bytes are used as the OpenSSL key two lines on. Equal ciphertext proves that
    // they are the key the token works with and not just some 8 bytes.
    const Bytes value = BytesOf(pGen, CKA_VALUE);
    ASSERT_EQ(value.size(), 8u);
    EXPECT_EQ(EcbBlock(pGen, block), OsslCipher(ALGID_DES, SYMM_MODE_ECB, value, Bytes(), block, true, false));

    // Not extractable: the value answers 0x11 and nothing else.
    SAttrs s = Secret(CKK_VENDOR_SM4, RandomBytes(16));
    s.B(CKA_EXTRACTABLE, 0);
    IObject* pSm4 = Make(s, 2, &rv);
    ASSERT_NE(pSm4, nullptr);
    // A null buffer is a length query. Even the length is withheld, so a caller cannot learn the
    // size this way.
    CK_ATTRIBUTE sv{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(pSm4->GetAttributeValue(&sv, &one), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(sv.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(BytesOf(pSm4, CKA_NEVER_EXTRACTABLE), Bytes{1});

    // Changes: sensitive only on, extractable only off, the value never.
    SAttrs set1;
    // The direction of the change decides: switching CKA_SENSITIVE off is refused here, while set4
    // below switches it on with success.
    set1.B(CKA_SENSITIVE, 0);
    u32 n = set1.n();
    EXPECT_EQ(pGen->SetAttributeValue(set1.p(), &n), CKR_ATTRIBUTE_READ_ONLY);
    SAttrs set2;
    set2.B(CKA_EXTRACTABLE, 0);
    n = set2.n();
    EXPECT_EQ(pGen->SetAttributeValue(set2.p(), &n), CKR_OK);
    EXPECT_EQ(BytesOf(pGen, CKA_NEVER_EXTRACTABLE), Bytes{1});
    SAttrs set3;
    set3.Add(CKA_VALUE, RandomBytes(8));
    n = set3.n();
    EXPECT_EQ(pGen->SetAttributeValue(set3.p(), &n), CKR_ATTRIBUTE_READ_ONLY);
    SAttrs set4;
    // Two attributes in one call; both are read back afterwards, so a call that stops after the
    // first one would be noticed.
    set4.B(CKA_SENSITIVE, 1).S(CKA_LABEL, "renamed");
    n = set4.n();
    EXPECT_EQ(pGen->SetAttributeValue(set4.p(), &n), CKR_OK);
    EXPECT_EQ(BytesOf(pGen, CKA_ALWAYS_SENSITIVE), Bytes{1});
    EXPECT_EQ(LabelOf(pGen), "renamed");
    SAttrs m;
    m.B(CKA_SENSITIVE, 1).U32(CKA_VALUE_LEN, 8).U32(CKA_KEY_TYPE, CKK_DES);
    n = m.n();
    EXPECT_TRUE(pGen->IsMatch(m.p(), &n));
    // Index 1 is CKA_VALUE_LEN. nSize still holds the 24 read from the DES3 object, while this key
    // has 8, so one differing attribute out of three must spoil the match.
    m.v[1].pValue = &nSize;  // 24
    EXPECT_FALSE(pGen->IsMatch(m.p(), &n));
    delete pImp;
    delete pGen;
    delete pSm4;
}

TEST_F(SecretKeys, GenericSecrets)
{
    // 1 and 256 are the ends of the accepted range: the table below has no value and 257 bytes
    // refused.
    for (u32 nLen : {1u, 64u, 65u, 256u}) {
        SCOPED_TRACE(nLen);
        const Bytes value = RandomBytes(nLen);
        SAttrs a = Secret(CKK_GENERIC_SECRET, value);
        // The one-byte round leaves CKA_VALUE_LEN out, so both forms of the template are covered.
        // For a DES key the same attribute on create is an error even when it is right.
        if (nLen != 1)
            a.U32(CKA_VALUE_LEN, nLen);  // tolerated when it is the value's length
        a.B(CKA_SIGN, 1).B(CKA_VERIFY, 1);
        CK_RV rv = CKR_OK;
        IObject* p = Make(a, 2, &rv);
        ASSERT_NE(p, nullptr) << std::hex << rv;
        // The key gives its value to the code that uses it (HMAC, derivation) ...
        IKey* k = nullptr;
        ASSERT_EQ(p->GetKey(&k), CKR_OK);
        u8 buf[300];
        u32 n = sizeof(buf);
        const u32 nBlob = 0;
        ASSERT_EQ(k->Export(&nBlob, buf, &n), TSR_OK);
        EXPECT_EQ(Bytes(buf, buf + n), value);
        u32 nOne = 1;
        // A generic secret holds bytes but no cipher, which is why the clone test compares such
        // keys by Export and not by EcbBlock().
        EXPECT_EQ(k->EncryptInit(0), TSR_NOT_SUPPORTED);
        (void)nOne;
        // ... and the object reveals it only while it is extractable and not sensitive.
        EXPECT_EQ(BytesOf(p, CKA_VALUE), value);
        EXPECT_EQ(U32Of(p, CKA_VALUE_LEN), nLen);
        SAttrs sens;
        sens.B(CKA_SENSITIVE, 1);
        const u32 c = sens.n();
        ASSERT_EQ(p->SetAttributeValue(sens.p(), &c), CKR_OK);
        // The third argument is the code the read is expected to end with.
        BytesOf(p, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
        // The first Export replaced n with the value's length, so the capacity has to be set
        // again.
        n = sizeof(buf);
        EXPECT_EQ(k->Export(&nBlob, buf, &n), TSR_OK) << "the internal export still works";
        delete p;
    }
    // A nValueLen of 0 leaves CKA_VALUE_LEN out. The rows are no value at all, a stated 17 for a
    // value of 16 bytes, and one byte more than the 256 accepted above.
    struct {
        size_t nValue;
        u32 nValueLen;
        CK_RV rv;
    } const bad[] = {
        {0, 0, CKR_ATTRIBUTE_VALUE_INVALID},
        {16, 17, CKR_TEMPLATE_INCONSISTENT},
        {257, 0, CKR_BUFFER_TOO_SMALL},
    };
    for (const auto& b : bad) {
        SAttrs a = Secret(CKK_GENERIC_SECRET, b.nValue != 0 ? RandomBytes(b.nValue) : Bytes());
        if (b.nValueLen != 0)
            a.U32(CKA_VALUE_LEN, b.nValueLen);
        CK_RV rv = CKR_OK;
        EXPECT_EQ(Make(a, 2, &rv), nullptr);
        EXPECT_EQ(rv, b.rv) << b.nValue;
    }
}

// Records the keys it was told about.
struct CBorrower : IKeyBorrower {
    // The pointer is kept for comparison and must not be followed, because the key is going away
    // when this is called.
    void OnBorrowedKeyGone(IKey* pKey) override { gone.push_back(pKey); }
    std::vector<IKey*> gone;
};

// For a generated, an imported and a generic key: borrow the source's key, copy the object, delete
// the source, then check that the borrower heard of it and that the copy still has the same value.
TEST_F(SecretKeys, ClonesHaveKeysOfTheirOwn)
{
    testsupport::LoadOsslProviders();
    const Bytes block = RandomBytes(16);
    CK_RV rv = CKR_OK;
    // A generated key (its value only in the key), an imported one and a generic secret.
    SAttrs g = Secret(CKK_DES3, Bytes());
    g.U32(CKA_VALUE_LEN, 24);
    IObject* pGen = Make(g, 3, &rv);
    ASSERT_NE(pGen, nullptr);
    // Has to be read before the loop, which deletes pGen and with it the one place the token's
    // random value is held.
    const Bytes genValue = BytesOf(pGen, CKA_VALUE);
    const Bytes impValue = RandomBytes(16);
    SAttrs i = Secret(CKK_VENDOR_SM4, impValue);
    IObject* pImp = Make(i, 2, &rv);
    ASSERT_NE(pImp, nullptr);
    const Bytes secret = RandomBytes(48);
    SAttrs s = Secret(CKK_GENERIC_SECRET, secret);
    IObject* pGeneric = Make(s, 2, &rv);
    ASSERT_NE(pGeneric, nullptr);

    for (IObject* pSrc : {pGen, pImp, pGeneric}) {
        IKey* kSrc = nullptr;
        ASSERT_EQ(pSrc->GetKey(&kSrc), CKR_OK);
        CBorrower borrower;
        CSecretKeyObj::BorrowKey(kSrc, &borrower);
        // The copy's template names just the label, so the value and the other attributes have to
        // come from the source.
        SAttrs t;
        t.S(CKA_LABEL, "copy");
        const u32 n = t.n();
        IObject* pCopy = nullptr;
        ASSERT_EQ(pSrc->Copy(t.p(), &n, &pCopy), CKR_OK);
        ASSERT_NE(pCopy, nullptr);
        EXPECT_NE(pCopy->GetHandle(), pSrc->GetHandle());
        IKey* kCopy = nullptr;
        ASSERT_EQ(pCopy->GetKey(&kCopy), CKR_OK);
        EXPECT_NE(kCopy, kSrc) << "a key of its own";
        EXPECT_EQ(LabelOf(pCopy), "copy");
        Bytes before;
        // Taken while the source still exists; after the delete there is nothing left to compare
        // the copy with.
        if (pSrc != pGeneric)
            before = EcbBlock(pSrc, block);
        // The source goes first: its borrower is told, the copy keeps working.
        delete pSrc;
        // Equality with a one-element list checks that the borrower was told exactly once and
        // about this key.
        EXPECT_EQ(borrower.gone, std::vector<IKey*>{kSrc});
        EXPECT_EQ(CSecretKeyObj::BorrowerCount(kSrc), 0u);
        if (pSrc == pGeneric) {
            u8 buf[64];
            u32 nOut = sizeof(buf);
            const u32 nBlob = 0;
            ASSERT_EQ(kCopy->Export(&nBlob, buf, &nOut), TSR_OK);
            EXPECT_EQ(Bytes(buf, buf + nOut), secret);
        } else {
            EXPECT_EQ(EcbBlock(pCopy, block), before);
            const Bytes& v = pSrc == pGen ? genValue : impValue;
            // Matching the source is not enough, since both could be wrong in the same way, so
            // OpenSSL enciphers with the known value too.
            EXPECT_EQ(before,
                      OsslCipher(pSrc == pGen ? ALGID_3DES : ALGID_SM4, SYMM_MODE_ECB, v, Bytes(), block, true, false));
        }
        CBorrower other;
        CSecretKeyObj::BorrowKey(kCopy, &other);
        // The return comes before the delete. Reversed, the deletion would find the borrower still
        // registered and report the key to it.
        CSecretKeyObj::ReturnKey(kCopy, &other);
        delete pCopy;
        EXPECT_TRUE(other.gone.empty()) << "a returned key is not reported";
    }
}

}  // namespace
}  // namespace tokobj
