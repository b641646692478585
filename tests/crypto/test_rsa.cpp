// Software RSA against OpenSSL's raw RSA (RSA_NO_PADDING) on OpenSSL-generated keys.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "crypto/AsymCrypt.h"
#include "crypto/KeyTLV.h"
#include "support/TestBytes.h"

namespace {

using testsupport::Bytes;

// Compares the software RSA object and the toolkit's key generator with OpenSSL. Key() makes one
// OpenSSL key per size and keeps its numbers as byte strings, Entry() and the blob builders turn
// them into tagged import data, and Import() loads them into an object from NewObject(). The
// results are then matched against OpenSslRaw() or plain big-number arithmetic. The keys are
// shared by the tests of a run, so tests only read them, while each object under test belongs to
// one test through ObjPtr.
struct TestKey {
    TestKey() = default;
    // A copy would share pkey, and both destructors would free it.
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    ~TestKey() { EVP_PKEY_free(pkey); }
    EVP_PKEY* pkey = nullptr;
    u32 bits = 0;
    Bytes n, e, d, p, q, dp, dq, qinv;  // minimal big-endian
};

// Fetches one number of the key as big-endian bytes without leading zeros, so a value may come out
// shorter than its usual field. OpenSSL allocates the number because bn starts as null, and the
// caller has to free it.
Bytes BnParam(EVP_PKEY* pkey, const char* name)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(pkey, name, &bn)) << name;
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    // The number can be a prime or a private exponent, so its memory is wiped as it is freed.
    BN_clear_free(bn);
    return out;
}

// One OpenSSL key per size for the whole run (generation is slow).
const TestKey& Key(u32 bits)
{
    // Map nodes stay where they are when another size is added, so references handed out earlier
    // remain usable.
    static std::map<u32, TestKey> s_keys;
    auto it = s_keys.find(bits);
    if (it != s_keys.end())
        return it->second;
    // The entry is built in place by the map, since TestKey can be neither copied nor assigned.
    TestKey& k = s_keys[bits];
    k.bits = bits;
    k.pkey = EVP_RSA_gen(bits);
    // A fatal assertion would need a function returning void, so this one only records the
    // failure.
    EXPECT_NE(nullptr, k.pkey);
    k.n = BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_N);
    k.e = BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_E);
    k.d = BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_D);
    k.p = BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    k.q = BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    k.dp = BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    k.dq = BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    k.qinv = BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return k;
}

// Appends one entry in the host form: tag, 16-bit length with the high byte first, value. A
// 300-byte value gets the length bytes 0x01 0x2C; a value above 65535 bytes would not fit the
// length.
void Entry(Bytes* blob, u8 tag, const Bytes& value)
{
    blob->push_back(tag);
    blob->push_back(static_cast<u8>(value.size() >> 8));
    blob->push_back(static_cast<u8>(value.size()));
    blob->insert(blob->end(), value.begin(), value.end());
}

Bytes PublicBlob(const TestKey& k)
{
    Bytes b;
    Entry(&b, 'n', k.n);
    Entry(&b, 'e', k.e);
    return b;
}

// Extends the public entries by the two primes, their exponents and the coefficient, seven entries
// in total. The private exponent itself is not included, so private operations have to work from
// these five values.
Bytes PrivateBlob(const TestKey& k)
{
    Bytes b = PublicBlob(k);
    Entry(&b, 'p', k.p);
    Entry(&b, 'q', k.q);
    Entry(&b, 'P', k.dp);
    Entry(&b, 'Q', k.dq);
    Entry(&b, 'I', k.qinv);
    return b;
}

// A random block numerically below the modulus.
Bytes BlockBelow(const TestKey& k)
{
    Bytes b(k.n.size());
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    // The remainder is strictly below the modulus's first byte, which decides the comparison
    // whatever the other bytes are. With a first modulus byte of 0xC3, a random 0xF0 becomes 0x2D.
    // The modulus has no leading zero, so the divisor is not 0.
    b[0] = static_cast<u8>(b[0] % k.n[0]);
    return b;
}

// Runs the bare modular power in OpenSSL. Without padding, decrypting and signing are the same
// private power, so the decrypt call also gives the reference for Sign. The input has to be
// exactly as long as the modulus.
Bytes OpenSslRaw(const TestKey& k, const Bytes& in, bool bPrivate)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    Bytes out(k.n.size());
    // Goes in as the capacity of the output and comes back as the number of bytes written.
    size_t outLen = out.size();
    if (bPrivate) {
        EXPECT_EQ(1, EVP_PKEY_decrypt_init(ctx));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING));
        EXPECT_EQ(1, EVP_PKEY_decrypt(ctx, out.data(), &outLen, in.data(), in.size()));
    } else {
        EXPECT_EQ(1, EVP_PKEY_encrypt_init(ctx));
        EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING));
        EXPECT_EQ(1, EVP_PKEY_encrypt(ctx, out.data(), &outLen, in.data(), in.size()));
    }
    EVP_PKEY_CTX_free(ctx);
    out.resize(outLen);
    return out;
}

// Lets unique_ptr give the object back through Release() in place of delete.
struct ObjDeleter {
    void operator()(ISoftAsymCrypt* p) const
    {
        if (p != nullptr)
            p->Release();
    }
};
typedef std::unique_ptr<ISoftAsymCrypt, ObjDeleter> ObjPtr;

// Takes the identifier by value because the factory wants a pointer to it. If creation fails, the
// failure is recorded and the returned pointer is empty.
ObjPtr NewObject(u32 algId)
{
    ISoftAsymCrypt* p = nullptr;
    EXPECT_EQ(0u, CreateIAsymCrypt(&algId, &p));
    return ObjPtr(p);
}

// Returns the import's result code unchecked, so the same helper serves both good blobs and those
// that must be refused.
u32 Import(ISoftAsymCrypt* obj, const Bytes& blob)
{
    u32 len = static_cast<u32>(blob.size());
    return obj->ImportKey(blob.data(), &len);
}

// The parameter is the modulus length in bits; the tests derive the algorithm and the block length
// from it.
class RsaSizes : public ::testing::TestWithParam<u32> {};

TEST_P(RsaSizes, RawOperationsMatchOpenSsl)
{
    const TestKey& k = Key(GetParam());
    ObjPtr obj = NewObject(GetParam() == 1024 ? ALGID_RSA1024 : ALGID_RSA2048);
    ASSERT_EQ(0u, Import(obj.get(), PrivateBlob(k)));
    const u32 modLen = GetParam() / 8;
    for (int round = 0; round < 4; ++round) {
        Bytes m = BlockBelow(k);
        Bytes enc(modLen), dec(modLen), sig(modLen);
        ASSERT_EQ(0u, obj->Encrypt(m.data(), &modLen, enc.data()));
        EXPECT_EQ(OpenSslRaw(k, m, false), enc);
        ASSERT_EQ(0u, obj->Decrypt(enc.data(), &modLen, dec.data()));
        EXPECT_EQ(m, dec);
        ASSERT_EQ(0u, obj->Sign(m.data(), &modLen, sig.data()));
        EXPECT_EQ(OpenSslRaw(k, m, true), sig);
        EXPECT_EQ(0u, obj->Verify(m.data(), &modLen, sig.data(), &modLen));
        // Flipping the lowest bit changes the signature by one, and since RSA maps different
        // numbers to different results, the recovered block no longer matches.
        sig[modLen - 1] ^= 1;
        EXPECT_EQ(TSR_SIGNATURE_MISMATCH, obj->Verify(m.data(), &modLen, sig.data(), &modLen));
    }
    // A short input to the public operation is a number below the modulus.
    Bytes small = {0x01, 0x02, 0x03};
    u32 smallLen = 3;
    Bytes padded(modLen, 0);
    // OpenSSL wants a full block, so the three bytes go to its right end behind zeros. Both inputs
    // are then the number 0x010203.
    std::memcpy(padded.data() + modLen - 3, small.data(), 3);
    Bytes out(modLen);
    ASSERT_EQ(0u, obj->Encrypt(small.data(), &smallLen, out.data()));
    EXPECT_EQ(OpenSslRaw(k, padded, false), out);
}

TEST_P(RsaSizes, LengthAndRangeChecks)
{
    const TestKey& k = Key(GetParam());
    ObjPtr obj = NewObject(GetParam() == 1024 ? ALGID_RSA1024 : ALGID_RSA2048);
    ASSERT_EQ(0u, Import(obj.get(), PrivateBlob(k)));
    const u32 modLen = GetParam() / 8;
    Bytes buf(modLen + 1, 0), out(1024);
    u32 shorter = modLen - 1, longer = modLen + 1;
    // The private operations want exactly the modulus length, whereas Encrypt also takes shorter
    // input.
    EXPECT_EQ(TSR_INVALID_PARAM, obj->Sign(buf.data(), &shorter, out.data()));
    EXPECT_EQ(TSR_INVALID_PARAM, obj->Decrypt(buf.data(), &longer, out.data()));
    // The modulus itself is not below the modulus: the toolkit's own value.
    EXPECT_EQ(RSATK_ERR_DATA, obj->Sign(k.n.data(), &modLen, out.data()));
    EXPECT_EQ(RSATK_ERR_DATA, obj->Encrypt(k.n.data(), &modLen, out.data()));
    // For input that is too long, the public operation passes on the toolkit's own code, while
    // Decrypt above reports a parameter error.
    EXPECT_EQ(RSATK_ERR_LEN, obj->Encrypt(buf.data(), &longer, out.data()));
    // Verify wants an expected block of the modulus length.
    u32 wrong = GetParam() == 1024 ? 256 : 128;
    EXPECT_EQ(TSR_INVALID_PARAM, obj->Verify(buf.data(), &wrong, buf.data(), &modLen));
    EXPECT_EQ(TSR_INVALID_PARAM, obj->Verify(buf.data(), &modLen, nullptr, &modLen));
    EXPECT_EQ(TSR_INVALID_PARAM, obj->Encrypt(nullptr, &modLen, out.data()));
    EXPECT_EQ(TSR_INVALID_PARAM, obj->Sign(buf.data(), &modLen, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaSizes, ::testing::Values(1024u, 2048u));

// Checks the public operation against a modular power computed directly from big numbers, so the
// reference does not depend on OpenSSL's RSA code. The blob has only modulus and exponent, which
// also shows what a purely public key can do.
TEST(Rsa, TextbookPublicKey)
{
    const TestKey& k = Key(1024);
    Bytes blob;
    Entry(&blob, 'n', k.n);
    Entry(&blob, 'e', Bytes{0x01, 0x00, 0x01});
    ObjPtr obj = NewObject(ALGID_RSA1024);
    ASSERT_EQ(0u, Import(obj.get(), blob));
    Bytes m = BlockBelow(k), c(128);
    u32 len = 128;
    ASSERT_EQ(0u, obj->Encrypt(m.data(), &len, c.data()));

    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* bm = BN_bin2bn(m.data(), 128, nullptr);
    BIGNUM* bn = BN_bin2bn(k.n.data(), 128, nullptr);
    BIGNUM* be = BN_new();
    // Equals the exponent bytes 01 00 01 put into the blob above.
    BN_set_word(be, 65537);
    BIGNUM* r = BN_new();
    ASSERT_EQ(1, BN_mod_exp(r, bm, be, bn, ctx));
    Bytes expect(128);
    // Pads on the left to 128 bytes; a result with a leading zero byte would otherwise come out
    // short and fail the comparison.
    BN_bn2binpad(r, expect.data(), 128);
    EXPECT_EQ(expect, c);
    BN_free(bm);
    BN_free(bn);
    BN_free(be);
    BN_free(r);
    BN_CTX_free(ctx);

    // A public key cannot sign.
    EXPECT_EQ(TSR_KEY_BLOB, obj->Sign(m.data(), &len, c.data()));
}

TEST(Rsa, LeadingZeroOfTheModulusKeepsItsBitLength)
{
    const TestKey& k = Key(1024);
    Bytes n0 = k.n;
    n0.insert(n0.begin(), 0x00);  // 129 bytes, as DER writes it
    Bytes blob;
    Entry(&blob, 'n', n0);
    Entry(&blob, 'e', Bytes{0x00, 0x01, 0x00, 0x01});
    Entry(&blob, 'p', k.p);
    Entry(&blob, 'q', k.q);
    Entry(&blob, 'P', k.dp);
    Entry(&blob, 'Q', k.dq);
    Entry(&blob, 'I', k.qinv);
    ISoftAsymCrypt* raw = nullptr;
    u32 alg = ALGID_RSA1024;
    ASSERT_EQ(0u, CreateIAsymCrypt(&alg, &raw));
    // Takes ownership at once, while the raw pointer stays around for the cast to the concrete
    // class below.
    ObjPtr obj(raw);
    ASSERT_EQ(0u, Import(obj.get(), blob));
    // The bit length comes from the number and not from the entry: 129 bytes times 8 would give
    // 1032.
    EXPECT_EQ(1024u, static_cast<CAsymCrypt*>(raw)->PublicRecord().bits);
    Bytes m = BlockBelow(k), sig(128);
    u32 len = 128;
    ASSERT_EQ(0u, obj->Sign(m.data(), &len, sig.data()));
    EXPECT_EQ(OpenSslRaw(k, m, true), sig);
    EXPECT_EQ(0u, obj->Verify(m.data(), &len, sig.data(), &len));
}

TEST(Rsa, MalformedBlobsAreRefusedWhole)
{
    const TestKey& k = Key(1024);
    Bytes good = PublicBlob(k);
    // Each of the first two is one byte over its field of 256 or 128 bytes, and starts with a
    // nonzero byte so that nothing can be dropped as a leading zero.
    Bytes big(257, 0x7F), prime129(129, 0x7F), zero(128, 0x00);
    struct Case {
        const char* what;
        Bytes blob;
    } cases[] = {
        {"header cut", Bytes{'n', 0x00}},
        {"value cut",
         [&] {
             Bytes b = good;
             b.pop_back();
             return b;
         }()},
        {"length beyond blob", Bytes{'e', 0x01, 0x00, 0x01}},
        {"modulus larger than its field",
         [&] {
             Bytes b;
             Entry(&b, 'n', big);
             return b;
         }()},
        {"exponent larger than its field",
         [&] {
             Bytes b;
             Entry(&b, 'e', big);
             return b;
         }()},
        {"prime larger than its field",
         [&] {
             Bytes b;
             Entry(&b, 'p', prime129);
             return b;
         }()},
        {"coefficient larger than its field",
         [&] {
             Bytes b;
             Entry(&b, 'I', prime129);
             return b;
         }()},
        {"zero modulus",
         [&] {
             Bytes b;
             Entry(&b, 'n', zero);
             Entry(&b, 'e', k.e);
             return b;
         }()},
        {"good entry then a cut one",
         [&] {
             Bytes b = good;
             // A lone tag follows two complete entries, so the importer meets the error only after
             // it has read a usable modulus and exponent. Nothing of them may be kept.
             b.push_back('p');
             return b;
         }()},
    };
    // An imported key stays as it was.
    ObjPtr obj = NewObject(ALGID_RSA1024);
    ASSERT_EQ(0u, Import(obj.get(), good));
    CAsymCrypt* impl = static_cast<CAsymCrypt*>(obj.get());
    const u32 count = impl->ComponentCount();
    Bytes m = BlockBelow(k), before(128), after(128);
    u32 len = 128;
    // Raw RSA is deterministic, so encrypting the same block after a refused import must give the
    // same bytes if the key is untouched. This catches a partly overwritten key that the component
    // count alone would not show.
    ASSERT_EQ(0u, obj->Encrypt(m.data(), &len, before.data()));
    for (const Case& c : cases) {
        EXPECT_EQ(TSR_KEY_BLOB, Import(obj.get(), c.blob)) << c.what;
        EXPECT_EQ(count, impl->ComponentCount()) << c.what;
        ASSERT_EQ(0u, obj->Encrypt(m.data(), &len, after.data())) << c.what;
        EXPECT_EQ(before, after) << c.what;
    }
    // Leading zero bytes beyond the field are no obstacle.
    Bytes e0(300, 0x00);
    // The entry is 300 bytes long, but 299 of them are leading zeros and the number is just 3,
    // which fits the field.
    e0.back() = 3;
    Bytes b;
    Entry(&b, 'e', e0);
    EXPECT_EQ(0u, Import(obj.get(), b));
}

TEST(Rsa, ComponentsAndCounts)
{
    ObjPtr obj = NewObject(ALGID_RSA1024);
    CAsymCrypt* impl = static_cast<CAsymCrypt*>(obj.get());
    EXPECT_EQ(0u, impl->ComponentCount());
    // The size comes from the algorithm chosen at creation, before a key is present.
    EXPECT_EQ(1024u, impl->Bits());
    EXPECT_EQ(ALGID_RSA1024, impl->AlgId());

    Bytes buf(128, 1), out(128);
    u32 len = 128;
    // No key yet.
    EXPECT_EQ(TSR_INVALID_PARAM, obj->Encrypt(buf.data(), &len, out.data()));
    EXPECT_EQ(TSR_INVALID_PARAM, obj->Sign(buf.data(), &len, out.data()));
    EXPECT_EQ(TSR_INVALID_PARAM, obj->Verify(buf.data(), &len, buf.data(), &len));
    EXPECT_EQ(TSR_INVALID_PARAM, obj->ImportKey(nullptr, &len));
    u32 zero = 0;
    EXPECT_EQ(TSR_INVALID_PARAM, obj->ImportKey(buf.data(), &zero));

    // An entry whose tag names no component counts, and stores nothing.
    Bytes odd;
    Entry(&odd, 'z', Bytes{1, 2, 3});
    EXPECT_EQ(0u, Import(obj.get(), odd));
    EXPECT_EQ(1u, impl->ComponentCount());
    R_RSA_PUBLIC_KEY blank;
    // The comparison covers the raw bytes of the record, padding included, so the reference has to
    // be cleared completely first.
    std::memset(&blank, 0, sizeof(blank));
    blank.bits = 1024;
    EXPECT_EQ(0, std::memcmp(&blank, &impl->PublicRecord(), sizeof(blank)));
    // ... but the key it leaves is not usable.
    EXPECT_EQ(TSR_KEY_BLOB, obj->Encrypt(buf.data(), &len, out.data()));
    EXPECT_EQ(TSR_KEY_BLOB, obj->Verify(buf.data(), &len, buf.data(), &len));

    // Importing again adds to what is there: modulus first, then the exponent.
    const TestKey& k = Key(1024);
    Bytes nOnly, eOnly;
    Entry(&nOnly, 'n', k.n);
    Entry(&eOnly, 'e', k.e);
    EXPECT_EQ(0u, Import(obj.get(), nOnly));
    // Half a key gives the key-blob error, unlike the parameter error of an object that has
    // imported nothing.
    EXPECT_EQ(TSR_KEY_BLOB, obj->Encrypt(buf.data(), &len, out.data()));
    EXPECT_EQ(0u, Import(obj.get(), eOnly));
    // The unknown entry still counts: one for 'z', one for the modulus and one for the exponent.
    EXPECT_EQ(3u, impl->ComponentCount());
    Bytes m = BlockBelow(k);
    ASSERT_EQ(0u, obj->Encrypt(m.data(), &len, out.data()));
    EXPECT_EQ(OpenSslRaw(k, m, false), out);
}

TEST(Rsa, CreateChecksTheAlgorithm)
{
    // An arbitrary non-null value that is only compared and not dereferenced. It shows that a
    // refused creation leaves the caller's pointer alone.
    ISoftAsymCrypt* sentinel = reinterpret_cast<ISoftAsymCrypt*>(0x1234);
    ISoftAsymCrypt* out = sentinel;
    u32 alg = ALGID_SM2;
    EXPECT_EQ(TSR_INVALID_PARAM, CreateIAsymCrypt(&alg, &out));
    EXPECT_EQ(sentinel, out);
    alg = ALGID_RSA2048;
    ASSERT_EQ(0u, CreateIAsymCrypt(&alg, &out));
    ObjPtr obj(out);
    EXPECT_EQ(2048u, static_cast<CAsymCrypt*>(out)->Bits());
    EXPECT_EQ(TSR_INVALID_PARAM, CreateIAsymCrypt(nullptr, &out));
}

// The toolkit's generated keys are valid keys by OpenSSL's own check.
TEST(Rsa, GeneratedKeysPassOpenSslCheck)
{
    for (u32 bits : {1024u, 2048u}) {
        R_RSA_PUBLIC_KEY pub;
        R_RSA_PRIVATE_KEY priv;
        ASSERT_EQ(0u, RSAGenerateKeyPair(&pub, &priv, bits));
        EXPECT_EQ(bits, pub.bits);
        EXPECT_EQ(bits, priv.bits);
        // The whole fixed-size arrays are compared, so the unused bytes have to agree as well as
        // the number.
        EXPECT_EQ(0, std::memcmp(pub.modulus, priv.modulus, sizeof(pub.modulus)));
        EXPECT_EQ(0, std::memcmp(pub.exponent, priv.publicExponent, sizeof(pub.exponent)));

        auto bn = [](const u8* p, size_t n) { return BN_bin2bn(p, static_cast<int>(n), nullptr); };
        BIGNUM* n = bn(priv.modulus, 256);
        BIGNUM* e = bn(priv.publicExponent, 256);
        // The full 256-byte field is read, so 1024 bits here also proves that a shorter modulus is
        // right-aligned behind zeros.
        EXPECT_EQ(bits, static_cast<u32>(BN_num_bits(n)));
        EXPECT_TRUE(BN_is_word(e, 65537));
        RSA* rsa = RSA_new();
        // The three set0 calls hand the numbers over to the RSA structure. RSA_free below releases
        // them, and freeing n or e separately would free them twice.
        RSA_set0_key(rsa, n, e, bn(priv.exponent, 256));
        RSA_set0_factors(rsa, bn(priv.prime[0], 128), bn(priv.prime[1], 128));
        RSA_set0_crt_params(rsa, bn(priv.primeExponent[0], 128), bn(priv.primeExponent[1], 128),
                            bn(priv.coefficient, 128));
        EXPECT_EQ(1, RSA_check_key(rsa)) << bits;
        RSA_free(rsa);
    }
    R_RSA_PUBLIC_KEY pub;
    R_RSA_PRIVATE_KEY priv;
    EXPECT_EQ(RSATK_ERR_MODULUS_LEN, RSAGenerateKeyPair(&pub, &priv, 512));
}

TEST(Rsa, GenKeyPairGivesAWorkingKey)
{
    ObjPtr obj = NewObject(ALGID_RSA1024);
    CAsymCrypt* impl = static_cast<CAsymCrypt*>(obj.get());
    u16 bad = 1536;
    EXPECT_EQ(TSR_INVALID_PARAM, obj->GenKeyPair(&bad));
    EXPECT_EQ(TSR_INVALID_PARAM, obj->GenKeyPair(nullptr));
    u16 bits = 2048;
    // The object was created for 1024 bits; generating a key moves it to the new size, as Bits()
    // shows below.
    ASSERT_EQ(0u, obj->GenKeyPair(&bits));
    EXPECT_EQ(10u, impl->ComponentCount());
    EXPECT_EQ(2048u, impl->Bits());
    u32 len = 256;
    Bytes m(256), c(256), back(256), sig(256);
    RAND_bytes(m.data(), 256);
    // A 2048-bit modulus starts with a byte of at least 0x80, so a block starting with 0x01 is
    // below it.
    m[0] = 0x01;
    ASSERT_EQ(0u, obj->Encrypt(m.data(), &len, c.data()));
    ASSERT_EQ(0u, obj->Decrypt(c.data(), &len, back.data()));
    EXPECT_EQ(m, back);
    ASSERT_EQ(0u, obj->Sign(m.data(), &len, sig.data()));
    EXPECT_EQ(0u, obj->Verify(m.data(), &len, sig.data(), &len));
}

}  // namespace
