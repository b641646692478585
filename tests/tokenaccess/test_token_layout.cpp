// The token's file layout: the container record's places and the certificate framing that
// the SKF layer and the token object model share.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cspp11/TSKeyMgr/TokenLayout.h"

namespace {

typedef std::vector<u8> Bytes;

TEST(TokenLayout, ContainerRecordsFillTheContainerFile)
{
    EXPECT_EQ(ContainerRecordOffset(0), 0u);
    EXPECT_EQ(ContainerRecordOffset(APP_MAX_CONTAINERS - 1) + CONTAINER_RECORD_LEN, APP_CONTAINERINFO_SIZE);
    // A record read from the file as bytes: the fields land where the record's table has them.
    Bytes raw(CONTAINER_RECORD_LEN, 0);
    raw[0] = 'c';
    raw[64] = CONTAINER_STATUS_IN_USE;
    raw[65] = CONTAINER_TYPE_ECC;
    raw[67] = CARD_ALG_SM2;
    raw[71] = KEY_FILE_PAIR;
    raw[73] = 1;
    raw[75 + 93] = 1;   // the exchange key's CKA_SIGN
    raw[170 + 94] = 1;  // the signature key's CKA_VERIFY
    ContainerInfoRecord rec;
    std::memcpy(&rec, raw.data(), sizeof(rec));
    EXPECT_EQ(rec.byName[0], 'c');
    EXPECT_EQ(rec.byStatus, CONTAINER_STATUS_IN_USE);
    EXPECT_EQ(rec.bType, CONTAINER_TYPE_ECC);
    EXPECT_EQ(rec.bySignAlg, CARD_ALG_SM2);
    EXPECT_EQ(rec.bySignKeyFiles, 0x11);
    EXPECT_EQ(rec.bySignCert, 1);
    EXPECT_EQ(rec.exchKey.bSign, 1);
    EXPECT_EQ(rec.signKey.bVerify, 1);
    EXPECT_EQ(rec.signKey.bSign, 0);
}

TEST(TokenLayout, CertificateFraming)
{
    Bytes cert(1000);
    for (size_t i = 0; i < cert.size(); ++i)
        cert[i] = static_cast<u8>(i * 7);
    EXPECT_EQ(CertFileSize(1000), 1018u);

    u32 nLen = 0;
    ASSERT_EQ(FrameCertificate(cert.data(), 1000, nullptr, &nLen), TSR_OK);
    EXPECT_EQ(nLen, 1002u);
    Bytes file(CertFileSize(1000), 0);
    nLen = 1001;
    EXPECT_EQ(FrameCertificate(cert.data(), 1000, file.data(), &nLen), TSR_BUFFER_TOO_SMALL);
    EXPECT_EQ(file, Bytes(1018, 0)) << "nothing written to a short room";
    nLen = static_cast<u32>(file.size());
    ASSERT_EQ(FrameCertificate(cert.data(), 1000, file.data(), &nLen), TSR_OK);
    EXPECT_EQ(nLen, 1002u);
    EXPECT_EQ(file[0], 0x03);
    EXPECT_EQ(file[1], 0xE8);
    EXPECT_EQ(Bytes(file.begin() + 2, file.begin() + 1002), cert);
    EXPECT_EQ(Bytes(file.begin() + 1002, file.end()), Bytes(16, 0));

    const u8* pCert = nullptr;
    u32 nCert = 0;
    ASSERT_EQ(UnframeCertificate(file.data(), static_cast<u32>(file.size()), &pCert, &nCert), TSR_OK);
    EXPECT_EQ(nCert, 1000u);
    EXPECT_EQ(Bytes(pCert, pCert + nCert), cert);
    // Exactly the framed bytes are enough; one byte fewer is a truncated certificate.
    EXPECT_EQ(UnframeCertificate(file.data(), 1002, &pCert, &nCert), TSR_OK);
    EXPECT_EQ(UnframeCertificate(file.data(), 1001, &pCert, &nCert), TSR_DATA_ERROR);
    EXPECT_EQ(UnframeCertificate(file.data(), 1, &pCert, &nCert), TSR_DATA_ERROR);
    const u8 kMax[2] = {0xFF, 0xFF};
    EXPECT_EQ(UnframeCertificate(kMax, 2, &pCert, &nCert), TSR_DATA_ERROR);
    const u8 kEmpty[2] = {0x00, 0x00};
    EXPECT_EQ(UnframeCertificate(kEmpty, 2, &pCert, &nCert), TSR_OK);
    EXPECT_EQ(nCert, 0u);

    // A length that 16 bits cannot carry is refused, not cut to its low bits.
    Bytes big(0x10000, 0x42);
    nLen = 0x20000;
    Bytes out(0x20000);
    EXPECT_EQ(FrameCertificate(big.data(), 0x10000, out.data(), &nLen), TSR_DATA_LEN_RANGE);
    nLen = 0x20000;
    EXPECT_EQ(FrameCertificate(big.data(), 0xFFFF, out.data(), &nLen), TSR_OK);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(FrameCertificate(nullptr, 1, out.data(), &nLen), TSR_INVALID_PARAM);
    EXPECT_EQ(UnframeCertificate(file.data(), 1002, nullptr, &nCert), TSR_INVALID_PARAM);
}

}  // namespace
