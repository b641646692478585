// The hash object against OpenSSL for every hash id, its size query and short buffers, and
// the idle state that a failed DigestInit leaves.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/AlgId.h"
#include "cspp11/TSSafeHelper/DigestBase.h"

namespace {

// Runs the hash object through its life cycle and compares its output with digests computed
// directly by OpenSSL. DigestInit selects the algorithm, DigestUpdate feeds data, and DigestFinal
// or the one-shot Digest writes the result and ends the run, after which a new DigestInit is
// needed. A size query or a too short buffer does not end it. The fixture binds a device first,
// because an unbound object refuses DigestInit.
typedef std::vector<uint8_t> Bytes;

Bytes OsslDigest(const char* pszName, const Bytes& data)
{
    // The buffer has room for the longest digest EVP can give, and is cut to the real length at
    // the end.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, pszName, nullptr);
    // EXPECT records the failure but does not return, so the null check below is still needed
    // before md is used.
    EXPECT_NE(md, nullptr) << pszName;
    if (md == nullptr)
        return Bytes();
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr));
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

Bytes Reference(u32 nAlg, const Bytes& data)
{
    switch (nAlg) {
    case ALGID_MD5: return OsslDigest("MD5", data);
    case ALGID_SM3: return OsslDigest("SM3", data);
    case ALGID_SHA1: return OsslDigest("SHA1", data);
    case ALGID_SHA256: return OsslDigest("SHA256", data);
    // The remaining id in the tests is ALGID_SSL3_SHAMD5: the 16 bytes of MD5 followed by the 20
    // of SHA-1, 36 in all. The order matters.
    default: {
        Bytes v = OsslDigest("MD5", data), s = OsslDigest("SHA1", data);
        v.insert(v.end(), s.begin(), s.end());
        return v;
    }
    }
}

// Never used by the hash object: it only has to be bound.
IDevice* const kDevice = reinterpret_cast<IDevice*>(static_cast<uintptr_t>(0x1000));

class DigestBaseTest : public ::testing::Test {
protected:
    void SetUp() override { m_digest.SetIDevice(kDevice); }
    CDigestBase m_digest;
};

TEST_F(DigestBaseTest, EveryIdWithSplitUpdatesEqualsOpenSsl)
{
    // 1000 bytes are 15 blocks of 64 plus 40, so the final padding always follows a partial block.
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    const struct {
        u32 id;
        u32 len;
    } ids[] = {{ALGID_MD5, 16}, {ALGID_SSL3_SHAMD5, 36}, {ALGID_SM3, 32}, {ALGID_SHA1, 20}, {ALGID_SHA256, 32}};
    for (const auto& c : ids) {
        SCOPED_TRACE(c.id);
        // The splits surround the 64-byte block size: an empty first update, one byte, one short
        // of a block, a full block, and all but the last byte.
        for (size_t split : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(999)}) {
            ASSERT_EQ(m_digest.DigestInit(c.id), TSR_OK);
            EXPECT_EQ(m_digest.GetHashLen(), c.len);
            EXPECT_EQ(m_digest.GetAlgID(), c.id);
            u32 n1 = static_cast<u32>(split), n2 = static_cast<u32>(data.size() - split);
            ASSERT_EQ(m_digest.DigestUpdate(data.data(), &n1), TSR_OK);
            ASSERT_EQ(m_digest.DigestUpdate(data.data() + split, &n2), TSR_OK);
            // Size query, then a short buffer: both leave the digest open.
            u32 nOut = 0;
            ASSERT_EQ(m_digest.DigestFinal(nullptr, &nOut), TSR_OK);
            EXPECT_EQ(nOut, c.len);
            Bytes out(64, 0xCC);
            nOut = c.len - 1;
            EXPECT_EQ(m_digest.DigestFinal(out.data(), &nOut), TSR_BUFFER_TOO_SMALL);
            // The length is reset because it is both input and output: capacity 64 going in,
            // digest length coming out.
            nOut = 64;
            ASSERT_EQ(m_digest.DigestFinal(out.data(), &nOut), TSR_OK);
            EXPECT_EQ(nOut, c.len);
            out.resize(nOut);
            EXPECT_EQ(out, Reference(c.id, data));
            EXPECT_EQ(m_digest.GetState(), DIGEST_STATE_IDLE);
        }
        // The one-shot form.
        ASSERT_EQ(m_digest.DigestInit(c.id), TSR_OK);
        Bytes out(64);
        u32 nLen = static_cast<u32>(data.size()), nOut = 64;
        ASSERT_EQ(m_digest.Digest(data.data(), &nLen, out.data(), &nOut), TSR_OK);
        out.resize(nOut);
        EXPECT_EQ(out, Reference(c.id, data));
    }
}

TEST_F(DigestBaseTest, FailedInitLeavesTheObjectIdleAndWritesNothing)
{
    // A working SHA-1 run comes first, so the failed init below has old state that it must clear.
    ASSERT_EQ(m_digest.DigestInit(ALGID_SHA1), TSR_OK);
    EXPECT_EQ(m_digest.DigestInit(0x408), TSR_INVALID_PARAM);
    EXPECT_EQ(m_digest.GetHashLen(), 0u);
    EXPECT_EQ(m_digest.GetAlgID(), DIGEST_ALG_NONE);
    // A zero-length buffer followed by a guard byte: nothing may be written.
    uint8_t buf[1] = {0xA5};
    u32 nOut = 0;
    // The refusal comes from the idle state and not from the zero size, which would otherwise give
    // TSR_BUFFER_TOO_SMALL.
    EXPECT_EQ(m_digest.DigestFinal(buf, &nOut), TSR_CACHE_RECORD);
    EXPECT_EQ(buf[0], 0xA5);
    const uint8_t abc[3] = {'a', 'b', 'c'};
    u32 n = 3;
    EXPECT_EQ(m_digest.DigestUpdate(abc, &n), TSR_CACHE_RECORD);
    EXPECT_EQ(m_digest.Digest(abc, &n, buf, &nOut), TSR_CACHE_RECORD);
    EXPECT_EQ(buf[0], 0xA5);
}

TEST_F(DigestBaseTest, StateRulesAndUnboundObject)
{
    const uint8_t abc[3] = {'a', 'b', 'c'};
    u32 n = 3;
    ASSERT_EQ(m_digest.DigestInit(ALGID_SHA256), TSR_OK);
    ASSERT_EQ(m_digest.DigestUpdate(abc, &n), TSR_OK);
    Bytes out(32);
    u32 nOut = 32;
    EXPECT_EQ(m_digest.Digest(abc, &n, out.data(), &nOut), TSR_CACHE_RECORD) << "SHA-256 after an update";
    // Starting again is allowed in the middle of a run; the SHA-256 data fed above is dropped.
    ASSERT_EQ(m_digest.DigestInit(ALGID_SM3), TSR_OK);
    ASSERT_EQ(m_digest.DigestUpdate(abc, &n), TSR_OK);
    // Digest continues from the earlier update here, so the hash covers "abc" twice, as the
    // reference below does.
    EXPECT_EQ(m_digest.Digest(abc, &n, out.data(), &nOut), TSR_OK) << "SM3 may follow a Z update";
    EXPECT_EQ(out, OsslDigest("SM3", Bytes({'a', 'b', 'c', 'a', 'b', 'c'})));
    EXPECT_EQ(m_digest.DigestFinal(out.data(), &nOut), TSR_CACHE_RECORD) << "needs a new init";

    CDigestBase unbound;
    EXPECT_EQ(unbound.DigestInit(ALGID_SHA1), TSR_HASH_NOT_INIT);
    // The null data pointer is reported before the missing device; with valid data the next call
    // gets TSR_HASH_NOT_INIT.
    EXPECT_EQ(unbound.DigestUpdate(nullptr, &n), TSR_INVALID_PARAM);
    EXPECT_EQ(unbound.DigestUpdate(abc, &n), TSR_HASH_NOT_INIT);
    EXPECT_EQ(unbound.DigestFinal(out.data(), &nOut), TSR_HASH_NOT_INIT);
}

}  // namespace
