// Readers of the token's card items and of the host KeyTLV form.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/KeyTLV.h"
#include "support/TestBytes.h"

namespace {

using testsupport::Bytes;

// Walks tagged key items in two encodings with two readers of one signature, CardItemNext for
// one-byte lengths and KeyTLVNext for 16-bit lengths. The caller owns the offset: a successful
// read moves it past the entry, so repeated calls step through the blob until KEYFORM_END. A cut
// entry must leave the offset alone. The last test ties the size constants of both forms to the
// item arithmetic behind them.
TEST(KeyTLV, ReadsAnRsaPublicKeyInBothForms)
{
    Bytes modulus(256);
    // Byte i holds the value i, so a value slice shifted by even one position no longer compares
    // equal.
    for (size_t i = 0; i < modulus.size(); ++i)
        modulus[i] = static_cast<u8>(i);
    const Bytes exponent{0x00, 0x01, 0x00, 0x01};

    // Card form: a length byte 0 stands for 256.
    Bytes card{'n', 0x00};
    card.insert(card.end(), modulus.begin(), modulus.end());
    card.insert(card.end(), {'e', 0x04});
    card.insert(card.end(), exponent.begin(), exponent.end());
    ASSERT_EQ(STDPUBBLOB_RSA2048_LEN, card.size());
    // Host form: the same items with 16-bit lengths.
    Bytes host{'n', 0x01, 0x00};
    host.insert(host.end(), modulus.begin(), modulus.end());
    // The length goes high byte first: 0x01 0x00 above is 256, and 0x00 0x04 here is 4.
    host.insert(host.end(), {'e', 0x00, 0x04});
    host.insert(host.end(), exponent.begin(), exponent.end());
    ASSERT_EQ(KEYTLV_RSA2048_PUB_LEN, host.size());

    for (bool bHost : {false, true}) {
        const Bytes& data = bHost ? host : card;
        auto next = bHost ? KeyTLVNext : CardItemNext;
        u32 offset = 0;
        KeyItem item;
        ASSERT_EQ(KEYFORM_ITEM, next(data.data(), static_cast<u32>(data.size()), &offset, &item));
        EXPECT_EQ('n', item.tag);
        EXPECT_EQ(256u, item.length);
        EXPECT_EQ(modulus, Bytes(item.value, item.value + item.length));
        ASSERT_EQ(KEYFORM_ITEM, next(data.data(), static_cast<u32>(data.size()), &offset, &item));
        EXPECT_EQ('e', item.tag);
        EXPECT_EQ(exponent, Bytes(item.value, item.value + item.length));
        // The offset has to land exactly on the size, because that is what makes the next call
        // report the end and not a cut entry.
        EXPECT_EQ(data.size(), offset);
        EXPECT_EQ(KEYFORM_END, next(data.data(), static_cast<u32>(data.size()), &offset, &item));
    }
}

TEST(KeyTLV, TruncatedEntries)
{
    struct Case {
        Bytes data;
        bool bHost;
    } cases[] = {
        {{'n'}, true},  {{'n', 0x00}, true},        {{'n', 0x00, 0x02, 0xAA}, true}, {{'n', 0xFF, 0xFF}, true},
        {{'x'}, false}, {{'x', 0x20, 0x01}, false}, {{'x', 0x00, 0x01}, false},  // 0 is 256
    };
    for (const Case& c : cases) {
        u32 offset = 0;
        KeyItem item{0, 0, nullptr};
        auto next = c.bHost ? KeyTLVNext : CardItemNext;
        EXPECT_EQ(KEYFORM_TRUNCATED, next(c.data.data(), static_cast<u32>(c.data.size()), &offset, &item))
            << testing::PrintToString(c.data);
        // A refused read does not move the offset, so a caller cannot skip into the middle of a
        // bad entry.
        EXPECT_EQ(0u, offset);
    }
    // An offset beyond the data or a null buffer is no entry either.
    Bytes one{'e', 0x00, 0x00};
    u32 offset = 4;
    KeyItem item;
    EXPECT_EQ(KEYFORM_TRUNCATED, KeyTLVNext(one.data(), 3, &offset, &item));
    offset = 0;
    EXPECT_EQ(KEYFORM_TRUNCATED, KeyTLVNext(nullptr, 3, &offset, &item));
    // An empty value is an entry.
    EXPECT_EQ(KEYFORM_ITEM, KeyTLVNext(one.data(), 3, &offset, &item));
    EXPECT_EQ(0u, item.length);
}

TEST(KeyTLV, FormSizes)
{
    EXPECT_EQ(2u + 128 + 2 + 4, STDPUBBLOB_RSA1024_LEN);
    EXPECT_EQ(STDPUBBLOB_RSA1024_LEN + 2, KEYTLV_RSA1024_PUB_LEN);
    EXPECT_EQ(STDPUBBLOB_SM2_LEN + 2, KEYTLV_SM2_PUB_LEN);
    // Five items of half the modulus length with two header bytes: 5 * 66 = 330.
    EXPECT_EQ(5u * (2 + 64), STDPRIVBLOB_RSA1024_LEN);
    EXPECT_EQ(5u * (2 + 128), STDPRIVBLOB_RSA2048_LEN);
    EXPECT_EQ(2u * (2 + 128) + STDPRIVBLOB_RSA1024_LEN + 6, GENEXTRSAKEY_RSA1024_LEN);
    EXPECT_EQ(2u * (2 + 256) + STDPRIVBLOB_RSA2048_LEN + 6, GENEXTRSAKEY_RSA2048_LEN);
}

}  // namespace
