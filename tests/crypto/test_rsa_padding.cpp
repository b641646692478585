// The exact type-1 block parser: OpenSSL's blocks parse back to their data, and each way a
// block can be wrong gives its own result.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include <vector>

#include "crypto/RsaPadding.h"

namespace {

// Checks a strict parser for PKCS#1 type 1 blocks, which consist of 00 01, a run of FF, a 00
// separator and the payload. ParsePkcs1Type1Block gives the payload by pointer and length, and
// CheckPkcs1Type1Block compares it with the expected data. Good blocks come from OpenSSL, while
// the faulty ones are put together by Cat() and Data(). The results separate a wrong block length,
// a broken structure and a sound structure with other content.
typedef std::vector<u8> Bytes;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes v;
    for (const Bytes& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Gives counting bytes from 0x30 that wrap round: byte 207 is 0xFF and byte 208 is 0x00. Long
// payloads thus contain the run byte and the separator, and the parser must stop at the first
// separator only.
Bytes Data(size_t n)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<u8>(0x30 + i);
    return v;
}

TEST(Pkcs1Type1, OpenSslBlocksParseBackToTheirData)
{
    for (u32 nMod : {128u, 256u}) {
        // The largest payload leaves room for the three fixed bytes and the shortest run of eight,
        // so 128 - 11 = 117 bytes for the smaller modulus.
        for (size_t nData : {size_t(0), size_t(20), size_t(32), size_t(nMod - 11)}) {
            SCOPED_TRACE(testing::Message() << nMod << " " << nData);
            const Bytes data = Data(nData);
            Bytes block(nMod);
            ASSERT_EQ(1, RSA_padding_add_PKCS1_type_1(block.data(), static_cast<int>(nMod), data.data(),
                                                      static_cast<int>(nData)));
            const u8* pPayload = nullptr;
            // Starts with a value that is no real length, so the empty payload passes only if the
            // parser writes the 0 itself.
            u32 nPayload = 0xFFFF;
            ASSERT_EQ(ParsePkcs1Type1Block(block.data(), nMod, nMod, PKCS1_MIN_PAD_LEN, &pPayload, &nPayload),
                      Pkcs1Type1::Ok);
            EXPECT_EQ(Bytes(pPayload, pPayload + nPayload), data);
            EXPECT_EQ(
                CheckPkcs1Type1Block(block.data(), nMod, nMod, PKCS1_MIN_PAD_LEN, data.data(), static_cast<u32>(nData)),
                Pkcs1Type1::Ok);
        }
    }
}

TEST(Pkcs1Type1, EachFaultHasItsResult)
{
    const Bytes d20 = Data(20);
    // The parts fill the block exactly: 2 + 105 + 1 + 20 = 128.
    const Bytes good = Cat({{0x00, 0x01}, Bytes(105, 0xFF), {0x00}, d20});
    ASSERT_EQ(good.size(), 128u);
    Bytes otherData = d20;
    otherData.back() ^= 1;
    struct Case {
        const char* what;
        Bytes block;
        u32 modLen;
        Bytes data;
        Pkcs1Type1 result;
    } const cases[] = {
        {"good", good, 128, d20, Pkcs1Type1::Ok},
        {"shorter than the modulus", Bytes(good.begin() + 1, good.end()), 128, d20, Pkcs1Type1::WrongLength},
        {"longer than the modulus", Cat({good, {0x00}}), 128, d20, Pkcs1Type1::WrongLength},
        {"empty", Bytes(), 128, d20, Pkcs1Type1::WrongLength},
        {"tail garbage", Cat({{0x00, 0x01}, Bytes(8, 0xFF), {0x00}, d20, Bytes(97, 0x5A)}), 128, d20,
         Pkcs1Type1::Mismatch},
        {"missing separator", Cat({{0x00, 0x01}, Bytes(106, 0xFF), d20}), 128, d20, Pkcs1Type1::Malformed},
        {"all FF", Cat({{0x00, 0x01}, Bytes(126, 0xFF)}), 128, Bytes(), Pkcs1Type1::Malformed},
        {"short FF run", Cat({{0x00, 0x01}, Bytes(7, 0xFF), {0x00}, Data(118)}), 128, Data(118), Pkcs1Type1::Malformed},
        {"no FF at all", Cat({{0x00, 0x01, 0x00}, Data(125)}), 128, Data(125), Pkcs1Type1::Malformed},
        {"first byte", Cat({{0x01, 0x01}, Bytes(105, 0xFF), {0x00}, d20}), 128, d20, Pkcs1Type1::Malformed},
        {"type 2", Cat({{0x00, 0x02}, Bytes(105, 0xFF), {0x00}, d20}), 128, d20, Pkcs1Type1::Malformed},
        {"other byte in the run", Cat({{0x00, 0x01}, Bytes(50, 0xFF), {0xFE}, Bytes(54, 0xFF), {0x00}, d20}), 128, d20,
         Pkcs1Type1::Malformed},
        {"other data", good, 128, otherData, Pkcs1Type1::Mismatch},
        {"data a suffix of the payload", good, 128, Bytes(d20.begin() + 1, d20.end()), Pkcs1Type1::Mismatch},
        {"data longer than the payload", good, 128, Cat({{0x00}, d20}), Pkcs1Type1::Mismatch},
    };
    // In the tail-garbage row the structure is sound, but the payload runs to the end of the
    // block, 20 + 97 = 117 bytes. It is therefore a mismatch, and data that merely begins the
    // payload is not accepted. In the row without a separator, the run ends at 0x30 in place of
    // 00, which makes the block malformed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckPkcs1Type1Block(c.block.data(), static_cast<u32>(c.block.size()), c.modLen, PKCS1_MIN_PAD_LEN,
                                       c.data.data(), static_cast<u32>(c.data.size())),
                  c.result);
    }
    // A caller may ask for a shorter run: seven FF are then enough.
    const Bytes seven = Cat({{0x00, 0x01}, Bytes(7, 0xFF), {0x00}, Data(118)});
    // The same block is malformed under the usual minimum of eight, so the minimum argument alone
    // decides here.
    EXPECT_EQ(CheckPkcs1Type1Block(seven.data(), 128, 128, 1, Data(118).data(), 118), Pkcs1Type1::Ok);
}

}  // namespace
