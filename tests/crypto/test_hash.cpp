// Software hashes checked against OpenSSL's EVP digests, on the accelerated and the
// portable code paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/base/TSResult.h"
#include "crypto/HashInternal.h"
#include "crypto/SoftHash.h"
#include "support/TestBytes.h"

namespace {

using testsupport::Bytes;
using testsupport::RandomBytes;

// The reference digest. If OpenSSL does not offer the algorithm, the test is marked as failed and
// an empty result is returned, so no null digest is used.
std::vector<u8> EvpDigest(const char* name, const Bytes& data)
{
    // A fetched digest is owned by the caller, hence the EVP_MD_free below.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_NE(md, nullptr) << name;
    if (md == nullptr) {
        return {};
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
    EVP_MD_free(md);
    return Bytes(out, out + len);
}

// nDigestLen is also the number of bytes Final may write; HashInPieces checks that it stays within
// them.
struct HashCase {
    u32 nAlgId;
    const char* szName;
    u32 nDigestLen;
};

const HashCase kCases[] = {
    {ALGID_MD5, "MD5", 16},   {ALGID_SSL3_SHAMD5, "MD5+SHA1", 36}, {ALGID_SM3, "SM3", 32},
    {ALGID_SHA1, "SHA1", 20}, {ALGID_SHA256, "SHA256", 32},
};

// The combined algorithm is put together from two digests, the 16 bytes of MD5 and then the 20 of
// SHA1, which makes the 36 bytes in kCases.
Bytes Expected(const HashCase& hc, const Bytes& data)
{
    if (hc.nAlgId == ALGID_SSL3_SHAMD5) {
        Bytes out = EvpDigest("MD5", data);
        const Bytes sha1 = EvpDigest("SHA1", data);
        out.insert(out.end(), sha1.begin(), sha1.end());
        return out;
    }
    return EvpDigest(hc.szName, data);
}

// Runs one message through an object in the given pieces and returns the digest; the
// bytes after the digest length must stay as they were.
Bytes HashInPieces(ISoftHash* pHash, const HashCase& hc, const Bytes& data, const std::vector<size_t>& pieces)
{
    // The object must be new or freshly initialised when it comes in. It is neither reset nor
    // released here; both are left to the caller.
    size_t pos = 0;
    for (size_t n : pieces) {
        pHash->Update(data.data() + pos, u32(n));
        pos += n;
    }
    // The pieces have to cover the message exactly, otherwise the digest would belong to a
    // different input.
    EXPECT_EQ(pos, data.size());
    // Sixteen extra bytes behind the digest keep the pattern 0xA5 unless Final writes too much.
    Bytes out(hc.nDigestLen + 16, 0xA5);
    pHash->Final(out.data());
    for (size_t i = hc.nDigestLen; i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0xA5) << "Final wrote past the digest at " << i;
    }
    out.resize(hc.nDigestLen);
    return out;
}

// Random split points, with empty updates mixed in.
std::vector<size_t> RandomPieces(std::mt19937& rng, size_t total)
{
    std::vector<size_t> pieces;
    while (total != 0) {
        size_t n = 0;
        // The ranges give pieces that stay inside a 64-byte block, pieces around one block and
        // pieces over several. An empty piece leaves total unchanged, but the other three choices
        // take at least one byte, so the loop comes to an end.
        switch (rng() % 4) {
        case 0: n = 0; break;
        case 1: n = 1 + rng() % 8; break;
        case 2: n = 1 + rng() % 70; break;
        default: n = 1 + rng() % 300; break;
        }
        // The last piece is cut to what is left, so the sum is exactly total. For total 0 the list
        // stays empty and Update is not called.
        n = std::min(n, total);
        pieces.push_back(n);
        total -= n;
    }
    return pieces;
}

// The lengths sit around the edges of a 64-byte block. Padding needs one byte plus an eight-byte
// length: 55 + 1 + 8 = 64 just fits, while 56 needs another block. 119 and 120 repeat this one
// block later.
const size_t kLengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, 100003};

// Parameter: true runs the portable code, false lets the processor's extensions be used.
class SoftHashPathTest : public ::testing::TestWithParam<bool> {
protected:
    // The switch outlives a single test, so TearDown turns it off again; otherwise later tests
    // would stay on the portable code.
    void SetUp() override { SoftHashForcePortable(GetParam()); }
    void TearDown() override { SoftHashForcePortable(false); }
};

INSTANTIATE_TEST_SUITE_P(Paths, SoftHashPathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Portable" : "Accelerated");
                         });

TEST_P(SoftHashPathTest, ReportsPathInUse)
{
    // Only the forced path has a known answer. Without it the result depends on the processor, so
    // the values are just recorded in the test report.
    if (GetParam()) {
        EXPECT_FALSE(SoftHashUsesShaExtensions());
        EXPECT_FALSE(SoftHashUsesAvx2Bmi2());
    }
    RecordProperty("sha_extensions", SoftHashUsesShaExtensions() ? 1 : 0);
    RecordProperty("avx2_bmi2", SoftHashUsesAvx2Bmi2() ? 1 : 0);
}

TEST_P(SoftHashPathTest, MatchesOpenSSLWholeAndSplit)
{
    // A fixed seed makes messages and split points the same in every run, so a failure can be
    // repeated.
    std::mt19937 rng(0x5eed0001u);
    for (const HashCase& hc : kCases) {
        SCOPED_TRACE(hc.szName);
        ISoftHash* pHash = nullptr;
        u32 id = hc.nAlgId;
        ASSERT_EQ(CreateSoftHash(&id, &pHash), TSR_OK);
        ASSERT_NE(pHash, nullptr);
        for (size_t len : kLengths) {
            SCOPED_TRACE("length " + std::to_string(len));
            const Bytes data = RandomBytes(rng, len);
            const Bytes expected = Expected(hc, data);

            // Fresh object, whole message.
            ISoftHash* pFresh = nullptr;
            ASSERT_EQ(CreateSoftHash(&id, &pFresh), TSR_OK);
            // An empty update with a null pointer must be accepted and leave the digest as it is.
            pFresh->Update(nullptr, 0);
            EXPECT_EQ(HashInPieces(pFresh, hc, data, {len}), expected);
            pFresh->Release();

            // Reused object after Init, random split points.
            for (int round = 0; round < 3; ++round) {
                // Final ends a message, so the shared object needs Init before each new one. The
                // rounds use the same data with different splits and must all give the same
                // digest.
                pHash->Init();
                EXPECT_EQ(HashInPieces(pHash, hc, data, RandomPieces(rng, len)), expected);
            }
            // Feeding single bytes tests each fill level of the block buffer. Up to 130 bytes this
            // passes two block boundaries, 64 and 128; longer messages would only add time.
            if (len <= 130) {
                pHash->Init();
                EXPECT_EQ(HashInPieces(pHash, hc, data, std::vector<size_t>(len, 1)), expected);
            }
        }
        pHash->Release();
    }
}

TEST_P(SoftHashPathTest, InitDiscardsAnUnfinishedMessage)
{
    std::mt19937 rng(0x5eed0002u);
    // 77 bytes are one full block and 13 more. Init therefore has to undo a changed chaining
    // state, a partly filled buffer and a nonzero byte count.
    const Bytes junk = RandomBytes(rng, 77);
    const Bytes data = RandomBytes(rng, 150);
    for (const HashCase& hc : kCases) {
        SCOPED_TRACE(hc.szName);
        ISoftHash* pHash = nullptr;
        u32 id = hc.nAlgId;
        ASSERT_EQ(CreateSoftHash(&id, &pHash), TSR_OK);
        pHash->Update(junk.data(), u32(junk.size()));
        pHash->Init();
        EXPECT_EQ(HashInPieces(pHash, hc, data, {data.size()}), Expected(hc, data));
        pHash->Release();
    }
}

TEST_P(SoftHashPathTest, SM3KnownAnswers)
{
    struct Kat {
        std::string strMsg;
        const char* szDigest;
    };
    // Sixteen times "abcd" is exactly 64 bytes, so the padding takes up a block of its own.
    std::string abcd16;
    for (int i = 0; i < 16; ++i) {
        abcd16 += "abcd";
    }
    const Kat kats[] = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
    for (const Kat& kat : kats) {
        SCOPED_TRACE(kat.strMsg);
        ISoftHash* pHash = nullptr;
        u32 id = ALGID_SM3;
        ASSERT_EQ(CreateSoftHash(&id, &pHash), TSR_OK);
        pHash->Update(reinterpret_cast<const u8*>(kat.strMsg.data()), u32(kat.strMsg.size()));
        u8 out[32];
        pHash->Final(out);
        pHash->Release();
        // Both sides go through ToHex with the same flag, so letter case cannot cause a difference
        // and a failure prints readable digests.
        EXPECT_EQ(testsupport::ToHex(Bytes(out, out + sizeof(out)), false),
                  testsupport::ToHex(testsupport::Hex(kat.szDigest), false));
    }
}

TEST_P(SoftHashPathTest, StandaloneSM3EqualsObject)
{
    std::mt19937 rng(0x5eed0003u);
    for (size_t len : kLengths) {
        SCOPED_TRACE("length " + std::to_string(len));
        const Bytes data = RandomBytes(rng, len);

        SM3Context ctx;
        // SM3Context has no init call here: the caller clears both counters and copies in SM3_IV
        // before the first update.
        ctx.nCountLo = 0;
        ctx.nCountHi = 0;
        std::memcpy(ctx.state, SM3_IV, sizeof(ctx.state));
        size_t pos = 0;
        for (size_t n : RandomPieces(rng, len)) {
            SM3Update(&ctx, data.data() + pos, u32(n));
            pos += n;
        }
        u8 standalone[32];
        SM3Final(&ctx, standalone);

        ISoftHash* pHash = nullptr;
        u32 id = ALGID_SM3;
        ASSERT_EQ(CreateSoftHash(&id, &pHash), TSR_OK);
        pHash->Update(data.data(), u32(len));
        u8 object[32];
        pHash->Final(object);
        pHash->Release();

        // The two SM3 entry points are compared with each other and then with OpenSSL, so an error
        // common to both is noticed as well.
        EXPECT_EQ(0, std::memcmp(standalone, object, 32));
        EXPECT_EQ(Bytes(standalone, standalone + 32), EvpDigest("SM3", data));
    }
}

TEST_P(SoftHashPathTest, SM3CompressIsOneBlockOfUpdate)
{
    std::mt19937 rng(0x5eed0004u);
    const Bytes block = RandomBytes(rng, 64);
    SM3Context a, b;
    for (SM3Context* p : {&a, &b}) {
        p->nCountLo = 0;
        p->nCountHi = 0;
        std::memcpy(p->state, SM3_IV, sizeof(p->state));
    }
    // SM3Compress works on the chaining state alone. For the states to agree, SM3Update must
    // process a full block at once and not hold it back until Final.
    SM3Compress(&a, block.data());
    SM3Update(&b, block.data(), 64);
    EXPECT_EQ(0, std::memcmp(a.state, b.state, sizeof(a.state)));
    // Two functions that do nothing would also leave equal states, so the state must differ from
    // the starting value too.
    EXPECT_NE(0, std::memcmp(a.state, SM3_IV, sizeof(a.state)));
}

TEST(SoftHashFactory, UnknownIdsLeaveOutputUntouched)
{
    // The pointer is never followed. A nonzero marker shows a write of null on failure, which a
    // variable starting as null would hide.
    ISoftHash* const pSentinel = reinterpret_cast<ISoftHash*>(uintptr_t(0x1234));
    for (u32 id : {0x402u, 0x408u, 0u, 0x101u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        ISoftHash* pHash = pSentinel;
        EXPECT_EQ(CreateSoftHash(&id, &pHash), TSR_ALG_NOT_SUPPORTED);
        EXPECT_EQ(pHash, pSentinel);
    }
}

TEST(SoftHashFactory, NullArgumentsAreRefused)
{
    ISoftHash* pHash = nullptr;
    // Each call has one null argument and one good one, so both checks are reached. A refused call
    // must leave pHash null.
    EXPECT_EQ(CreateSoftHash(nullptr, &pHash), TSR_INVALID_PARAM);
    EXPECT_EQ(pHash, nullptr);
    u32 id = ALGID_SHA1;
    EXPECT_EQ(CreateSoftHash(&id, nullptr), TSR_INVALID_PARAM);
}

}  // namespace
