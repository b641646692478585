// The four algorithm-id conversions, one table over every id in both directions.
#include <gtest/gtest.h>

#include "cspp11/TSSafeHelper/AlgIdConvert.h"

namespace {

struct SRow {
    u32 nCalg;   // CryptoAPI id, 0 when the internal id has none
    u32 nAlgId;  // internal id
    int nCard;   // card code the internal id stores, -1 for "0x00 as not converted"
    u32 nBack;   // internal id the card code reads back as
};

// Every internal id the model knows, and two it does not.
const SRow kRows[] = {
    {0x6601, 0x101, 0x00, 0x101}, {0x6609, 0x102, 0x02, 0x103}, {0x6603, 0x103, 0x02, 0x103},
    {0x6681, 0x109, 0x05, 0x109}, {0x6684, 0x10A, 0x06, 0x10A}, {0, 0x10B, 0x03, 0},
    {0, 0x10C, -1, 0x101},        {0, 0x201, 0xA1, 0x201},      {0, 0x202, 0xA2, 0x202},
    {0, 0x203, 0xA4, 0x203},      {0x8003, 0x403, 0x21, 0x403}, {0x8008, 0x404, -1, 0x101},
    {0x8083, 0x405, 0x22, 0x405}, {0x8004, 0x406, 0x11, 0x406}, {0x800C, 0x407, 0x12, 0x407},
    {0, 0x999, -1, 0x101},
};

TEST(AlgIdConvert, EveryIdBothWays)
{
    for (const SRow& r : kRows) {
        SCOPED_TRACE(testing::Message() << std::hex << "internal id 0x" << r.nAlgId);
        EXPECT_EQ(AlgIDToCalg(&r.nAlgId), r.nCalg);
        if (r.nCalg != 0) {
            EXPECT_EQ(CalgToAlgID(&r.nCalg), r.nAlgId);
        }
        u8 code = AlgIDToCardAlg(&r.nAlgId);
        EXPECT_EQ(code, r.nCard < 0 ? 0 : r.nCard);
        EXPECT_EQ(CardAlgToAlgID(&code), r.nBack);
    }
}

TEST(AlgIdConvert, ValuesOutsideTheTablesGiveZero)
{
    for (u32 calg : {0x2400u, 0xA400u, 0u, 0x6602u, 0xFFFFFFFFu})
        EXPECT_EQ(CalgToAlgID(&calg), 0u) << std::hex << calg;
    // Every card code outside the table, 0x03 (SSF33) and 0xA3 included.
    for (unsigned c = 0; c < 256; ++c) {
        u8 code = static_cast<u8>(c);
        bool known = c == 0x00 || c == 0x02 || c == 0x05 || c == 0x06 || c == 0x11 || c == 0x12 || c == 0x21 ||
                     c == 0x22 || c == 0xA1 || c == 0xA2 || c == 0xA4;
        if (!known) {
            EXPECT_EQ(CardAlgToAlgID(&code), 0u) << std::hex << c;
        }
    }
    EXPECT_EQ(CalgToAlgID(nullptr), 0u);
    EXPECT_EQ(AlgIDToCalg(nullptr), 0u);
    EXPECT_EQ(AlgIDToCardAlg(nullptr), 0u);
    EXPECT_EQ(CardAlgToAlgID(nullptr), 0u);
}

}  // namespace
