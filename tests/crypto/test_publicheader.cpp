// Layout of the public header's types and structures, and of the format information.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "skf.h"
#include "skf_formatinfo.h"

namespace {

// Pins the widths, offsets and constant values of the public interface to literal numbers, without
// calling into the library. The numbers are a binary contract: a program built against the header
// keeps its old layout, so a changed field would be read from the wrong place without a compile
// error. The first test fixes the basic types, the next two fix the structures built from them,
// and the last fixes the identifiers and result codes.
TEST(PublicHeader, TypeWidths)
{
    // The width has to be four bytes on 64-bit Linux too, where a plain unsigned long has eight
    // and would shift the fields behind it.
    EXPECT_EQ(4u, sizeof(ULONG));
    EXPECT_EQ(4u, sizeof(DWORD));
    EXPECT_EQ(4u, sizeof(BOOL));
    EXPECT_EQ(4u, sizeof(UINT32));
    EXPECT_EQ(2u, sizeof(USHORT));
    EXPECT_EQ(2u, sizeof(WORD));
    EXPECT_EQ(1u, sizeof(BYTE));
    // Handles follow the pointer size, so unlike the integer types they differ between 32-bit and
    // 64-bit builds.
    EXPECT_EQ(sizeof(void*), sizeof(HANDLE));
    EXPECT_EQ(sizeof(void*), sizeof(DEVHANDLE));
    // Both handles are the same type, so the compiler does not notice when a caller swaps them.
    EXPECT_TRUE((std::is_same<HANDLE, HAPPLICATION>::value));
    EXPECT_TRUE((std::is_same<HANDLE, HCONTAINER>::value));
    EXPECT_TRUE(std::is_unsigned<ULONG>::value);
    EXPECT_TRUE(std::is_signed<BOOL>::value);
}

TEST(PublicHeader, BlobLayouts)
{
    EXPECT_EQ(294u, sizeof(DEVINFO));
    EXPECT_EQ(2u, offsetof(DEVINFO, Manufacturer));
    EXPECT_EQ(130u, offsetof(DEVINFO, Label));
    EXPECT_EQ(162u, offsetof(DEVINFO, SerialNumber));
    EXPECT_EQ(194u, offsetof(DEVINFO, HWVersion));
    EXPECT_EQ(198u, offsetof(DEVINFO, AlgSymCap));
    // 226 is not a multiple of four, so the four bytes up to Reserved sit unaligned and the
    // structure depends on having no padding.
    EXPECT_EQ(226u, offsetof(DEVINFO, MaxBufferSize));
    EXPECT_EQ(230u, offsetof(DEVINFO, Reserved));

    EXPECT_EQ(268u, sizeof(RSAPUBLICKEYBLOB));
    EXPECT_EQ(8u, offsetof(RSAPUBLICKEYBLOB, Modulus));
    EXPECT_EQ(264u, offsetof(RSAPUBLICKEYBLOB, PublicExponent));

    // The offsets add up without gaps: 268 + 256 = 524, then five fields of 128 bytes end at 524 +
    // 640 = 1164.
    EXPECT_EQ(1164u, sizeof(RSAPRIVATEKEYBLOB));
    EXPECT_EQ(268u, offsetof(RSAPRIVATEKEYBLOB, PrivateExponent));
    EXPECT_EQ(524u, offsetof(RSAPRIVATEKEYBLOB, Prime1));
    EXPECT_EQ(652u, offsetof(RSAPRIVATEKEYBLOB, Prime2));
    EXPECT_EQ(780u, offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent));
    EXPECT_EQ(908u, offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent));
    EXPECT_EQ(1036u, offsetof(RSAPRIVATEKEYBLOB, Coefficient));

    EXPECT_EQ(132u, sizeof(ECCPUBLICKEYBLOB));
    EXPECT_EQ(68u, offsetof(ECCPUBLICKEYBLOB, YCoordinate));
    EXPECT_EQ(68u, sizeof(ECCPRIVATEKEYBLOB));
    // There is no tail padding: Cipher starts at 164 and adds one byte, so a longer ciphertext
    // simply runs on from there.
    EXPECT_EQ(165u, sizeof(ECCCIPHERBLOB));
    EXPECT_EQ(128u, offsetof(ECCCIPHERBLOB, HASH));
    EXPECT_EQ(160u, offsetof(ECCCIPHERBLOB, CipherLen));
    EXPECT_EQ(164u, offsetof(ECCCIPHERBLOB, Cipher));
    EXPECT_EQ(128u, sizeof(ECCSIGNATUREBLOB));
    EXPECT_EQ(64u, offsetof(ECCSIGNATUREBLOB, s));

    // The cipher blob comes last, 208 + 165 = 373, which leaves its open end at the end of the
    // whole structure.
    EXPECT_EQ(373u, sizeof(ENVELOPEDKEYBLOB));
    EXPECT_EQ(12u, offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey));
    EXPECT_EQ(76u, offsetof(ENVELOPEDKEYBLOB, PubKey));
    EXPECT_EQ(208u, offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));

    EXPECT_EQ(44u, sizeof(BLOCKCIPHERPARAM));
    EXPECT_EQ(32u, offsetof(BLOCKCIPHERPARAM, IVLen));
    EXPECT_EQ(40u, offsetof(BLOCKCIPHERPARAM, FeedBitLen));

    EXPECT_EQ(44u, sizeof(FILEATTRIBUTE));
    EXPECT_EQ(32u, offsetof(FILEATTRIBUTE, FileSize));
    EXPECT_EQ(40u, offsetof(FILEATTRIBUTE, WriteRights));
}

TEST(PublicHeader, FormatInfoLayout)
{
    EXPECT_EQ(168u, sizeof(FormatInfo));
    EXPECT_EQ(2u, offsetof(FormatInfo, byInterfaceMask));
    EXPECT_EQ(3u, offsetof(FormatInfo, byCommonAppModel));
    EXPECT_EQ(4u, offsetof(FormatInfo, bySafeApp));
    EXPECT_EQ(0x2Cu, offsetof(FormatInfo, ulMFKeyRetry));
    EXPECT_EQ(0x54u, offsetof(FormatInfo, szLabel));
    EXPECT_EQ(0x94u, offsetof(FormatInfo, ulAppSize));
    // Numbers are little-endian in the record.
    FormatInfo fi = {};
    // Four different bytes show the order: the low byte 0x04 must be at 0x94 and the high byte
    // 0x01 at 0x97.
    fi.ulAppSize = 0x01020304;
    const BYTE* raw = reinterpret_cast<const BYTE*>(&fi);
    EXPECT_EQ(0x04, raw[0x94]);
    EXPECT_EQ(0x01, raw[0x97]);
}

TEST(PublicHeader, IdentifiersAndCodes)
{
    EXPECT_EQ(0x00010000, SGD_RSA);
    EXPECT_EQ(0x00020100, SGD_SM2_1);
    // In the block cipher identifiers the low byte tells the mode (1 ECB, 2 CBC, 8 OFB) and the
    // byte above it the cipher, here 4.
    EXPECT_EQ(0x00000401, SGD_SMS4_ECB);
    EXPECT_EQ(0x00000408, SGD_SMS4_OFB);
    EXPECT_EQ(0x00000101, SGD_SM1_ECB);
    EXPECT_EQ(0x00000202, SGD_SSF33_CBC);
    EXPECT_EQ(1, SGD_SM3);
    EXPECT_EQ(2, SGD_SHA1);
    EXPECT_EQ(4, SGD_SHA256);
    EXPECT_EQ(0, SAR_OK);
    EXPECT_EQ(0x0A000011, SAR_INDATAERR);
    EXPECT_EQ(0x0A00001B, SAR_KEYNOTFOUNTERR);
    EXPECT_EQ(0x0A000023, SAR_DEVICE_REMOVED);
    EXPECT_EQ(0x0A00002E, SAR_APPLICATION_NOT_EXISTS);
    EXPECT_EQ(0x0A000032, SAR_REACH_MAX_CONTAINER_COUNT);
}

}  // namespace
