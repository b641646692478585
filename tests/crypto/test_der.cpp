// DER reader and the RSA private-key import, against keys that OpenSSL encodes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <thread>
#include <vector>

#include "crypto/DerReader.h"
#include "support/TestBytes.h"

namespace {

using testsupport::Bytes;

// ---- Building DER by hand -------------------------------------------------------------

Bytes Len(size_t n)
{
    // A length below 0x80 is its own single octet. Larger ones take the long form: a first octet
    // of 0x80 plus the count of octets that follow, so 200 becomes 81 C8 and 256 becomes 82 01 00.
    if (n < 0x80)
        return Bytes{static_cast<u8>(n)};
    Bytes out;
    // Each lower byte goes in first and is pushed back by the next higher one, which leaves the
    // octets big-endian. The loop ends once v is zero, so no leading zero octet is produced.
    for (size_t v = n; v != 0; v >>= 8)
        out.insert(out.begin(), static_cast<u8>(v));
    // The size is taken before the insertion, so it counts the length octets alone. For 256 it is
    // 2, which gives 82.
    out.insert(out.begin(), static_cast<u8>(0x80 | out.size()));
    return out;
}

// The tag is one octet and the length is the shortest definite form. Multi-octet tags, indefinite
// lengths and wrong lengths therefore have to be written out as raw bytes in the tests.
Bytes Tlv(u8 tag, const Bytes& value)
{
    Bytes out{tag};
    Bytes l = Len(value.size());
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The length comes from the joined items, so the outer header stays correct even when an item is
// malformed. This lets a test place a bad element inside a good SEQUENCE.
Bytes Seq(const std::vector<Bytes>& items)
{
    Bytes content;
    for (const Bytes& i : items)
        content.insert(content.end(), i.begin(), i.end());
    return Tlv(0x30, content);
}

// The content is taken as given, with no sign octet added and no minimum size. Int({}) gives 02
// 00, which the zero-length cases depend on.
Bytes Int(const Bytes& value) { return Tlv(0x02, value); }

// A nonzero first byte makes all n bytes significant. Fill(129, 0x7F, 0x01) thus cannot be
// shortened to 128 bytes by dropping a leading zero.
Bytes Fill(size_t n, u8 first, u8 rest)
{
    Bytes b(n, rest);
    if (n > 0)
        b[0] = first;
    return b;
}

// ---- OpenSSL keys ---------------------------------------------------------------------

struct DerKey {
    // The encoded key and the separate numbers come from the same RSA object, so the expected
    // values never pass through the reader under test.
    Bytes der;
    Bytes n, e, d, p, q, dp, dq, qinv;  // minimal big-endian
};

// BN_bn2bin writes exactly BN_num_bytes bytes without leading zeros. A number that happens to be
// small comes out shorter than its field, and Field() restores the width before comparing.
Bytes BnBytes(const BIGNUM* bn)
{
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

DerKey MakeKey(u32 bits)
{
    DerKey k;
    EVP_PKEY* pkey = EVP_RSA_gen(bits);
    EXPECT_NE(nullptr, pkey);
    // get1 hands the caller a reference of its own, so both rsa and pkey have to be freed at the
    // end.
    RSA* rsa = EVP_PKEY_get1_RSA(pkey);
    // A null pointer makes i2d_RSAPrivateKey allocate the buffer itself. The bytes are copied into
    // k.der, then the buffer is wiped and released, since it holds a private key.
    unsigned char* der = nullptr;
    int len = i2d_RSAPrivateKey(rsa, &der);
    EXPECT_GT(len, 0);
    k.der.assign(der, der + len);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    // The get0 functions return pointers that still belong to rsa, so all eight numbers must be
    // copied before RSA_free.
    k.n = BnBytes(RSA_get0_n(rsa));
    k.e = BnBytes(RSA_get0_e(rsa));
    k.d = BnBytes(RSA_get0_d(rsa));
    k.p = BnBytes(RSA_get0_p(rsa));
    k.q = BnBytes(RSA_get0_q(rsa));
    k.dp = BnBytes(RSA_get0_dmp1(rsa));
    k.dq = BnBytes(RSA_get0_dmq1(rsa));
    k.qinv = BnBytes(RSA_get0_iqmp(rsa));
    RSA_free(rsa);
    EVP_PKEY_free(pkey);
    return k;
}

// Both keys are generated on the first call, whichever size is asked for, and then live until the
// program ends. References to them can be kept freely. A size other than 1024 gets the 2048-bit
// key.
const DerKey& Key(u32 bits)
{
    static DerKey s_k1024 = MakeKey(1024);
    static DerKey s_k2048 = MakeKey(2048);
    return bits == 1024 ? s_k1024 : s_k2048;
}

// The value right-aligned in a field of `size` bytes.
Bytes Field(const Bytes& value, size_t size)
{
    // The value must not be longer than the field, because size - value.size() is unsigned. A
    // 128-byte modulus in a 256-byte field is copied to offset 128, after 128 zero bytes.
    Bytes f(size, 0);
    std::memcpy(f.data() + size - value.size(), value.data(), value.size());
    return f;
}

// The blob fields have the same width for both key sizes, large enough for 2048 bits. For a
// 1024-bit key the modulus has 128 zero bytes in front, and each 64-byte prime has 64.
void ExpectBlobIs(const DerKey& k, u32 bits, const RSAPRIVATEKEYBLOB& blob)
{
    EXPECT_EQ(static_cast<ULONG>(SGD_RSA), blob.AlgID);
    EXPECT_EQ(bits, blob.BitLen);
    EXPECT_EQ(Field(k.n, 256), Bytes(blob.Modulus, blob.Modulus + 256));
    EXPECT_EQ(Field(k.e, 4), Bytes(blob.PublicExponent, blob.PublicExponent + 4));
    EXPECT_EQ(Field(k.d, 256), Bytes(blob.PrivateExponent, blob.PrivateExponent + 256));
    EXPECT_EQ(Field(k.p, 128), Bytes(blob.Prime1, blob.Prime1 + 128));
    EXPECT_EQ(Field(k.q, 128), Bytes(blob.Prime2, blob.Prime2 + 128));
    EXPECT_EQ(Field(k.dp, 128), Bytes(blob.Prime1Exponent, blob.Prime1Exponent + 128));
    EXPECT_EQ(Field(k.dq, 128), Bytes(blob.Prime2Exponent, blob.Prime2Exponent + 128));
    EXPECT_EQ(Field(k.qinv, 128), Bytes(blob.Coefficient, blob.Coefficient + 128));
}

// A key built from its parts, each INTEGER given whole.
Bytes KeyOf(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q, const Bytes& dp,
            const Bytes& dq, const Bytes& qi)
{
    // The order is that of a PKCS#1 RSAPrivateKey, with version 0 first. The parts are not checked
    // here, so one of them can be replaced by a bad value while the rest stay good.
    return Seq({Int({0}), Int(n), Int(e), Int(d), Int(p), Int(q), Int(dp), Int(dq), Int(qi)});
}

// DER integers are signed, so a number whose top bit is set needs a 00 in front to stay positive.
Bytes WithZero(const Bytes& v) { return testsupport::Cat({0}, v); }

// dp, dq and qinv go in without a sign octet even if their top bit is set, while n, d, p and q get
// one regardless. The import is expected to accept this key, so it must treat the contents as
// unsigned.
Bytes KeyOf(const DerKey& k)
{
    return KeyOf(WithZero(k.n), k.e, WithZero(k.d), WithZero(k.p), WithZero(k.q), k.dp, k.dq, k.qinv);
}

// ---- Import -----------------------------------------------------------------------------

class DerImport : public ::testing::TestWithParam<u32> {};

TEST_P(DerImport, OpenSslKeyFieldByField)
{
    const u32 bits = GetParam();
    const DerKey& k = Key(bits);
    RSAPRIVATEKEYBLOB blob;
    // With the blob filled with 0xCC beforehand, the zero bytes in front of short values can only
    // match if the import writes them itself.
    std::memset(&blob, 0xCC, sizeof(blob));
    u32 outBits = 0;
    ASSERT_EQ(0u, GetRsaPriKeyFromAsn1(k.der.data(), static_cast<u32>(k.der.size()), &blob, &outBits));
    EXPECT_EQ(bits, outBits);
    ExpectBlobIs(k, bits, blob);
    // e = 01 00 01 lands as 00 01 00 01.
    EXPECT_EQ((Bytes{0x00, 0x01, 0x00, 0x01}), Bytes(blob.PublicExponent, blob.PublicExponent + 4));
    // The DER modulus carries a leading 00 (its top bit is set): the first bytes stay zero.
    EXPECT_EQ(Bytes(256 - bits / 8, 0), Bytes(blob.Modulus, blob.Modulus + 256 - bits / 8));
}

TEST_P(DerImport, BlockPaddingAfterTheKeyIsIgnored)
{
    const u32 bits = GetParam();
    const DerKey& k = Key(bits);
    // The padding is pad copies of the byte pad, as block ciphers use it. Some of it looks like
    // the start of another element: 02 02 reads as an INTEGER of two bytes with no value. That
    // must not turn a good key into an error.
    for (u8 pad = 1; pad <= 16; ++pad) {
        Bytes der = k.der;
        der.insert(der.end(), pad, pad);
        RSAPRIVATEKEYBLOB blob;
        u32 outBits = 0;
        ASSERT_EQ(0u, GetRsaPriKeyFromAsn1(der.data(), static_cast<u32>(der.size()), &blob, &outBits))
            << "padding " << int(pad);
        EXPECT_EQ(bits, outBits);
        ExpectBlobIs(k, bits, blob);
    }
}

// The parameter goes straight to Key(), which has no sizes other than these two.
INSTANTIATE_TEST_SUITE_P(Bits, DerImport, ::testing::Values(1024u, 2048u));

TEST(DerImportErrors, MalformedKeys)
{
    const DerKey& k = Key(1024);
    // These values carry their sign octet so that the parts around the one being tested are well
    // formed, and the result can be put down to that part.
    const Bytes n = WithZero(k.n), d = WithZero(k.d), p = WithZero(k.p), q = WithZero(k.q);
    struct Case {
        const char* what;
        Bytes der;
        // In this table SAR_FAIL goes with an outer element that yields no children to read, and
        // SAR_INDATAERR with missing or badly sized fields and with tags or lengths that overflow.
        u32 expect;
    } cases[] = {
        {"modulus of 200 bytes", KeyOf(Fill(200, 0x55, 0x11), k.e, d, p, q, k.dp, k.dq, k.qinv), SAR_INDATAERR},
        {"only three INTEGERs", Seq({Int({0}), Int(n), Int(k.e)}), SAR_INDATAERR},
        {"only version", Seq({Int({0})}), SAR_INDATAERR},
        {"empty SEQUENCE", Seq({}), SAR_FAIL},
        {"primitive outer element", Int({1, 2, 3}), SAR_FAIL},
        {"public exponent of 5 bytes", KeyOf(n, Fill(5, 0x01, 0x01), d, p, q, k.dp, k.dq, k.qinv), SAR_INDATAERR},
        {"prime of 129 bytes", KeyOf(n, k.e, d, Fill(129, 0x7F, 0x01), q, k.dp, k.dq, k.qinv), SAR_INDATAERR},
        {"private exponent of 257 bytes", KeyOf(n, k.e, Fill(257, 0x7F, 0x01), p, q, k.dp, k.dq, k.qinv),
         SAR_INDATAERR},
        {"129-byte modulus without leading zero", KeyOf(Fill(129, 0x7F, 0x01), k.e, d, p, q, k.dp, k.dq, k.qinv),
         SAR_INDATAERR},
        {"zero-length exponent", KeyOf(n, {}, d, p, q, k.dp, k.dq, k.qinv), SAR_INDATAERR},
        {"zero-length coefficient", KeyOf(n, k.e, d, p, q, k.dp, k.dq, {}), SAR_INDATAERR},
        {"outer length overflows", Bytes{0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00}, SAR_INDATAERR},
        {"outer length overflows past 2^32 unnoticed by a compare",
         Bytes{0x30, 0x85, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, SAR_INDATAERR},
        {"outer tag overflows", Bytes{0x3F, 0x90, 0x80, 0x80, 0x80, 0x00, 0x03, 0x02, 0x01, 0x00}, SAR_INDATAERR},
        {"no data", Bytes{0x30}, SAR_FAIL},
    };
    for (const Case& c : cases) {
        RSAPRIVATEKEYBLOB blob;
        std::memset(&blob, 0xCC, sizeof(blob));
        // 0xABCD is not a key size the import could report, so any write to bits shows up.
        u32 bits = 0xABCD;
        EXPECT_EQ(c.expect, GetRsaPriKeyFromAsn1(c.der.data(), static_cast<u32>(c.der.size()), &blob, &bits)) << c.what;
        // Nothing is written on a failure.
        EXPECT_EQ(0xABCDu, bits) << c.what;
        // The whole structure is compared byte by byte, including the header fields. ASSERT stops
        // at the first changed byte, which avoids one message for each of the rest.
        for (size_t i = 0; i < sizeof(blob); ++i)
            ASSERT_EQ(0xCC, reinterpret_cast<const u8*>(&blob)[i]) << c.what;
    }

    // A length inside the key that overflows.
    Bytes der = KeyOf(k);
    // The fourth INTEGER claims 2^32 bytes, while the SEQUENCE around it has a correct length. The
    // error therefore has to come from reading a child and still reach the caller.
    Bytes bad = Seq({Int({0}), Int(n), Int(k.e), Bytes{0x02, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}});
    RSAPRIVATEKEYBLOB blob;
    u32 bits = 0;
    EXPECT_EQ(SAR_INDATAERR, GetRsaPriKeyFromAsn1(bad.data(), static_cast<u32>(bad.size()), &blob, &bits));

    // Null arguments and empty data.
    EXPECT_EQ(SAR_FAIL, GetRsaPriKeyFromAsn1(nullptr, 10, &blob, &bits));
    // The pointer is good here and only the size is zero, so the size needs a check apart from the
    // one for null.
    EXPECT_EQ(SAR_FAIL, GetRsaPriKeyFromAsn1(der.data(), 0, &blob, &bits));
    EXPECT_EQ(SAR_FAIL, GetRsaPriKeyFromAsn1(der.data(), static_cast<u32>(der.size()), nullptr, &bits));

    // Every truncation of a good key fails cleanly (ASan watches the reads).
    for (size_t cut = 1; cut < der.size(); ++cut) {
        u32 rv = GetRsaPriKeyFromAsn1(der.data(), static_cast<u32>(cut), &blob, &bits);
        // Which code comes back depends on where the cut falls. One byte leaves just the tag 30,
        // which the table above expects as SAR_FAIL.
        EXPECT_TRUE(rv == SAR_FAIL || rv == SAR_INDATAERR) << "cut at " << cut << ": " << rv;
    }
    // The uncut key still imports after all those failures. This proves the hand-built key good,
    // so the errors in the loop were due to the cuts alone.
    ASSERT_EQ(0u, GetRsaPriKeyFromAsn1(der.data(), static_cast<u32>(der.size()), &blob, &bits));
    ExpectBlobIs(k, 1024, blob);
}

// The reader keeps no shared state: parses on several threads at once all succeed.
TEST(DerImportErrors, ConcurrentParses)
{
    // Both keys are fetched before any thread starts, so key generation is finished and the
    // threads only read them.
    const DerKey& k1 = Key(1024);
    const DerKey& k2 = Key(2048);
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector is never resized while they run, so no
    // lock is needed. The counts are read only after every thread has been joined.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while threads are starting. The other
        // locals are captured by reference, which holds because the joins come before they go out
        // of scope.
        threads.emplace_back([&, t] {
            // Even threads parse the 1024-bit key and odd ones the 2048-bit key. A buffer shared
            // between parses would mix two different results instead of hiding behind equal ones.
            const DerKey& k = (t % 2) ? k2 : k1;
            const u32 want = (t % 2) ? 2048 : 1024;
            Bytes n = Field(k.n, 256);
            for (int i = 0; i < 300; ++i) {
                RSAPRIVATEKEYBLOB blob;
                u32 bits = 0;
                if (GetRsaPriKeyFromAsn1(k.der.data(), static_cast<u32>(k.der.size()), &blob, &bits) != 0 ||
                    bits != want || std::memcmp(blob.Modulus, n.data(), 256) != 0)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(0, f);
}

// ---- Reader ---------------------------------------------------------------------------

TEST(DerReader, Identifiers)
{
    struct Case {
        Bytes data;
        i32 rv;
        // The class and constructed bits stay in place: A3 gives 0x80 and 0x20, with tag 3. low is
        // 31 for a tag number in the multi-octet form and 0 otherwise; the number itself is always
        // in m_nTag.
        u8 cls, constructed, low;
        u32 tag;
    } cases[] = {
        {{0x30, 0x00}, DER_OK, 0x00, 0x20, 0, 16},
        {{0xA3, 0x00}, DER_OK, 0x80, 0x20, 0, 3},
        {{0x42, 0x00}, DER_OK, 0x40, 0x00, 0, 2},
        {{0xDF, 0x81, 0x00, 0x00}, DER_OK, 0xC0, 0x00, 31, 128},
        {{0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, DER_OK, 0, 0, 31, 0xFFFFFFFF},
        {{0x1F, 0x90, 0x80, 0x80, 0x80, 0x00, 0x00}, DER_ERR_TAG, 0, 0, 31, 0},
        {{0x1F, 0x81}, DER_ERR_TAG, 0, 0, 31, 0},
        {{0x1F, 0x81, 0x00}, DER_ERR_TRUNCATED, 0, 0, 31, 0},
        {{0x1F}, DER_ERR_TRUNCATED, 0, 0, 0, 0},
        {{0x02}, DER_ERR_TRUNCATED, 0, 0, 0, 0},
    };
    // Multi-octet tags add seven bits per octet: 81 00 is 1 * 128 + 0 = 128. 8F FF FF FF 7F fills
    // exactly 32 bits, while 90 80 80 80 00 would be 2^32 and is refused. 1F 81 ends inside the
    // tag number, but 1F 81 00 has a complete tag and lacks only its length, hence the different
    // codes.
    for (const Case& c : cases) {
        DerNode node;
        std::memset(&node, 0, sizeof(node));
        // The first two pointers both stand at the start of the data and the third is one past its
        // end.
        DerCursor cur{c.data.data(), c.data.data(), c.data.data() + c.data.size()};
        i32 rv = DerReadIdentifier(&node, &cur);
        EXPECT_EQ(c.rv, rv) << testing::PrintToString(c.data);
        // On a failure only the return code is compared; the remaining columns of those rows are
        // filler.
        if (rv == DER_OK) {
            EXPECT_EQ(c.cls, node.m_byClass);
            EXPECT_EQ(c.constructed, node.m_byConstructed);
            EXPECT_EQ(c.low, node.m_byLowTag);
            EXPECT_EQ(c.tag, node.m_nTag);
        }
    }
}

TEST(DerReader, LongLengths)
{
    struct Case {
        Bytes data;  // the length octets and what follows
        i32 rv;
        u32 length;
    } cases[] = {
        {{0x82, 0x01, 0x00, 0xAA}, DER_OK, 256},
        {{0x81, 0x80, 0xAA}, DER_OK, 128},
        {{0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, DER_OK, 0xFFFFFFFF},
        {{0x85, 0x00, 0x00, 0x00, 0x01, 0x00, 0xAA}, DER_OK, 256},
        {{0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, DER_ERR_LENGTH_OVERFLOW, 0},
        // Bits shifted out at the top are noticed, also when the result looks larger.
        {{0x85, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, DER_ERR_LENGTH_OVERFLOW, 0},
        {{0x82, 0x01}, DER_ERR_TRUNCATED, 0},
        {{0x82}, DER_ERR_TRUNCATED, 0},
        {{0x82, 0x01, 0x00}, DER_ERR_TRUNCATED, 0},  // no value follows a length of 256
        {{0x82, 0x00, 0x00}, DER_OK, 0},             // ... but may follow a length of 0
    };
    // Five length octets are fine if the value fits 32 bits, as 00 00 00 01 00 does with 256. 01
    // FF FF FF FF loses its top bit and becomes 0xFFFFFFFF, which is larger than the 0x01FFFFFF
    // before the last octet, so comparing old and new values would miss it. For a nonzero length
    // one following byte is enough here; whether the whole value is present is not decided at this
    // step.
    for (const Case& c : cases) {
        DerCursor cur{c.data.data(), c.data.data(), c.data.data() + c.data.size()};
        u32 length = 0;
        i32 rv = DerReadLength(&cur, &length);
        EXPECT_EQ(c.rv, rv) << testing::PrintToString(c.data);
        if (rv == DER_OK) {
            EXPECT_EQ(c.length, length) << testing::PrintToString(c.data);
        }
    }
}

TEST(DerReader, Trees)
{
    // One pool serves all the parses below, although together they use more nodes than it holds.
    // Each parse starts with the pool free again, so nodes of an earlier tree must not be used
    // after the next call.
    DerNodePool pool;
    DerPoolInit(&pool);
    DerNode* root = nullptr;

    // Indefinite SEQUENCE closed by 00 00: its length is its contents without the marker.
    Bytes indef{0x30, 0x80, 0x02, 0x01, 0x05, 0x30, 0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(DER_OK, ParseDerTree(indef.data(), static_cast<u32>(indef.size()), &root, &pool));
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(DER_LENGTH_INDEFINITE, root->m_nLengthForm);
    // The 9 bytes are the INTEGER (3), the inner header (2), the inner contents (2) and the inner
    // end marker (2). The root's own marker is left out.
    EXPECT_EQ(9u, root->m_nLength);
    EXPECT_EQ(9u, root->m_nAvailable);
    ASSERT_NE(nullptr, root->m_pChild);
    EXPECT_EQ(5u, root->m_pChild->m_pValue[0]);
    DerNode* inner = root->m_pChild->m_pNext;
    ASSERT_NE(nullptr, inner);
    // Only 04 00 counts. The zero length of that empty element stands directly before the marker
    // 00 00 and must not be taken for part of it.
    EXPECT_EQ(2u, inner->m_nLength);
    ASSERT_NE(nullptr, inner->m_pChild);
    EXPECT_EQ(4u, inner->m_pChild->m_nTag);
    EXPECT_EQ(nullptr, inner->m_pChild->m_pNext);  // the marker is unlinked
    EXPECT_EQ(nullptr, inner->m_pNext);
    EXPECT_EQ(nullptr, root->m_pNext);

    // A constructed element that claims more than there is is read with what is there.
    Bytes over{0x30, 0x10, 0x02, 0x01, 0x07};
    ASSERT_EQ(DER_OK, ParseDerTree(over.data(), static_cast<u32>(over.size()), &root, &pool));
    // m_nLength keeps the 16 that the header claims, while m_nAvailable says how many bytes are
    // really there. Code that reads the value has to go by the second.
    EXPECT_EQ(16u, root->m_nLength);
    EXPECT_EQ(3u, root->m_nAvailable);
    ASSERT_NE(nullptr, root->m_pChild);
    EXPECT_EQ(7u, root->m_pChild->m_pValue[0]);

    // A primitive element that claims more than its parent holds fails, and stays linked.
    Bytes prim{0x30, 0x03, 0x02, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05};
    // The parent's three bytes are 02 05 01, which leaves one value byte for a child that claims
    // five. More bytes follow in the buffer, but they lie outside the parent and must not be
    // borrowed.
    EXPECT_EQ(DER_ERR_TRUNCATED, ParseDerTree(prim.data(), static_cast<u32>(prim.size()), &root, &pool));
    ASSERT_NE(nullptr, root);
    ASSERT_NE(nullptr, root->m_pChild);
    EXPECT_EQ(5u, root->m_pChild->m_nLength);
    EXPECT_EQ(1u, root->m_pChild->m_nAvailable);

    // Elements after the root are its siblings.
    Bytes two{0x02, 0x01, 0x01, 0x05, 0x00};
    ASSERT_EQ(DER_OK, ParseDerTree(two.data(), static_cast<u32>(two.size()), &root, &pool));
    ASSERT_NE(nullptr, root->m_pNext);
    EXPECT_EQ(5u, root->m_pNext->m_nTag);

    // Indefinite length on a primitive element.
    Bytes badIndef{0x04, 0x80, 0x01, 0x00, 0x00};
    // The end of an indefinite length is found by reading child elements up to the marker, which a
    // primitive element does not have.
    EXPECT_EQ(DER_ERR_INDEFINITE_PRIMITIVE,
              ParseDerTree(badIndef.data(), static_cast<u32>(badIndef.size()), &root, &pool));

    // More elements than the pool holds.
    Bytes many;
    for (int i = 0; i < 16; ++i)
        many.insert(many.end(), {0x02, 0x01, 0x00});
    // Sixteen elements are one too many for the pool. The first fifteen of them, 15 * 3 = 45
    // bytes, still parse right after this failure.
    EXPECT_EQ(DER_ERR_POOL, ParseDerTree(many.data(), static_cast<u32>(many.size()), &root, &pool));
    Bytes fifteen(many.begin(), many.begin() + 45);
    EXPECT_EQ(DER_OK, ParseDerTree(fifteen.data(), static_cast<u32>(fifteen.size()), &root, &pool));

    // An empty input also resets root to null, so the caller is not left with the tree of the
    // previous parse.
    EXPECT_EQ(DER_ERR_NO_DATA, ParseDerTree(two.data(), 0, &root, &pool));
    EXPECT_EQ(nullptr, root);
}

TEST(DerReader, CopyInteger)
{
    Bytes der = Seq({Int({0}), Int({0x00, 0x80, 0x01}), Int({0x12, 0x34}), Int({})});
    DerNodePool pool;
    DerPoolInit(&pool);
    DerNode* root = nullptr;
    ASSERT_EQ(DER_OK, ParseDerTree(der.data(), static_cast<u32>(der.size()), &root, &pool));
    u8 field[4];
    std::memset(field, 0xEE, sizeof(field));
    // CopyDerInteger is given the element before the one to copy. Starting from the version it
    // copies 00 80 01, its next sibling, and returns that node, so the calls can be chained
    // through the fields of a key.
    DerNode* a = CopyDerInteger(field, 4, root->m_pChild);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x80, 0x01}), Bytes(field, field + 4));
    std::memset(field, 0xEE, sizeof(field));
    EXPECT_EQ(nullptr, CopyDerInteger(field, 1, a));  // 12 34 does not fit one byte
    EXPECT_EQ((Bytes{0xEE, 0xEE, 0xEE, 0xEE}), Bytes(field, field + 4));
    // The refused copy changed neither the field nor the tree, so the same INTEGER can be read
    // again into a field of the right size.
    DerNode* b = CopyDerInteger(field, 2, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ((Bytes{0x12, 0x34}), Bytes(field, field + 2));
    EXPECT_EQ(nullptr, CopyDerInteger(field, 4, b));           // an empty INTEGER
    EXPECT_EQ(nullptr, CopyDerInteger(field, 4, b->m_pNext));  // nothing follows
}

}  // namespace
