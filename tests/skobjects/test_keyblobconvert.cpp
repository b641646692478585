// Key blob conversions checked against OpenSSL's own key components, SM2 ciphertexts and
// signatures; access rights; malformed forms and blobs; the log lines of the failures.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "gm/SKObjects/KeyBlobConvert.h"
#include "support/TestSupport.h"
#include "support/TestBytes.h"

namespace {

using testsupport::Bytes;
using testsupport::Cat;

// ---------------------------------------------------------------------------------------
// Log of the whole run: a temporary folder at level 5, read by the log-line test.

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The folder has to exist before Init, which is given its path. Dropping any log instance
        // first makes Init start from a fresh one.
        m_pDir.reset(new testsupport::TempDir());
        CLogManager::DeleteInstance();
        CLogManager::GetInstance()->Init(m_pDir->Path().c_str(), "SKO", 0, 2, TS_LOG_DBG, false);
    }
    void TearDown() override
    {
        // The log is shut down before the folder object is released, because the log writes its
        // files into that folder.
        CLogManager::DeleteInstance();
        m_pDir.reset();
    }
    // Starts the log again in the run's folder under another module name (a file of its
    // own) and returns the text of the file the previous module wrote.
    std::string Restart(const char* szModule, const char* szPrevious)
    {
        // The old instance goes before its file is read, so the text is taken from a log that is
        // no longer being written. The folder stays the same, and the new module name keeps later
        // lines out of the file read here.
        CLogManager::DeleteInstance();
        CLogManager::GetInstance()->Init(m_pDir->Path().c_str(), szModule, 0, 2, TS_LOG_DBG, false);
        // The name is the module followed by "_0.log", so "SKO" gives SKO_0.log. A file that
        // cannot be opened yields an empty string rather than an error, which is why the log-line
        // test asserts that the text is not empty.
        std::ifstream in(m_pDir->File(std::string(szPrevious) + "_0.log"), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::unique_ptr<testsupport::TempDir> m_pDir;
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership and deletes the object, hence this pointer must not be freed. It is kept so that
// the log-line test can call Restart, which the base class does not have.
LogEnvironment* const g_pLogEnv = static_cast<LogEnvironment*>(::testing::AddGlobalTestEnvironment(new LogEnvironment));

// ---------------------------------------------------------------------------------------
// Helpers.

Bytes Pad(const BIGNUM* bn, size_t len)
{
    // BN_bn2binpad fills from the left with zeros and returns -1 if the number needs more than len
    // bytes, which is recorded as a test failure. With len 4 the exponent 65537 becomes 00 01 00
    // 01.
    Bytes out(len);
    EXPECT_EQ(static_cast<int>(len), BN_bn2binpad(bn, out.data(), static_cast<int>(len)));
    return out;
}

// Copies raw memory into a vector, so that fixed C arrays can be compared with EXPECT_EQ and are
// printed byte by byte when they differ.
Bytes Range(const u8* p, size_t len) { return Bytes(p, p + len); }

Bytes Zeros(size_t len) { return Bytes(len, 0); }

// KeyTLV element: tag, 16-bit big-endian length, value.
void PutWide(Bytes* out, u8 tag, const Bytes& value)
{
    out->push_back(tag);
    // High byte first: 256 bytes are written as 01 00 and 128 as 00 80. Two bytes hold at most
    // 65535, the longest value the malformed table uses.
    out->push_back(static_cast<u8>(value.size() >> 8));
    out->push_back(static_cast<u8>(value.size()));
    out->insert(out->end(), value.begin(), value.end());
}

// Card item: tag, one length byte (0 for 256), value.
void PutCard(Bytes* out, u8 tag, const Bytes& value)
{
    out->push_back(tag);
    // The cast keeps the low eight bits, so 256 becomes 0 as the card form wants. A longer value
    // would wrap as well (257 to 1), so callers stay at 256 or below.
    out->push_back(static_cast<u8>(value.size()));
    out->insert(out->end(), value.begin(), value.end());
}

// Consecutive byte values make each position recognisable: Pattern(32, 32) equals bytes 32 to 63
// of Pattern(112, 0). Values wrap to 0 after 255.
Bytes Pattern(size_t len, u8 start)
{
    Bytes b(len);
    for (size_t i = 0; i < len; ++i)
        b[i] = static_cast<u8>(start + i);
    return b;
}

BIGNUM* GetBn(EVP_PKEY* pkey, const char* name)
{
    // Starting from a null pointer makes OpenSSL allocate the number, so the caller owns the
    // result and has to free it. If the parameter is missing, the failure is recorded under its
    // name and null is returned.
    BIGNUM* bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn)) << name;
    return bn;
}

// One OpenSSL key per size for the whole run, freed at exit.
struct RsaKey {
    // The struct owns raw OpenSSL pointers that the destructor frees, so a copy would free them
    // twice.
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;
    explicit RsaKey(u32 nBits) : bits(nBits)
    {
        pkey = EVP_RSA_gen(bits);
        n = GetBn(pkey, OSSL_PKEY_PARAM_RSA_N);
        e = GetBn(pkey, OSSL_PKEY_PARAM_RSA_E);
        d = GetBn(pkey, OSSL_PKEY_PARAM_RSA_D);
        p = GetBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
        q = GetBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
        dp = GetBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        dq = GetBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        qinv = GetBn(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    }
    ~RsaKey()
    {
        // BN_clear_free wipes the memory before releasing it, which suits the private components,
        // and it accepts null for a component that was never read.
        for (BIGNUM* bn : {n, e, d, p, q, dp, dq, qinv})
            BN_clear_free(bn);
        EVP_PKEY_free(pkey);
    }
    u32 bits;
    EVP_PKEY* pkey = nullptr;
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr,
           *qinv = nullptr;
};

// Makes the key on the first request for a size and returns the same one afterwards, since RSA
// generation is slow. Adding a second size does not move the first key, so a test may hold
// references to both.
const RsaKey& Rsa(u32 bits)
{
    static std::map<u32, std::unique_ptr<RsaKey>> s_keys;
    std::unique_ptr<RsaKey>& k = s_keys[bits];
    if (!k)
        k.reset(new RsaKey(bits));
    return *k;
}

// Every size other than 2048 maps to the 1024-bit id; the tests ask for these two sizes.
u32 RsaId(u32 bits) { return bits == 2048 ? ALGID_RSA2048 : ALGID_RSA1024; }

RSAPUBLICKEYBLOB PubBlob(const RsaKey& k)
{
    RSAPUBLICKEYBLOB b;
    std::memset(&b, 0, sizeof(b));
    b.AlgID = SGD_RSA;
    b.BitLen = k.bits;
    // Numbers are padded to the whole field, not to the key size. A 1024-bit modulus therefore
    // fills the last 128 bytes of the 256-byte Modulus and leaves 128 zero bytes in front.
    const Bytes n = Pad(k.n, sizeof(b.Modulus)), e = Pad(k.e, sizeof(b.PublicExponent));
    std::memcpy(b.Modulus, n.data(), n.size());
    std::memcpy(b.PublicExponent, e.data(), e.size());
    return b;
}

RSAPRIVATEKEYBLOB PriBlob(const RsaKey& k)
{
    RSAPRIVATEKEYBLOB b;
    // The generated-key test compares whole structures with memcmp, so each byte needs a known
    // value before the fields are filled.
    std::memset(&b, 0, sizeof(b));
    b.AlgID = SGD_RSA;
    b.BitLen = k.bits;
    // Pairs each blob field with its OpenSSL number. The length is taken from the field itself, so
    // a 64-byte prime of a 1024-bit key is right-aligned in the 128-byte Prime1.
    const struct {
        u8* pField;
        size_t len;
        const BIGNUM* bn;
    } fields[] = {
        {b.Modulus, sizeof(b.Modulus), k.n},
        {b.PublicExponent, sizeof(b.PublicExponent), k.e},
        {b.PrivateExponent, sizeof(b.PrivateExponent), k.d},
        {b.Prime1, sizeof(b.Prime1), k.p},
        {b.Prime2, sizeof(b.Prime2), k.q},
        {b.Prime1Exponent, sizeof(b.Prime1Exponent), k.dp},
        {b.Prime2Exponent, sizeof(b.Prime2Exponent), k.dq},
        {b.Coefficient, sizeof(b.Coefficient), k.qinv},
    };
    for (const auto& f : fields) {
        const Bytes v = Pad(f.bn, f.len);
        std::memcpy(f.pField, v.data(), v.size());
    }
    return b;
}

// What the token's external key generation returns: card items n d p q P Q I e of fixed
// lengths.
Bytes GenKeyForm(const RsaKey& k)
{
    // m is the byte length of n and d, h that of p, q, P, Q and I. For 1024 bits the form has 2 *
    // (2 + 128) + 5 * (2 + 64) + (2 + 4) = 596 bytes; for 2048 bits it has 1172.
    const size_t m = k.bits / 8, h = k.bits / 16;
    Bytes out;
    // The order is part of the form, because the converter checks the tag of each item in turn.
    // The exponent comes last here, while PriBlob lists it right after the modulus.
    PutCard(&out, 'n', Pad(k.n, m));
    PutCard(&out, 'd', Pad(k.d, m));
    PutCard(&out, 'p', Pad(k.p, h));
    PutCard(&out, 'q', Pad(k.q, h));
    PutCard(&out, 'P', Pad(k.dp, h));
    PutCard(&out, 'Q', Pad(k.dq, h));
    PutCard(&out, 'I', Pad(k.qinv, h));
    PutCard(&out, 'e', Pad(k.e, 4));
    return out;
}

// An SM2 key with its public point as two numbers. Like RsaKey it owns raw pointers and cannot be
// copied.
struct Sm2Key {
    Sm2Key(const Sm2Key&) = delete;
    Sm2Key& operator=(const Sm2Key&) = delete;
    Sm2Key()
    {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        EXPECT_NE(nullptr, pkey);
        x = GetBn(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
        y = GetBn(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
    }
    ~Sm2Key()
    {
        BN_free(x);
        BN_free(y);
        EVP_PKEY_free(pkey);
    }
    EVP_PKEY* pkey = nullptr;
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
};

// Built on the first call and shared by the whole run, so the public-key, ciphertext and signature
// tests work with the same key pair.
const Sm2Key& Sm2()
{
    static Sm2Key s_key;
    return s_key;
}

// An SM2 DER value (ciphertext or signature) as its sequence of elements.
struct Asn1Seq {
    explicit Asn1Seq(const Bytes& der)
    {
        // d2i moves the pointer it is given past the parsed bytes, so it gets a local copy.
        const unsigned char* p = der.data();
        pSeq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(nullptr, pSeq);
    }
    // Starts an empty sequence for AddInteger and AddOctets, from which Der then builds an
    // encoding.
    Asn1Seq() : pSeq(sk_ASN1_TYPE_new_null()) {}
    Asn1Seq(const Asn1Seq&) = delete;
    Asn1Seq& operator=(const Asn1Seq&) = delete;
    // Frees the elements together with the stack, so whatever the Add methods push belongs to this
    // object.
    ~Asn1Seq() { sk_ASN1_TYPE_pop_free(pSeq, ASN1_TYPE_free); }

    int Count() const { return sk_ASN1_TYPE_num(pSeq); }
    // An INTEGER element as a big-endian number of len bytes.
    Bytes Integer(int i, size_t len) const
    {
        const ASN1_TYPE* t = sk_ASN1_TYPE_value(pSeq, i);
        EXPECT_EQ(V_ASN1_INTEGER, t->type);
        // A DER INTEGER has no fixed width: leading zero bytes are dropped, and a zero byte is put
        // in front when the top bit is set. Going through BIGNUM and Pad restores the fixed width
        // the token form needs.
        BIGNUM* bn = ASN1_INTEGER_to_BN(t->value.integer, nullptr);
        Bytes out = Pad(bn, len);
        BN_free(bn);
        return out;
    }
    Bytes Octets(int i) const
    {
        const ASN1_TYPE* t = sk_ASN1_TYPE_value(pSeq, i);
        EXPECT_EQ(V_ASN1_OCTET_STRING, t->type);
        return Range(ASN1_STRING_get0_data(t->value.octet_string),
                     static_cast<size_t>(ASN1_STRING_length(t->value.octet_string)));
    }
    void AddInteger(const Bytes& be)
    {
        // Leading zero bytes do not change the number, so a 64-byte blob field whose first half is
        // zero encodes to the same INTEGER as the 32-byte value it came from.
        BIGNUM* bn = BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr);
        ASN1_TYPE* t = ASN1_TYPE_new();
        // ASN1_TYPE_set takes over the new ASN1_INTEGER, and the push hands t to the sequence. The
        // temporary BIGNUM is thus the one object left to free here.
        ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
        BN_free(bn);
        sk_ASN1_TYPE_push(pSeq, t);
    }
    void AddOctets(const Bytes& v)
    {
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, v.data(), static_cast<int>(v.size()));
        ASN1_TYPE* t = ASN1_TYPE_new();
        // Ownership of s passes to t here and then to the sequence with the push, so neither is
        // freed in this method.
        ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
        sk_ASN1_TYPE_push(pSeq, t);
    }
    Bytes Der() const
    {
        // With a null pointer i2d allocates the output buffer itself. The bytes are copied into
        // the vector before that buffer goes back through OPENSSL_free.
        unsigned char* p = nullptr;
        const int len = i2d_ASN1_SEQUENCE_ANY(pSeq, &p);
        EXPECT_GT(len, 0);
        Bytes out(p, p + len);
        OPENSSL_free(p);
        return out;
    }

    ASN1_SEQUENCE_ANY* pSeq;
};

// ---------------------------------------------------------------------------------------
// Blob to token form.

TEST(BlobToTokenForm, RsaPublicKeyTable)
{
    // The sizes follow from the headers. KeyTLV has a tag and two length bytes: 3 + 128 + 3 + 4 =
    // 138. StdPubBLOB has a tag and one length byte: 2 + 128 + 2 + 4 = 136. With 2048 bits both
    // grow by 128.
    struct Case {
        u32 bits;
        bool bStdPub;  // StdPubBLOB, else KeyTLV
        u32 size;
        Bytes modulusLength;
    } cases[] = {
        {1024, false, 138, {0x00, 0x80}},
        {2048, false, 266, {0x01, 0x00}},
        {1024, true, 136, {0x80}},
        {2048, true, 264, {0x00}},  // one byte: 0 stands for 256
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bits << (c.bStdPub ? " StdPubBLOB" : " KeyTLV"));
        const RsaKey& k = Rsa(c.bits);
        const RSAPUBLICKEYBLOB blob = PubBlob(k);
        // Both converters have the same signature, so one loop can check size query, output and
        // refusal for the two forms.
        auto convert = c.bStdPub ? _GetTLVDataFromPubKey : GetTLVDataFromPubKey;

        // A null output buffer asks for the size. The starting 0 shows that the incoming length is
        // not taken as a capacity in that case.
        u32 len = 0;
        ASSERT_EQ(TSR_OK, convert(RsaId(c.bits), &blob, nullptr, &len));
        EXPECT_EQ(c.size, len);

        // The expected bytes are put together from OpenSSL's numbers, independently of the
        // converter. The exponent is always four bytes, so 65537 appears as 00 01 00 01.
        const Bytes expected = Cat({{'n'},
                                    c.modulusLength,
                                    Pad(k.n, c.bits / 8),
                                    {'e'},
                                    c.bStdPub ? Bytes{0x04} : Bytes{0x00, 0x04},
                                    Pad(k.e, 4)});
        ASSERT_EQ(c.size, expected.size());
        Bytes out(c.size);
        // On input len is the room in the buffer, on output the bytes written. Exactly the needed
        // size must be enough.
        len = c.size;
        ASSERT_EQ(TSR_OK, convert(RsaId(c.bits), &blob, out.data(), &len));
        EXPECT_EQ(c.size, len);
        EXPECT_EQ(expected, out);

        // One byte short: refused, the length is left alone and nothing is written.
        Bytes small(c.size - 1, 0xAA);
        len = c.size - 1;
        EXPECT_EQ(TSR_BUFFER_TOO_SMALL, convert(RsaId(c.bits), &blob, small.data(), &len));
        EXPECT_EQ(c.size - 1, len);
        // The 0xAA fill exposes a partial write: a tag stored before the size check would already
        // change the first byte.
        EXPECT_EQ(Bytes(c.size - 1, 0xAA), small);
    }
}

TEST(BlobToTokenForm, RsaPrivateKeyTable)
{
    // Five items of half the modulus length, each with a two-byte header: 5 * (2 + 64) = 330 and 5
    // * (2 + 128) = 650. The form leaves out n, d and e.
    struct Case {
        u32 bits;
        u32 size;
        u8 lengthByte;
    } cases[] = {{1024, 330, 0x40}, {2048, 650, 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const RsaKey& k = Rsa(c.bits);
        RSAPRIVATEKEYBLOB blob = PriBlob(k);
        u32 len = 0;
        ASSERT_EQ(TSR_OK, GetTLVDataFromPriKey(RsaId(c.bits), &blob, nullptr, &len));
        EXPECT_EQ(c.size, len);

        const size_t h = c.bits / 16;
        // The blob's prime fields hold 128 bytes, so for a 1024-bit key the converter has to take
        // the last 64 of each and skip the zero padding in front.
        const Bytes expected = Cat({{'p', c.lengthByte},
                                    Pad(k.p, h),
                                    {'q', c.lengthByte},
                                    Pad(k.q, h),
                                    {'P', c.lengthByte},
                                    Pad(k.dp, h),
                                    {'Q', c.lengthByte},
                                    Pad(k.dq, h),
                                    {'I', c.lengthByte},
                                    Pad(k.qinv, h)});
        Bytes out(c.size);
        // len still holds the result of the size query and now serves as the capacity of out.
        ASSERT_EQ(TSR_OK, GetTLVDataFromPriKey(RsaId(c.bits), &blob, out.data(), &len));
        EXPECT_EQ(c.size, len);
        EXPECT_EQ(expected, out);

        len = c.size - 1;
        EXPECT_EQ(TSR_BUFFER_TOO_SMALL, GetTLVDataFromPriKey(RsaId(c.bits), &blob, out.data(), &len));
        EXPECT_EQ(c.size - 1, len);
    }
}

TEST(BlobToTokenForm, Sm2PublicKeyFromOpenSsl)
{
    const Sm2Key& k = Sm2();
    ECCPUBLICKEYBLOB blob;
    blob.BitLen = 256;
    // The blob's coordinate fields are 64 bytes wide, while an SM2 coordinate has 32. Padding to
    // 64 puts the number in the second half, where the converter has to find it.
    const Bytes x = Pad(k.x, 64), y = Pad(k.y, 64);
    std::memcpy(blob.XCoordinate, x.data(), 64);
    std::memcpy(blob.YCoordinate, y.data(), 64);

    // The converter takes no length argument, so the caller must provide SM2_TOKEN_PUBKEY_LEN
    // bytes: two coordinates with a two-byte header each, 2 * (2 + 32) = 68.
    Bytes out(SM2_TOKEN_PUBKEY_LEN);
    ASSERT_EQ(TSR_OK, ConvertSKFPubKeyToTLVPubKey(&blob, out.data()));
    EXPECT_EQ(68u, out.size());
    EXPECT_EQ(Cat({{'x', 0x20}, Pad(k.x, 32), {'y', 0x20}, Pad(k.y, 32)}), out);
}

// ---------------------------------------------------------------------------------------
// Token form to blob.

TEST(TokenFormToBlob, PublicKeyTable)
{
    const RsaKey& k1 = Rsa(1024);
    const RsaKey& k2 = Rsa(2048);
    const Sm2Key& s = Sm2();
    // The exponent is passed in as bytes instead of being taken from the key, so that one case can
    // send it with three bytes.
    auto rsaTlv = [](const RsaKey& k, const Bytes& e) {
        Bytes b;
        PutWide(&b, 'n', Pad(k.n, k.bits / 8));
        PutWide(&b, 'e', e);
        return b;
    };
    // KeyTLV gives SM2 coordinates 16-bit lengths, so this form has 2 * (3 + 32) = 70 bytes
    // against 68 in the form ConvertSKFPubKeyToTLVPubKey writes.
    Bytes sm2Tlv;
    PutWide(&sm2Tlv, 'x', Pad(s.x, 32));
    PutWide(&sm2Tlv, 'y', Pad(s.y, 32));

    // The modulus length comes from the data but BitLen from the id: a 2048-bit modulus under the
    // 1024-bit id is copied whole and still reported as 1024. An exponent may be shorter than its
    // field; 01 00 01 becomes 00 01 00 01.
    struct Case {
        const char* szName;
        u32 algId;
        Bytes tlv;
        u32 tlvSize;
        u32 bitLen;
        Bytes first;   // Modulus or XCoordinate as expected
        Bytes second;  // PublicExponent or YCoordinate as expected
    } cases[] = {
        {"RSA-1024", ALGID_RSA1024, rsaTlv(k1, Pad(k1.e, 4)), 138, 1024, Pad(k1.n, 256), Pad(k1.e, 4)},
        {"RSA-2048", ALGID_RSA2048, rsaTlv(k2, Pad(k2.e, 4)), 266, 2048, Pad(k2.n, 256), Pad(k2.e, 4)},
        {"the id decides BitLen", ALGID_RSA1024, rsaTlv(k2, Pad(k2.e, 4)), 266, 1024, Pad(k2.n, 256), Pad(k2.e, 4)},
        {"short exponent right-aligned",
         ALGID_RSA1024,
         rsaTlv(k1, {0x01, 0x00, 0x01}),
         137,
         1024,
         Pad(k1.n, 256),
         {0x00, 0x01, 0x00, 0x01}},
        {"SM2", ALGID_SM2, sm2Tlv, 70, 256, Pad(s.x, 64), Pad(s.y, 64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        ASSERT_EQ(c.tlvSize, c.tlv.size());
        if (c.algId == ALGID_SM2) {
            ECCPUBLICKEYBLOB blob;
            // The 0xCC fill proves that the converter writes the zero padding itself; a byte it
            // left alone would show up in the comparison of the full field.
            std::memset(&blob, 0xCC, sizeof(blob));
            // The id decides which structure the output pointer is filled as, so each branch must
            // pass the blob type that belongs to its id.
            ASSERT_EQ(TSR_OK, _GetPubKeyFromTVLData(&c.algId, c.tlv.data(), c.tlvSize, &blob));
            EXPECT_EQ(c.bitLen, blob.BitLen);
            EXPECT_EQ(c.first, Range(blob.XCoordinate, 64));
            EXPECT_EQ(c.second, Range(blob.YCoordinate, 64));
            // And back to the token's form.
            Bytes back(SM2_TOKEN_PUBKEY_LEN);
            // The way back ends in the form with one-byte lengths, so the result is compared with
            // 68 freshly built bytes and not with the 70 of sm2Tlv.
            ASSERT_EQ(TSR_OK, ConvertSKFPubKeyToTLVPubKey(&blob, back.data()));
            EXPECT_EQ(Cat({{'x', 0x20}, Pad(s.x, 32), {'y', 0x20}, Pad(s.y, 32)}), back);
        } else {
            RSAPUBLICKEYBLOB blob;
            std::memset(&blob, 0xCC, sizeof(blob));
            ASSERT_EQ(TSR_OK, _GetPubKeyFromTVLData(&c.algId, c.tlv.data(), c.tlvSize, &blob));
            EXPECT_EQ(static_cast<ULONG>(SGD_RSA), blob.AlgID);
            EXPECT_EQ(c.bitLen, blob.BitLen);
            EXPECT_EQ(c.first, Range(blob.Modulus, 256));
            EXPECT_EQ(c.second, Range(blob.PublicExponent, 4));
        }
    }

    // KeyTLV -> blob -> KeyTLV gives the token's bytes back.
    for (const RsaKey* k : {&k1, &k2}) {
        // The exponent is sent at its full four bytes, because the way back writes four: a
        // three-byte exponent would return one byte longer.
        const Bytes tlv = rsaTlv(*k, Pad(k->e, 4));
        const u32 algId = RsaId(k->bits);
        RSAPUBLICKEYBLOB blob;
        ASSERT_EQ(TSR_OK, _GetPubKeyFromTVLData(&algId, tlv.data(), static_cast<u32>(tlv.size()), &blob));
        Bytes back(tlv.size());
        u32 len = static_cast<u32>(back.size());
        ASSERT_EQ(TSR_OK, GetTLVDataFromPubKey(algId, &blob, back.data(), &len));
        EXPECT_EQ(tlv, back);
    }
}

TEST(TokenFormToBlob, GeneratedRsaKeyTable)
{
    // A one-byte length cannot express 256, so n and d of a 2048-bit key carry 0x00, while their
    // 128-byte halves carry 0x80.
    struct Case {
        u32 bits;
        u32 size;
        u8 fullLengthByte;  // of n and d
        u8 halfLengthByte;  // of p to I
    } cases[] = {{1024, 596, 0x80, 0x40}, {2048, 1172, 0x00, 0x80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const RsaKey& k = Rsa(c.bits);
        const Bytes form = GenKeyForm(k);
        ASSERT_EQ(c.size, form.size());
        EXPECT_EQ(c.fullLengthByte, form[1]);
        // The items n and d come first, each with a two-byte header. For 1024 bits that is 2 * (2
        // + 128) = 260, the tag of p, and its length byte is at 261.
        EXPECT_EQ(c.halfLengthByte, form[2 * (2 + c.bits / 8) + 1]);

        RSAPRIVATEKEYBLOB blob;
        // Bytes the converter leaves unwritten would stay 0xCC and fail the checks below, padding
        // in front of short numbers included.
        std::memset(&blob, 0xCC, sizeof(blob));
        ASSERT_EQ(TSR_OK, GetRSAPriKeyFromTVLData(RsaId(c.bits), form.data(), c.size, &blob));
        const RSAPRIVATEKEYBLOB expected = PriBlob(k);
        EXPECT_EQ(static_cast<ULONG>(SGD_RSA), blob.AlgID);
        EXPECT_EQ(c.bits, blob.BitLen);
        EXPECT_EQ(Range(expected.Modulus, 256), Range(blob.Modulus, 256));
        EXPECT_EQ(Range(expected.PublicExponent, 4), Range(blob.PublicExponent, 4));
        EXPECT_EQ(Range(expected.PrivateExponent, 256), Range(blob.PrivateExponent, 256));
        EXPECT_EQ(Range(expected.Prime1, 128), Range(blob.Prime1, 128));
        EXPECT_EQ(Range(expected.Prime2, 128), Range(blob.Prime2, 128));
        EXPECT_EQ(Range(expected.Prime1Exponent, 128), Range(blob.Prime1Exponent, 128));
        EXPECT_EQ(Range(expected.Prime2Exponent, 128), Range(blob.Prime2Exponent, 128));
        EXPECT_EQ(Range(expected.Coefficient, 128), Range(blob.Coefficient, 128));
        // The field checks above tell which component is wrong; this one covers the whole
        // structure in one go and relies on PriBlob having cleared it first.
        EXPECT_EQ(0, std::memcmp(&expected, &blob, sizeof(blob)));

        // Trailing bytes after 'e' are not part of the key.
        Bytes longer = Cat({form, {0xEE, 0xEE}});
        RSAPRIVATEKEYBLOB again;
        ASSERT_EQ(TSR_OK,
                  GetRSAPriKeyFromTVLData(RsaId(c.bits), longer.data(), static_cast<u32>(longer.size()), &again));
        EXPECT_EQ(0, std::memcmp(&expected, &again, sizeof(again)));
    }
}

// The token's ciphertext of OpenSSL's SM2 encryption becomes a blob from which OpenSSL
// decrypts the plaintext again.
TEST(TokenFormToBlob, Sm2CiphertextDecryptsWithOpenSsl)
{
    const Sm2Key& k = Sm2();
    for (const u32 n : {1u, 16u, 32u}) {
        SCOPED_TRACE(n);
        Bytes plain(n);
        ASSERT_EQ(1, RAND_bytes(plain.data(), static_cast<int>(n)));

        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
        ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
        size_t derLen = 0;
        // The first call returns an upper bound for the length. The real ciphertext can be
        // shorter, since its DER integers vary in size, hence the resize after the second call.
        ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &derLen, plain.data(), n));
        Bytes der(derLen);
        ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, der.data(), &derLen, plain.data(), n));
        der.resize(derLen);
        EVP_PKEY_CTX_free(ctx);

        const Asn1Seq seq(der);
        // OpenSSL's sequence is x, y, hash, ciphertext. The token sends the ciphertext before the
        // hash, so the last two parts change places when the token form is put together.
        ASSERT_EQ(4, seq.Count());
        const Bytes x = seq.Integer(0, 32), y = seq.Integer(1, 32), hash = seq.Octets(2), c2 = seq.Octets(3);
        ASSERT_EQ(32u, hash.size());
        ASSERT_EQ(n, c2.size());
        const Bytes token = Cat({x, y, c2, hash});

        // ECCCIPHERBLOB already counts one byte of Cipher, so n bytes of ciphertext need sizeof -
        // 1 + n. The buffer has exactly this size, which leaves no slack for a longer write.
        Bytes room(sizeof(ECCCIPHERBLOB) - 1 + n);
        ECCCIPHERBLOB* pBlob = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
        ASSERT_EQ(TSR_OK, ECCCipherBlobI2O(pBlob, token.data(), static_cast<u32>(token.size()), n));
        EXPECT_EQ(Cat({Zeros(32), x}), Range(pBlob->XCoordinate, 64));
        EXPECT_EQ(Cat({Zeros(32), y}), Range(pBlob->YCoordinate, 64));
        EXPECT_EQ(hash, Range(pBlob->HASH, 32));
        EXPECT_EQ(n, pBlob->CipherLen);
        // The ciphertext runs past the declared Cipher member when n is above 1, so it is read
        // from the surrounding buffer at the member's offset.
        EXPECT_EQ(c2, Range(room.data() + offsetof(ECCCIPHERBLOB, Cipher), n));

        // Goes back to OpenSSL's order, hash before ciphertext. The coordinates are added with
        // their 32 zero bytes in front, which the INTEGER encoding drops again.
        Asn1Seq rebuilt;
        rebuilt.AddInteger(Range(pBlob->XCoordinate, 64));
        rebuilt.AddInteger(Range(pBlob->YCoordinate, 64));
        rebuilt.AddOctets(Range(pBlob->HASH, 32));
        rebuilt.AddOctets(Range(room.data() + offsetof(ECCCIPHERBLOB, Cipher), pBlob->CipherLen));
        const Bytes der2 = rebuilt.Der();
        ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
        ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
        // backLen tells OpenSSL how much room there is and returns the true plaintext length, so
        // the buffer may be larger than needed and is cut afterwards.
        Bytes back(n + 64);
        size_t backLen = back.size();
        ASSERT_EQ(1, EVP_PKEY_decrypt(ctx, back.data(), &backLen, der2.data(), der2.size()));
        EVP_PKEY_CTX_free(ctx);
        back.resize(backLen);
        EXPECT_EQ(plain, back);
    }
}

TEST(TokenFormToBlob, Sm2CiphertextPositions)
{
    // A 16-byte plaintext: X bytes 0-31, Y 32-63, C 64-79, HASH 80-111.
    const Bytes token = Pattern(112, 0);
    // Each byte of the token equals its own offset, so a part copied from the wrong place shows
    // where it came from. The 0xCC fill does the same for padding that was not written.
    Bytes room(sizeof(ECCCIPHERBLOB) - 1 + 16, 0xCC);
    ECCCIPHERBLOB* pBlob = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
    ASSERT_EQ(TSR_OK, ECCCipherBlobI2O(pBlob, token.data(), 112, 16));
    EXPECT_EQ(16u, pBlob->CipherLen);
    EXPECT_EQ(Cat({Zeros(32), Pattern(32, 0)}), Range(pBlob->XCoordinate, 64));
    EXPECT_EQ(Cat({Zeros(32), Pattern(32, 32)}), Range(pBlob->YCoordinate, 64));
    EXPECT_EQ(Pattern(16, 64), Range(room.data() + offsetof(ECCCIPHERBLOB, Cipher), 16));
    EXPECT_EQ(Pattern(32, 80), Range(pBlob->HASH, 32));
}

// The token signs a digest and answers r || s (32 bytes each); r and s go right-aligned
// into the signature blob, which OpenSSL then verifies.
TEST(TokenFormToBlob, Sm2SignatureRightAligned)
{
    const Sm2Key& k = Sm2();
    Bytes digest(32);
    ASSERT_EQ(1, RAND_bytes(digest.data(), 32));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx));
    // As with encryption, the first call gives the largest possible length, and the signature is
    // cut to its real size after the second one.
    size_t sigLen = 0;
    ASSERT_EQ(1, EVP_PKEY_sign(ctx, nullptr, &sigLen, digest.data(), digest.size()));
    Bytes der(sigLen);
    ASSERT_EQ(1, EVP_PKEY_sign(ctx, der.data(), &sigLen, digest.data(), digest.size()));
    der.resize(sigLen);
    EVP_PKEY_CTX_free(ctx);

    const Asn1Seq seq(der);
    ASSERT_EQ(2, seq.Count());
    // r and s are widened to 32 bytes each, because a DER integer with leading zeros is shorter
    // and would shift s in the joined form.
    const Bytes token = Cat({seq.Integer(0, 32), seq.Integer(1, 32)});

    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0xCC, sizeof(sig));
    // The fields are 64 bytes wide, so each copy has to write 32 zero bytes and then the 32 bytes
    // of the number. The 0xCC fill above reveals any padding left out.
    ASSERT_EQ(TSR_OK, RightAlignCopy(sig.r, sizeof(sig.r), token.data(), 32));
    ASSERT_EQ(TSR_OK, RightAlignCopy(sig.s, sizeof(sig.s), token.data() + 32, 32));
    EXPECT_EQ(seq.Integer(0, 64), Range(sig.r, 64));
    EXPECT_EQ(seq.Integer(1, 64), Range(sig.s, 64));

    Asn1Seq rebuilt;
    rebuilt.AddInteger(Range(sig.r, 64));
    rebuilt.AddInteger(Range(sig.s, 64));
    const Bytes der2 = rebuilt.Der();
    ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    ASSERT_EQ(1, EVP_PKEY_verify_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_verify(ctx, der2.data(), der2.size(), digest.data(), digest.size()));
    EVP_PKEY_CTX_free(ctx);
}

// ---------------------------------------------------------------------------------------
// Access rights.

TEST(AccessRights, Table)
{
    // The expected values follow one pattern. 0x00 and 0xFF are special as whole values. Otherwise
    // bits 0x01 and 0x10 decide: both give 0x67, the first alone 0x44, the second alone 0x22, and
    // neither is refused. Other bits do not matter, so 0x13 acts like 0x11 and 0xFE like 0x10.
    struct Case {
        u32 rights;
        TSRV rv;
        u32 access;
    } cases[] = {
        {0x00, TSR_OK, 0x0F},         {0xFF, TSR_OK, 0xF0},          {0x11, TSR_OK, 0x67},
        {0x13, TSR_OK, 0x67},         {0x01, TSR_OK, 0x44},          {0x03, TSR_OK, 0x44},
        {0x10, TSR_OK, 0x22},         {0xFE, TSR_OK, 0x22},          {0x02, TSR_INVALID_PARAM, 0},
        {0x20, TSR_INVALID_PARAM, 0}, {0x100, TSR_INVALID_PARAM, 0}, {0x1FF, TSR_OK, 0x67},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rights);
        // A recognisable start value shows that a refused conversion leaves the caller's variable
        // as it was.
        u32 access = 0x12345678;
        EXPECT_EQ(c.rv, ConvertOperationRights(c.rights, &access));
        EXPECT_EQ(c.rv == TSR_OK ? c.access : 0x12345678u, access);
    }
    EXPECT_EQ(TSR_INVALID_PARAM, ConvertOperationRights(0x11, nullptr));
}

// ---------------------------------------------------------------------------------------
// Malformed input: refused with a code, never read or written past a buffer. Every input
// lives in a buffer of exactly its size.

TEST(Malformed, TokenFormTable)
{
    const Bytes mod128 = Pattern(128, 1), exp4 = {0, 1, 0, 1}, c32 = Pattern(32, 7);
    auto tlv = [](std::initializer_list<std::pair<u8, Bytes>> items) {
        Bytes b;
        for (const auto& it : items)
            PutWide(&b, it.first, it.second);
        return b;
    };
    // Shortens only the data. The length fields inside keep their old values and then promise more
    // bytes than there are.
    auto cut = [](Bytes b, size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    const Bytes rsaOk = tlv({{'n', mod128}, {'e', exp4}});
    const Bytes sm2Ok = tlv({{'x', c32}, {'y', c32}});
    // The low length byte stays 0x20, so code that read only that byte would accept the element as
    // a normal 32-byte coordinate.
    Bytes highByte = sm2Ok;
    highByte[1] = 0x01;                                           // 'x' 01 20: 288 bytes, not 32
    Bytes zeroLenWide = tlv({{'x', Bytes(256, 5)}, {'y', c32}});  // 'x' 01 00

    // Lengths are tried just past each limit: modulus 257 for a field of 256, exponent 5 for 4,
    // coordinate 65 for 64. Cutting 8 of the 138 bytes of rsaOk leaves 130, one less than the
    // modulus element needs. Wrong tags have a code of their own, apart from wrong lengths.
    struct Case {
        const char* szName;
        u32 algId;
        Bytes in;
        TSRV rv;
    } cases[] = {
        {"RSA: empty", ALGID_RSA1024, {}, TSR_KEY_BLOB},
        {"RSA: tag only", ALGID_RSA1024, {'n'}, TSR_KEY_BLOB},
        {"RSA: header cut", ALGID_RSA1024, {'n', 0x00}, TSR_KEY_BLOB},
        {"RSA: first tag wrong", ALGID_RSA1024, tlv({{'x', mod128}, {'e', exp4}}), TSR_KEY_TAG},
        {"RSA: modulus runs past the data", ALGID_RSA2048, cut(rsaOk, 8), TSR_KEY_BLOB},
        {"RSA: modulus of 257 bytes", ALGID_RSA2048, tlv({{'n', Bytes(257, 1)}, {'e', exp4}}), TSR_KEY_BLOB},
        {"RSA: modulus of 65535 bytes", ALGID_RSA2048, tlv({{'n', Bytes(65535, 1)}, {'e', exp4}}), TSR_KEY_BLOB},
        {"RSA: no exponent", ALGID_RSA1024, tlv({{'n', mod128}}), TSR_KEY_BLOB},
        {"RSA: exponent tag wrong", ALGID_RSA1024, tlv({{'n', mod128}, {'d', exp4}}), TSR_KEY_TAG},
        {"RSA: exponent of 5 bytes", ALGID_RSA1024, tlv({{'n', mod128}, {'e', Bytes(5, 1)}}), TSR_KEY_BLOB},
        {"RSA: exponent cut", ALGID_RSA1024, cut(rsaOk, 1), TSR_KEY_BLOB},
        {"SM2: first tag wrong", ALGID_SM2, tlv({{'n', c32}, {'y', c32}}), TSR_KEY_TAG},
        {"SM2: coordinate of 65 bytes", ALGID_SM2, tlv({{'x', Bytes(65, 1)}, {'y', c32}}), TSR_KEY_BLOB},
        {"SM2: length high byte set", ALGID_SM2, highByte, TSR_KEY_BLOB},
        {"SM2: length 0x0100", ALGID_SM2, zeroLenWide, TSR_KEY_BLOB},
        {"SM2: no Y", ALGID_SM2, tlv({{'x', c32}}), TSR_KEY_BLOB},
        {"SM2: Y cut", ALGID_SM2, cut(sm2Ok, 1), TSR_KEY_BLOB},
        {"SM2: second tag wrong", ALGID_SM2, tlv({{'x', c32}, {'x', c32}}), TSR_KEY_TAG},
        {"unknown id", 0x204, rsaOk, TSR_ALG_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        std::unique_ptr<u8[]> in(new u8[c.in.size() + 1]);  // +1: a valid pointer for empty input
        if (!c.in.empty())
            std::memcpy(in.get(), c.in.data(), c.in.size());
        // The id selects the structure that gets filled, so one piece of storage must be large
        // enough for either.
        union {
            RSAPUBLICKEYBLOB rsa;
            ECCPUBLICKEYBLOB ecc;
        } out;
        EXPECT_EQ(c.rv, _GetPubKeyFromTVLData(&c.algId, in.get(), static_cast<u32>(c.in.size()), &out));
    }
    // The length 138 is the true one for rsaOk, so the null pointer is the only thing wrong in
    // each of the calls below.
    const u32 id = ALGID_RSA1024;
    RSAPUBLICKEYBLOB out;
    EXPECT_EQ(TSR_INVALID_PARAM, _GetPubKeyFromTVLData(nullptr, rsaOk.data(), 138, &out));
    EXPECT_EQ(TSR_INVALID_PARAM, _GetPubKeyFromTVLData(&id, nullptr, 138, &out));
    EXPECT_EQ(TSR_INVALID_PARAM, _GetPubKeyFromTVLData(&id, rsaOk.data(), 138, nullptr));
}

// A refused generated key leaves no private-key bytes in the blob.
TEST(Malformed, GeneratedKeyTable)
{
    const RsaKey& k = Rsa(1024);
    const Bytes ok = GenKeyForm(k);
    // The n item takes 2 + 128 bytes, which puts the tag of d at 130. The e item is the last 6 of
    // the 596 bytes, so its tag is at 590.
    const size_t dTag = 2 + 128, eTag = 596 - 6;
    auto with = [&ok](size_t i, u8 v) {
        Bytes b = ok;
        b[i] = v;
        return b;
    };
    auto cut = [&ok](size_t n) { return Bytes(ok.begin(), ok.end() - static_cast<std::ptrdiff_t>(n)); };

    // Item lengths must match the key size exactly; fitting into the field is not enough. So 0x7F
    // for d is refused although it is shorter, and so is a three-byte exponent, which the KeyTLV
    // form does accept. The length byte of p is at 130 + 2 + 128 + 1 = 261, where 0x41 means 65
    // bytes instead of 64.
    struct Case {
        const char* szName;
        u32 algId;
        Bytes in;
        TSRV rv;
    } cases[] = {
        {"one byte short", ALGID_RSA1024, cut(1), TSR_KEY_BLOB},
        {"ends after the coefficient", ALGID_RSA1024, cut(6), TSR_KEY_BLOB},
        {"empty", ALGID_RSA1024, {}, TSR_KEY_BLOB},
        {"wrong tag for d", ALGID_RSA1024, with(dTag, 'x'), TSR_KEY_TAG},
        {"wrong tag for e", ALGID_RSA1024, with(eTag, 'E'), TSR_KEY_TAG},
        {"n length byte 0 (256) under 1024 bits", ALGID_RSA1024, with(1, 0x00), TSR_KEY_BLOB},
        {"p longer than half the modulus", ALGID_RSA1024, with(dTag + 2 + 128 + 1, 0x41), TSR_KEY_BLOB},
        {"e longer than 4 bytes", ALGID_RSA1024, with(eTag + 1, 5), TSR_KEY_BLOB},
        {"e length byte 3", ALGID_RSA1024, with(eTag + 1, 3), TSR_KEY_BLOB},
        {"d length byte one short", ALGID_RSA1024, with(dTag + 1, 0x7F), TSR_KEY_BLOB},
        {"a 1024-bit form under 2048 bits", ALGID_RSA2048, ok, TSR_KEY_BLOB},
        {"not an RSA id", ALGID_SM2, ok, TSR_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        std::unique_ptr<u8[]> in(new u8[c.in.size() + 1]);
        if (!c.in.empty())
            std::memcpy(in.get(), c.in.data(), c.in.size());
        RSAPRIVATEKEYBLOB blob;
        std::memset(&blob, 0, sizeof(blob));
        EXPECT_EQ(c.rv, GetRSAPriKeyFromTVLData(c.algId, in.get(), static_cast<u32>(c.in.size()), &blob));
        // The wrong tag for e matters most here: every private component in front of it is
        // well-formed, so a converter that copied as it parsed would have filled the blob by then.
        EXPECT_EQ(Zeros(sizeof(blob)), Range(reinterpret_cast<const u8*>(&blob), sizeof(blob)));
    }
    RSAPRIVATEKEYBLOB blob;
    EXPECT_EQ(TSR_INVALID_PARAM, GetRSAPriKeyFromTVLData(ALGID_RSA1024, nullptr, 596, &blob));
    EXPECT_EQ(TSR_INVALID_PARAM, GetRSAPriKeyFromTVLData(ALGID_RSA1024, ok.data(), 596, nullptr));
}

TEST(Malformed, CallerBlobTable)
{
    RSAPUBLICKEYBLOB pub = PubBlob(Rsa(1024));
    RSAPRIVATEKEYBLOB pri = PriBlob(Rsa(1024));
    u8 out[1024];
    u32 len = sizeof(out);

    // Public RSA blobs to both token forms.
    for (auto convert : {GetTLVDataFromPubKey, _GetTLVDataFromPubKey}) {
        // A null blob is answered with the code for an unsupported algorithm, not with the one for
        // a bad parameter. The BitLen values give 512, 0 and 129 bytes of modulus; 1032 is a
        // multiple of eight and fits the field, yet it is no supported size.
        struct Case {
            const char* szName;
            u32 algId;
            u32 bitLen;
            bool bNullBlob;
            TSRV rv;
        } cases[] = {
            {"null blob", ALGID_RSA1024, 1024, true, TSR_ALG_NOT_SUPPORTED},
            {"SM2 id", ALGID_SM2, 1024, false, TSR_ALG_NOT_SUPPORTED},
            {"BitLen 4096: past the modulus field", ALGID_RSA2048, 4096, false, TSR_DATA_ERROR},
            {"BitLen 0: an empty modulus", ALGID_RSA1024, 0, false, TSR_DATA_ERROR},
            {"BitLen 1032", ALGID_RSA1024, 1032, false, TSR_DATA_ERROR},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.szName);
            pub.BitLen = c.bitLen;
            len = sizeof(out);
            EXPECT_EQ(c.rv, convert(c.algId, c.bNullBlob ? nullptr : &pub, out, &len));
            EXPECT_EQ(sizeof(out), len);
            // The size query runs through the same checks: a bad blob gets the same code without
            // an output buffer, and the length keeps its value.
            EXPECT_EQ(c.rv, convert(c.algId, c.bNullBlob ? nullptr : &pub, nullptr, &len));
            EXPECT_EQ(sizeof(out), len);
        }
        // The cases have overwritten BitLen, so it is set back to leave the null length pointer as
        // the only thing wrong.
        pub.BitLen = 1024;
        EXPECT_EQ(TSR_INVALID_PARAM, convert(ALGID_RSA1024, &pub, out, nullptr));
    }

    // Private RSA blobs.
    struct PriCase {
        const char* szName;
        u32 algId;
        u32 bitLen;
        bool bNullBlob;
        TSRV rv;
    } priCases[] = {
        {"null blob", ALGID_RSA1024, 1024, true, TSR_ALG_NOT_SUPPORTED},
        {"SM2 id", ALGID_SM2, 1024, false, TSR_ALG_NOT_SUPPORTED},
        {"BitLen 1536", ALGID_RSA1024, 1536, false, TSR_INVALID_PARAM},
        {"BitLen 4096", ALGID_RSA2048, 4096, false, TSR_INVALID_PARAM},
    };
    for (const PriCase& c : priCases) {
        SCOPED_TRACE(c.szName);
        pri.BitLen = c.bitLen;
        len = sizeof(out);
        EXPECT_EQ(c.rv, GetTLVDataFromPriKey(c.algId, c.bNullBlob ? nullptr : &pri, out, &len));
        EXPECT_EQ(sizeof(out), len);
    }
    // Restored for the same reason as in the public part, so that the refusal can come only from
    // the missing length pointer.
    pri.BitLen = 1024;
    EXPECT_EQ(TSR_INVALID_PARAM, GetTLVDataFromPriKey(ALGID_RSA1024, &pri, out, nullptr));

    // SM2 public blobs.
    ECCPUBLICKEYBLOB ecc;
    std::memset(&ecc, 0, sizeof(ecc));
    // 256 is the one length that passes. 512 would match the width of the 64-byte coordinate
    // fields, but it is not the size of an SM2 key.
    for (u32 bitLen : {0u, 255u, 512u}) {
        ecc.BitLen = bitLen;
        EXPECT_EQ(TSR_INVALID_PARAM, ConvertSKFPubKeyToTLVPubKey(&ecc, out)) << bitLen;
    }
    ecc.BitLen = 256;
    EXPECT_EQ(TSR_INVALID_PARAM, ConvertSKFPubKeyToTLVPubKey(&ecc, nullptr));
    EXPECT_EQ(TSR_INVALID_PARAM, ConvertSKFPubKeyToTLVPubKey(nullptr, out));
}

TEST(Malformed, Sm2CiphertextTable)
{
    // X, Y and HASH take 96 bytes, so C has the ciphertext length minus 96 and must equal the
    // plaintext length: 112 - 96 = 16. Totals of 96 or less are refused earlier, under another
    // code. In the wrapping case 0xFFFFFFF0 + 96 is 80 in 32 bits, so a test for "at least that
    // many bytes" would pass at 112.
    struct Case {
        const char* szName;
        u32 cipherLength;
        u32 plainLength;
        TSRV rv;
    } cases[] = {
        {"96 bytes: no C at all", 96, 0, TSR_INVALID_PARAM},
        {"empty", 0, 0, TSR_INVALID_PARAM},
        {"C shorter than the plaintext", 111, 16, TSR_DATA_ERROR},
        {"C longer than the plaintext", 113, 16, TSR_DATA_ERROR},
        {"plaintext length wraps", 112, 0xFFFFFFF0u, TSR_DATA_ERROR},
        {"plaintext length 0 with 97 bytes", 97, 0, TSR_DATA_ERROR},
        {"exactly 97", 97, 1, TSR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        std::unique_ptr<u8[]> in(new u8[c.cipherLength + 1]);
        std::memset(in.get(), 0x5A, c.cipherLength + 1);
        std::unique_ptr<u8[]> room(new u8[sizeof(ECCCIPHERBLOB) + 32]);
        EXPECT_EQ(c.rv, ECCCipherBlobI2O(reinterpret_cast<ECCCIPHERBLOB*>(room.get()), in.get(), c.cipherLength,
                                         c.plainLength));
    }
    const u8 in[112] = {};
    EXPECT_EQ(TSR_INVALID_PARAM, ECCCipherBlobI2O(nullptr, in, 112, 16));
    ECCCIPHERBLOB blob;
    EXPECT_EQ(TSR_INVALID_PARAM, ECCCipherBlobI2O(&blob, nullptr, 112, 16));
}

TEST(Malformed, RightAlignCopy)
{
    const Bytes src = Pattern(33, 1);
    u8 dst[32];
    std::memset(dst, 0xCC, sizeof(dst));
    EXPECT_EQ(TSR_INVALID_PARAM, RightAlignCopy(dst, 32, src.data(), 33));
    // A refused copy still changes the destination: the 0xCC fill has become zeros. Callers cannot
    // count on the old contents after a failure.
    EXPECT_EQ(Zeros(32), Range(dst, 32));
    EXPECT_EQ(TSR_INVALID_PARAM, RightAlignCopy(nullptr, 32, src.data(), 1));
    EXPECT_EQ(TSR_OK, RightAlignCopy(dst, 32, src.data(), 32));
    EXPECT_EQ(Range(src.data(), 32), Range(dst, 32));
    // A null source is accepted when there is nothing to copy, and the result is a field of zeros.
    // The destination still holds the bytes of the previous copy, so the clearing is visible.
    EXPECT_EQ(TSR_OK, RightAlignCopy(dst, 32, nullptr, 0));
    EXPECT_EQ(Zeros(32), Range(dst, 32));
}

// ---------------------------------------------------------------------------------------
// Log lines: failures at level 2 with their messages, the rights conversion's enter and
// exit lines at level 5, and never a key byte.

bool HasLine(const std::string& log, const std::string& level, const std::string& message)
{
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // The log is read in binary mode, so a carriage return at the line end is still there and
        // would defeat the comparison with the end of the line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Level and message must be on the same line, and the message has to close it. What stands
        // in front of the level or between the two is not compared.
        const size_t at = line.find(" - " + level + " - ");
        if (at != std::string::npos && line.compare(line.size() - message.size(), message.size(), message) == 0)
            return true;
    }
    return false;
}

TEST(LogLines, MessagesAndLevels)
{
    // Switches to a file of its own, so lines the other tests wrote under "SKO" cannot satisfy the
    // checks here. The test therefore gives the same result whatever ran before it.
    g_pLogEnv->Restart("SKL", "SKO");

    const RsaKey& k = Rsa(1024);
    RSAPUBLICKEYBLOB pub = PubBlob(k);
    RSAPRIVATEKEYBLOB pri = PriBlob(k);
    u8 out[16];
    u32 len = sizeof(out);
    u32 access = 0;
    const u32 sm2 = ALGID_SM2, other = 0x204;
    // A well-formed element of one byte with tag 'y' where 'x' must come first, so the tag is what
    // gets refused.
    const Bytes tagWrong = {'y', 0x00, 0x01, 0x00};
    Bytes overlong;
    PutWide(&overlong, 'x', Bytes(65, 1));

    // The return values are ignored, since the other tests check them. These calls just have to
    // provoke each message that is looked up below.
    GetTLVDataFromPubKey(ALGID_RSA1024, nullptr, out, &len);
    GetTLVDataFromPriKey(ALGID_RSA1024, nullptr, out, &len);
    _GetTLVDataFromPubKey(ALGID_SM2, &pub, out, &len);
    GetTLVDataFromPriKey(ALGID_RSA1024, &pri, out, &len);  // 16 bytes for 330
    // 1000 bits is not a supported size, so this call fails on BitLen, whereas the one before
    // failed on the 16-byte buffer.
    pri.BitLen = 1000;
    GetTLVDataFromPriKey(ALGID_RSA1024, &pri, out, &len);
    const Bytes form = GenKeyForm(k);
    RSAPRIVATEKEYBLOB gen;
    GetRSAPriKeyFromTVLData(ALGID_SM2, form.data(), static_cast<u32>(form.size()), &gen);
    ECCPUBLICKEYBLOB ecc;
    _GetPubKeyFromTVLData(&sm2, tagWrong.data(), static_cast<u32>(tagWrong.size()), &ecc);
    _GetPubKeyFromTVLData(&sm2, overlong.data(), static_cast<u32>(overlong.size()), &ecc);
    _GetPubKeyFromTVLData(&other, tagWrong.data(), static_cast<u32>(tagWrong.size()), &ecc);
    // Sends a complete private key through the converter without an error, so the search for key
    // bytes below also covers the successful path.
    GetRSAPriKeyFromTVLData(ALGID_RSA1024, form.data(), static_cast<u32>(form.size()), &gen);  // success
    ConvertOperationRights(0x02, &access);

    // Closes "SKL" before its text is read and returns the log to the run's usual module name for
    // the tests that follow.
    const std::string log = g_pLogEnv->Restart("SKO", "SKL");
    ASSERT_FALSE(log.empty());

    for (const char* msg :
         {"pPubKeyBlob is NULL!", "pPriKeyBlob is NULL!", "AlgID is not support!", "Buffer is too small!",
          "Invalid paramter!", "The algID invalid!", "The Tag is wrong!", "The key form is malformed!"})
        EXPECT_TRUE(HasLine(log, "ERR", msg)) << msg;
    EXPECT_TRUE(HasLine(log, "DBG", "  Enter ConvertOperationRights"));
    // Rights 0x02 contain neither of the two bits the conversion looks at, so the call is refused,
    // and the exit line must carry that result code in hexadecimal.
    EXPECT_TRUE(HasLine(log, "DBG", "  Exit ConvertOperationRights. ulResult = 0xe2000005"));

    // No private-key bytes in the log, raw or as hexadecimal.
    const Bytes prime = Pad(k.p, 64);
    std::string lower, upper;
    // Eight bytes of the prime are enough to recognise it, as a chance match of 64 random bits is
    // practically impossible. Both letter cases are built because a log could print hexadecimal
    // either way.
    for (size_t i = 0; i < 8; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", prime[i]);
        lower += hex;
        std::snprintf(hex, sizeof(hex), "%02X", prime[i]);
        upper += hex;
    }
    EXPECT_EQ(std::string::npos, log.find(std::string(prime.begin(), prime.begin() + 8)));
    EXPECT_EQ(std::string::npos, log.find(lower));
    EXPECT_EQ(std::string::npos, log.find(upper));
}

}  // namespace
