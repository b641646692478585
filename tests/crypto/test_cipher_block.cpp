// Software block ciphers and their dispatch, checked against known answers and against
// OpenSSL's EVP ciphers on random data.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/SoftSymm.h"
#include "crypto/AlgId.h"
#include "support/OsslOracle.h"

namespace {

using testsupport::Bytes;
using testsupport::Evp;
using testsupport::RandomBytes;

using testsupport::Hex;

// Through the dispatch; iv empty selects ECB. Returns the result code; *ivOut the IV after.
TSRV Ours(u32 algId, bool bEncrypt, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes* out,
          Bytes* ivOut = nullptr)
{
    // The dispatch takes the algorithm, key length and data length by pointer, so the sizes need
    // variables of their own.
    const u32 keyLen = static_cast<u32>(key.size());
    const u32 len = static_cast<u32>(in.size());
    // Output has the size of the input: the ciphers run without padding, and a length that is not
    // whole blocks is refused.
    out->assign(in.size(), 0);
    // The dispatch writes the chaining value back into the IV buffer. Working on a copy lets
    // callers reuse the same iv for the opposite direction.
    Bytes ivBuf = iv;
    TSRV rv = bEncrypt ? SoftSymmEncrypt(&algId, key.data(), &keyLen, in.data(), &len, out->data(),
                                         iv.empty() ? nullptr : ivBuf.data())
                       : SoftSymmDecrypt(&algId, key.data(), &keyLen, in.data(), &len, out->data(),
                                         iv.empty() ? nullptr : ivBuf.data());
    if (ivOut != nullptr)
        *ivOut = ivBuf;
    return rv;
}

// Runs the body at each level of SM4's vector code that the processor has (0 portable, 1
// 128-bit, 2 256-bit); the other ciphers run the same code at every level.
class CipherPaths : public ::testing::TestWithParam<u32> {
protected:
    void SetUp() override
    {
        // The limit is a request; the level read back tells what really runs. Skipping on a
        // mismatch keeps a lower level from being reported as a pass of the requested one.
        SoftSymmLimitAccel(GetParam());
        if (SoftSymmAccelLevel() != GetParam())
            GTEST_SKIP() << "this level is not available on this processor or build";
    }
    // googletest calls this after a skip in SetUp as well. The level is set through free functions
    // and so outlasts the fixture object, which is why it has to be reset here.
    void TearDown() override { SoftSymmForcePortable(false); }
};

}  // namespace

TEST(CipherKnownAnswer, DesAndTripleDes)
{
    // All fields are hex text, and an empty iv makes the row ECB. The row with an IV has 24 bytes,
    // three DES blocks, so it also checks the chaining from block to block. Each row runs in both
    // directions.
    struct Case {
        u32 algId;
        const char *key, *iv, *pt, *ct;
    } cases[] = {
        {ALGID_DES, "133457799BBCDFF1", "", "0123456789ABCDEF", "85E813540F0AB405"},
        {ALGID_DES, "0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815"},
        {ALGID_DES, "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
         "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
        {ALGID_3DES, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "",
         "54686520717566636B2062726F776E20666F78206A756D70", "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"},
        // Three equal keys are single DES.
        {ALGID_3DES, "133457799BBCDFF1133457799BBCDFF1133457799BBCDFF1", "", "0123456789ABCDEF", "85E813540F0AB405"},
        {ALGID_3DES_112, "133457799BBCDFF1133457799BBCDFF1", "", "0123456789ABCDEF", "85E813540F0AB405"},
    };
    for (const Case& c : cases) {
        Bytes out;
        ASSERT_EQ(Ours(c.algId, true, Hex(c.key), Hex(c.iv), Hex(c.pt), &out), TSR_OK);
        EXPECT_EQ(out, Hex(c.ct)) << c.key;
        ASSERT_EQ(Ours(c.algId, false, Hex(c.key), Hex(c.iv), Hex(c.ct), &out), TSR_OK);
        EXPECT_EQ(out, Hex(c.pt)) << c.key;
    }

    // Below the dispatch: one schedule serves both directions, and the last argument of DESBlock
    // picks which.
    DESSchedule ks;
    DESKeySchedule(Hex("133457799BBCDFF1").data(), &ks);
    u8 block[8];
    DESBlock(&ks, Hex("0123456789ABCDEF").data(), block, SOFT_SYMM_ENCRYPT);
    EXPECT_EQ(Bytes(block, block + 8), Hex("85E813540F0AB405"));
    // Input and output are the same block here, so this also checks that DESBlock can work in
    // place.
    DESBlock(&ks, block, block, SOFT_SYMM_DECRYPT);
    EXPECT_EQ(Bytes(block, block + 8), Hex("0123456789ABCDEF"));
}

TEST_P(CipherPaths, Sm4KnownAnswer)
{
    // This known answer uses the same 16 bytes as key and as plaintext, hence key in both places
    // below.
    const Bytes key = Hex("0123456789abcdeffedcba9876543210");
    const Bytes ct = Hex("681edf34d206965e86b3e94f536e4246");
    Bytes out;
    ASSERT_EQ(Ours(ALGID_SM4, true, key, {}, key, &out), TSR_OK);
    EXPECT_EQ(out, ct);
    ASSERT_EQ(Ours(ALGID_SM4, false, key, {}, ct, &out), TSR_OK);
    EXPECT_EQ(out, key);

    // Many copies of the block through the multi-block code.
    Bytes many;
    // 13 is no multiple of 2, 4 or 8, so code that takes blocks in groups of such sizes also has
    // to handle a remainder, for example 8 + 4 + 1. ECB has no chaining, so each of the 13 results
    // must equal ct.
    for (int i = 0; i < 13; ++i)
        many.insert(many.end(), key.begin(), key.end());
    ASSERT_EQ(Ours(ALGID_SM4, true, key, {}, many, &out), TSR_OK);
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(Bytes(out.begin() + 16 * i, out.begin() + 16 * (i + 1)), ct) << i;

    u8 block[16];
    // SM4EncryptBlock is overloaded on its second argument: raw key bytes here, the 32 expanded
    // round key words below. Both must give the same block.
    SM4EncryptBlock(key.data(), key.data(), block);
    EXPECT_EQ(Bytes(block, block + 16), ct);
    u32 rk[32];
    SM4KeyExpand(key.data(), rk);
    SM4EncryptBlock(key.data(), rk, block);
    EXPECT_EQ(Bytes(block, block + 16), ct);
}

TEST(CipherKnownAnswer, Sm4MillionEncryptions)
{
    // The standard's second example: the plaintext encrypted 1,000,000 times under one key.
    const Bytes key = Hex("0123456789abcdeffedcba9876543210");
    u32 rk[32];
    // Expanded once, outside the loop, as the key stays the same for all the encryptions.
    SM4KeyExpand(key.data(), rk);
    u8 block[16];
    std::memcpy(block, key.data(), 16);
    // Each result is the next input, written over itself, so an error in any step carries through
    // to the final block.
    for (int i = 0; i < 1000000; ++i)
        SM4EncryptBlock(block, rk, block);
    EXPECT_EQ(Bytes(block, block + 16), Hex("595298c7c6fd271f0402f804c33d3f66"));
}

TEST_P(CipherPaths, MatchesOpenSsl)
{
    // keyLen and block are in bytes. Both triple DES ids are listed with both key lengths, because
    // the length and not the id decides the form: 16 bytes must match OpenSSL's two-key DES-EDE,
    // 24 bytes its three-key DES-EDE3.
    struct Cipher {
        u32 algId;
        size_t keyLen, block;
        const char* ecb;
        const char* cbc;
    } ciphers[] = {
        {ALGID_DES, 8, 8, "DES-ECB", "DES-CBC"},
        {ALGID_3DES_112, 16, 8, "DES-EDE-ECB", "DES-EDE-CBC"},
        {ALGID_3DES, 16, 8, "DES-EDE-ECB", "DES-EDE-CBC"},
        {ALGID_3DES_112, 24, 8, "DES-EDE3-ECB", "DES-EDE3-CBC"},
        {ALGID_3DES, 24, 8, "DES-EDE3-ECB", "DES-EDE3-CBC"},
        {ALGID_SM4, 16, 16, "SM4-ECB", "SM4-CBC"},
    };
    // The counts sit on and around 4, 8 and 16, where grouped code changes from full groups to
    // single blocks. 1025 is a long run with one block over: 8200 bytes for DES, 16400 for SM4.
    const size_t blockCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 1025};
    for (const Cipher& c : ciphers) {
        for (size_t n : blockCounts) {
            const Bytes key = RandomBytes(c.keyLen);
            const Bytes iv = RandomBytes(c.block);
            const Bytes pt = RandomBytes(n * c.block);
            for (int cbc = 0; cbc < 2; ++cbc) {
                const char* name = cbc ? c.cbc : c.ecb;
                // The empty vector makes Ours pass a null IV, which selects ECB.
                const Bytes useIv = cbc ? iv : Bytes();
                SCOPED_TRACE(std::string(name) + " blocks " + std::to_string(n));
                Bytes ct, back, ivAfter;
                ASSERT_EQ(Ours(c.algId, true, key, useIv, pt, &ct, &ivAfter), TSR_OK);
                EXPECT_EQ(ct, Evp(name, key, useIv, pt, true));
                if (cbc) {  // the IV buffer holds the last ciphertext block
                    EXPECT_EQ(ivAfter, Bytes(ct.end() - static_cast<long>(c.block), ct.end()));
                }
                // Starts from the original IV again, since Ours changed just its own copy while
                // encrypting.
                ASSERT_EQ(Ours(c.algId, false, key, useIv, ct, &back, &ivAfter), TSR_OK);
                EXPECT_EQ(back, pt);
                EXPECT_EQ(back, Evp(name, key, useIv, ct, false));
                if (cbc) {  // decrypting: the last input block
                    EXPECT_EQ(ivAfter, Bytes(ct.end() - static_cast<long>(c.block), ct.end()));
                }

                // The same buffer as input and output.
                Bytes buf = pt, ivBuf = iv;
                const u32 keyLen = static_cast<u32>(key.size()), len = static_cast<u32>(buf.size());
                ASSERT_EQ(SoftSymmEncrypt(&c.algId, key.data(), &keyLen, buf.data(), &len, buf.data(),
                                          cbc ? ivBuf.data() : nullptr),
                          TSR_OK);
                EXPECT_EQ(buf, ct);
                // The encryption left the last ciphertext block in ivBuf. Without this reset the
                // first decrypted block would be wrong.
                ivBuf = iv;
                // In-place CBC decryption is the delicate case: each ciphertext block is needed
                // for the next block, and the last one for the IV, after its place may already
                // hold plaintext. The cipher has to save it before writing.
                ASSERT_EQ(SoftSymmDecrypt(&c.algId, key.data(), &keyLen, buf.data(), &len, buf.data(),
                                          cbc ? ivBuf.data() : nullptr),
                          TSR_OK);
                EXPECT_EQ(buf, pt);
            }
        }
    }
}

TEST_P(CipherPaths, CbcChainContinuesAcrossCalls)
{
    // One call over 32 bytes equals two calls of 16 bytes sharing one IV buffer.
    const struct {
        // One row for each key form. ECB is left out, as it carries nothing from one call to the
        // next.
        u32 algId;
        size_t keyLen;
    } ciphers[] = {{ALGID_DES, 8}, {ALGID_3DES_112, 16}, {ALGID_3DES, 24}, {ALGID_SM4, 16}};
    for (const auto& c : ciphers) {
        for (int enc = 0; enc < 2; ++enc) {
            const Bytes key = RandomBytes(c.keyLen);
            const size_t b = c.algId == ALGID_SM4 ? 16 : 8;
            // Four blocks, so each half ends on a block boundary: DES splits 32 bytes into 16 +
            // 16, SM4 splits 64 into 32 + 32.
            const Bytes iv = RandomBytes(b), data = RandomBytes(4 * b);
            Bytes whole, ivWhole;
            ASSERT_EQ(Ours(c.algId, enc != 0, key, iv, data, &whole, &ivWhole), TSR_OK);
            Bytes ivBuf = iv, out(data.size());
            const u32 keyLen = static_cast<u32>(key.size()), half = static_cast<u32>(data.size() / 2);
            // ivBuf is deliberately not reset between the parts: the value the first call leaves
            // in it is what links the second half to the first.
            for (int part = 0; part < 2; ++part) {
                const u8* in = data.data() + part * half;
                u8* o = out.data() + part * half;
                ASSERT_EQ(enc ? SoftSymmEncrypt(&c.algId, key.data(), &keyLen, in, &half, o, ivBuf.data())
                              : SoftSymmDecrypt(&c.algId, key.data(), &keyLen, in, &half, o, ivBuf.data()),
                          TSR_OK);
            }
            EXPECT_EQ(out, whole) << c.algId;
            // The final IV must agree too, or a third call would continue from the wrong block.
            EXPECT_EQ(ivBuf, ivWhole) << c.algId;
        }
    }
}

// All three levels are listed whatever the processor; SetUp skips those it lacks.
INSTANTIATE_TEST_SUITE_P(Cipher, CipherPaths, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<u32>& i) {
                             // googletest accepts just letters, digits and underscores in these
                             // names, and they must differ from one another.
                             return i.param == 0 ? "Portable" : i.param == 1 ? "Vector128" : "Vector256";
                         });

TEST(CipherPathSwitch, ForcePortable)
{
    SoftSymmForcePortable(true);
    EXPECT_EQ(SoftSymmAccelLevel(), 0u);
    // Undone before the level is read, so the recorded value is the one this machine uses by
    // default. It is recorded and not checked because it depends on the processor.
    SoftSymmForcePortable(false);
    RecordProperty("sm4_vector_level", static_cast<int>(SoftSymmAccelLevel()));
}

TEST(CipherDispatch, TwoKeyFormsAgree)
{
    // 0x103 with a 16-byte key is two-key triple DES: the same as 0x102 and as K1 K2 K1.
    const Bytes k16 = RandomBytes(16);
    Bytes k24 = k16;
    // Bytes 16 to 23 repeat bytes 0 to 7, which makes the third key equal to the first.
    k24.insert(k24.end(), k16.begin(), k16.begin() + 8);
    const Bytes pt = RandomBytes(64);
    Bytes a, b, c;
    ASSERT_EQ(Ours(ALGID_3DES, true, k16, {}, pt, &a), TSR_OK);
    ASSERT_EQ(Ours(ALGID_3DES_112, true, k16, {}, pt, &b), TSR_OK);
    ASSERT_EQ(Ours(ALGID_3DES, true, k24, {}, pt, &c), TSR_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

TEST(CipherDispatch, RefusalsChangeNothing)
{
    // Each row breaks one rule and keeps the rest valid. The part-block lengths are 12 and 20 for
    // 8-byte blocks and 24 for 16-byte ones; the rows for a wrong id or key length use 16 bytes,
    // whole blocks for either size, so the length cannot be the reason for the refusal.
    struct Case {
        const char* what;
        u32 algId;
        u32 keyLen;
        u32 length;
        bool bIv;
        TSRV expected;
    } cases[] = {
        {"DES part block", ALGID_DES, 8, 12, false, TSR_INVALID_PARAM},
        {"DES CBC part block", ALGID_DES, 8, 12, true, TSR_INVALID_PARAM},
        {"SM4 part block", ALGID_SM4, 16, 24, false, TSR_INVALID_PARAM},
        {"SM4 CBC part block", ALGID_SM4, 16, 24, true, TSR_INVALID_PARAM},
        {"3DES part block", ALGID_3DES, 24, 20, true, TSR_INVALID_PARAM},
        {"SM1 is not here", ALGID_SM1, 16, 16, false, TSR_NOT_SUPPORTED},
        {"SSF33 is not here", ALGID_SSF33, 16, 16, true, TSR_NOT_SUPPORTED},
        {"RSA is no cipher", ALGID_RSA1024, 16, 16, false, TSR_NOT_SUPPORTED},
        {"3DES key of 8", ALGID_3DES, 8, 16, false, TSR_INVALID_PARAM},
        {"3DES key of 20", ALGID_3DES_112, 20, 16, false, TSR_INVALID_PARAM},
        {"3DES key of 32", ALGID_3DES, 32, 16, true, TSR_INVALID_PARAM},
        {"3DES key of 0", ALGID_3DES_112, 0, 16, false, TSR_INVALID_PARAM},
    };
    // 32 bytes cover the longest key length in the table, so a case accepted by mistake still
    // reads inside the buffer.
    const Bytes key = RandomBytes(32);
    for (const Case& c : cases) {
        for (int enc = 0; enc < 2; ++enc) {
            // The fill values make a write visible: a refused call must leave them as they are. 32
            // bytes also exceed the longest length in the table, 24.
            Bytes in = RandomBytes(32), out(32, 0xA5), iv(16, 0x3C);
            const Bytes outBefore = out, ivBefore = iv;
            TSRV rv = enc ? SoftSymmEncrypt(&c.algId, key.data(), &c.keyLen, in.data(), &c.length, out.data(),
                                            c.bIv ? iv.data() : nullptr)
                          : SoftSymmDecrypt(&c.algId, key.data(), &c.keyLen, in.data(), &c.length, out.data(),
                                            c.bIv ? iv.data() : nullptr);
            EXPECT_EQ(rv, c.expected) << c.what;
            EXPECT_EQ(out, outBefore) << c.what;
            EXPECT_EQ(iv, ivBefore) << c.what;
        }
    }
}

TEST(CipherDispatch, EmptyInputAndNullPointers)
{
    const Bytes key = RandomBytes(24);
    const u32 ids[] = {ALGID_DES, ALGID_3DES_112, ALGID_3DES, ALGID_SM4};
    for (u32 id : ids) {
        // For DES, 16 is not its key size, yet the calls succeed, because the length is not looked
        // at for that cipher.
        const u32 keyLen = id == ALGID_3DES ? 24 : 16;
        const u32 zero = 0, sixteen = 16;
        Bytes in(16, 1), out(16, 0xA5), iv(16, 0x3C);
        // Length 0 succeeds, writes nothing and leaves the IV.
        EXPECT_EQ(SoftSymmEncrypt(&id, key.data(), &keyLen, in.data(), &zero, out.data(), iv.data()), TSR_OK);
        EXPECT_EQ(SoftSymmDecrypt(&id, key.data(), &keyLen, in.data(), &zero, out.data(), nullptr), TSR_OK);
        EXPECT_EQ(out, Bytes(16, 0xA5));
        EXPECT_EQ(iv, Bytes(16, 0x3C));
        // With nothing to process, null data pointers are accepted; the same pointers are refused
        // below when the length is 16.
        EXPECT_EQ(SoftSymmEncrypt(&id, key.data(), &keyLen, nullptr, &zero, nullptr, nullptr), TSR_OK);

        // From here each call has one required pointer null and the others valid, so the refusal
        // can be traced to that argument. The null IV in some of them is legal and means ECB.
        EXPECT_EQ(SoftSymmEncrypt(nullptr, key.data(), &keyLen, in.data(), &sixteen, out.data(), nullptr),
                  TSR_INVALID_PARAM);
        EXPECT_EQ(SoftSymmEncrypt(&id, nullptr, &keyLen, in.data(), &sixteen, out.data(), nullptr), TSR_INVALID_PARAM);
        EXPECT_EQ(SoftSymmEncrypt(&id, key.data(), &keyLen, in.data(), nullptr, out.data(), nullptr),
                  TSR_INVALID_PARAM);
        EXPECT_EQ(SoftSymmDecrypt(&id, key.data(), &keyLen, nullptr, &sixteen, out.data(), nullptr), TSR_INVALID_PARAM);
        EXPECT_EQ(SoftSymmDecrypt(&id, key.data(), &keyLen, in.data(), &sixteen, nullptr, iv.data()),
                  TSR_INVALID_PARAM);
        // Still the fill value: none of the refused calls wrote to the output.
        EXPECT_EQ(out, Bytes(16, 0xA5));
    }
    // The key length is read only for triple DES.
    const u32 des = ALGID_DES, sm4 = ALGID_SM4, tdes = ALGID_3DES, sixteen = 16;
    Bytes in(16, 1), out(16);
    EXPECT_EQ(SoftSymmEncrypt(&des, key.data(), nullptr, in.data(), &sixteen, out.data(), nullptr), TSR_OK);
    EXPECT_EQ(SoftSymmEncrypt(&sm4, key.data(), nullptr, in.data(), &sixteen, out.data(), nullptr), TSR_OK);
    // Triple DES cannot do without the length, which tells a 16-byte two-key form from a 24-byte
    // three-key form.
    EXPECT_EQ(SoftSymmEncrypt(&tdes, key.data(), nullptr, in.data(), &sixteen, out.data(), nullptr), TSR_INVALID_PARAM);
}
