// The cached-PIN sealing of secure messaging: triple-DES ECB of the zero-padded PIN under the
// transfer key, checked with OpenSSL, and the refusals of both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/SecureMessaging.h"
#include "support/OsslOracle.h"

namespace {

using testsupport::Bytes;

// Seals a PIN with SmSealPin, compares the result with an independent triple-DES run, and opens it
// again with SmOpenPin. Zero padding does not record where the PIN ends, so the caller has to keep
// the length and pass it when opening. The second test covers lengths and pointers that are
// refused in either direction.
TEST(SealedPin, IsTripleDesOfThePaddedPinAndOpensAgain)
{
    for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(16)}) {
        SCOPED_TRACE(n);
        const std::string pin = std::string("0123456789abcdef").substr(0, n);
        u8 sealed[SM_PIN_MAX_LEN];
        std::memset(sealed, 0xEE, sizeof(sealed));
        u32 nSealed = 0;
        ASSERT_EQ(SmSealPin(pin.c_str(), static_cast<u32>(n), sealed, &nSealed), TSR_OK);
        // Rounds up to whole blocks: 9 gives 16, while 8 stays 8 because a full block gets no
        // extra padding.
        ASSERT_EQ(nSealed, (n + 7) / 8 * 8);
        Bytes padded(pin.begin(), pin.end());
        padded.resize(nSealed, 0);
        EXPECT_EQ(Bytes(sealed, sealed + nSealed), testsupport::DesEcb(testsupport::TransferKey(), padded));
        char back[SM_PIN_MAX_LEN + 1] = {};
        ASSERT_EQ(SmOpenPin(sealed, nSealed, static_cast<u32>(n), back), TSR_OK);
        EXPECT_EQ(std::string(back), pin);
    }
}

TEST(SealedPin, Refusals)
{
    u8 sealed[SM_PIN_MAX_LEN] = {};
    u32 nSealed = 0;
    EXPECT_EQ(SmSealPin("x", 0, sealed, &nSealed), TSR_INVALID_PARAM);
    EXPECT_EQ(SmSealPin("0123456789abcdefg", 17, sealed, &nSealed), TSR_INVALID_PARAM);
    EXPECT_EQ(SmSealPin(nullptr, 4, sealed, &nSealed), TSR_INVALID_PARAM);
    char pin[SM_PIN_MAX_LEN] = {};
    // In order: nothing sealed, no whole block, more than the longest PIN needs, and a PIN longer
    // than its sealed data.
    const struct {
        u32 nSealed, nLen;
    } kBad[] = {{0, 0}, {7, 4}, {24, 4}, {8, 9}};
    for (const auto& c : kBad)
        EXPECT_EQ(SmOpenPin(sealed, c.nSealed, c.nLen, pin), TSR_DATA_ERROR) << c.nSealed << " " << c.nLen;
}

}  // namespace
