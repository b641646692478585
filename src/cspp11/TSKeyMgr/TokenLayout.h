// The token's file layout: the file ids of the master file and of an application
// directory, the sizes the application files are created with, the key record that WRITE
// KEY installs, the container record and the framing of a certificate file. The device
// core, the SKF layer and the token object model all read the same files, so their layout
// is written down once, here, without any of the code that reads or writes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/TSResult.h"

// The master file and the files of an application directory.
constexpr u16 FID_MASTER_FILE = 0x3F00;
constexpr u16 FID_APP_BASE = 0x4F02;  // + i (i < 16): the application directories
constexpr u16 FID_KEYFILE = 0x0000;
constexpr u16 FID_CONFIGINFO = 0xEF01;
constexpr u16 FID_CONTAINERINFO = 0xEF02;
constexpr u16 FID_DATA_INFO = 0xEF60;
constexpr u16 CONFIGFILE = 0x5E00;
constexpr u16 FID_USERFILE_BASE = 0x5E01;  // + i (i < 16)
constexpr u16 FID_PUBKEY_EXCH = 0xEF21;    // + 2n for container n; signature key one above
constexpr u16 FID_PUBKEY_SIGN = 0xEF22;
constexpr u16 FID_PRIKEY_EXCH = 0xEF11;
constexpr u16 FID_PRIKEY_SIGN = 0xEF12;
constexpr u16 FID_CERT_EXCH = 0xEF31;
constexpr u16 FID_CERT_SIGN = 0xEF32;
constexpr u16 FID_ROOTCERT_BASE = 0xEF41;  // + n
constexpr u16 FID_DATAOBJ_BASE = 0xEF61;   // + k (k < 10)

constexpr u32 APP_MAX_CONTAINERS = 6;
constexpr u32 APP_KEYFILE_SIZE = 0x300;
constexpr u32 APP_DATA_INFO_SIZE = 32;
constexpr u32 APP_KEY_FILE_SIZE = 0x400;  // each public- and private-key file
// A retry count fills one nibble of a PIN record's retry byte.
constexpr u32 APP_MAX_PIN_RETRIES = 15;

// The key of a key record: a two-key triple-DES key.
constexpr u32 KEY_RECORD_KEY_LEN = 16;

#pragma pack(push, 1)

// One record of an application key file, as WRITE KEY installs it.
struct KeyLoadRecord {
    u8 ID;        // key id, P2 of WRITE KEY
    u8 byKeyLen;  // 16
    // The 21 data bytes of WRITE KEY.
    u8 KeyType;
    u8 byData2;
    u8 byData3;
    u8 byRetry;  // PINs: (n << 4) | n
    u8 byData5;
    u8 byKey[KEY_RECORD_KEY_LEN];
};

// The attributes of one key pair of a container, for the token object model.
struct ContainerKeyBlock {
    u8 bySubject[64];  // zero-padded
    u8 byId[24];
    u8 bDerive;  // each flag 0 or 1
    u8 bWrap;
    u8 bUnwrap;
    u8 bEncrypt;
    u8 bDecrypt;
    u8 bSign;
    u8 bVerify;
};

// One container record of FID_CONTAINERINFO; record i (i < APP_MAX_CONTAINERS) lies at
// offset i * sizeof(ContainerInfoRecord). An all-zero record is a free container.
struct ContainerInfoRecord {
    u8 byName[64];      // 8-bit characters, NUL-padded; 64 characters have no NUL
    u8 byStatus;        // CONTAINER_STATUS_*; any value but 0 is a container in use
    u8 bType;           // CONTAINER_TYPE_*
    u8 byExchAlg;       // CARD_ALG_* of the exchange key pair, 0 for none
    u8 bySignAlg;       // CARD_ALG_* of the signature key pair, 0 for none
    u8 byExchUsage;     // KEY_USAGE_*
    u8 bySignUsage;     // KEY_USAGE_*
    u8 byExchKeyFiles;  // KEY_FILE_* bits of the exchange key pair
    u8 bySignKeyFiles;  // KEY_FILE_* bits of the signature key pair
    u8 byExchCert;      // 1 when the exchange certificate file holds a certificate
    u8 bySignCert;      // 1 when the signature certificate file holds a certificate
    u8 byRootCert;      // 1 when the root-certificate file holds a certificate
    ContainerKeyBlock exchKey;
    ContainerKeyBlock signKey;
};

#pragma pack(pop)

static_assert(sizeof(KeyLoadRecord) == 23, "key record layout");
static_assert(sizeof(ContainerKeyBlock) == 95, "container key block layout");
static_assert(offsetof(ContainerKeyBlock, byId) == 64, "container key block layout");
static_assert(offsetof(ContainerKeyBlock, bDerive) == 88, "container key block layout");
static_assert(offsetof(ContainerKeyBlock, bVerify) == 94, "container key block layout");
static_assert(sizeof(ContainerInfoRecord) == 265, "container record layout");
static_assert(offsetof(ContainerInfoRecord, byStatus) == 64, "container record layout");
static_assert(offsetof(ContainerInfoRecord, bType) == 65, "container record layout");
static_assert(offsetof(ContainerInfoRecord, byExchAlg) == 66, "container record layout");
static_assert(offsetof(ContainerInfoRecord, bySignAlg) == 67, "container record layout");
static_assert(offsetof(ContainerInfoRecord, byExchUsage) == 68, "container record layout");
static_assert(offsetof(ContainerInfoRecord, bySignUsage) == 69, "container record layout");
static_assert(offsetof(ContainerInfoRecord, byExchKeyFiles) == 70, "container record layout");
static_assert(offsetof(ContainerInfoRecord, bySignKeyFiles) == 71, "container record layout");
static_assert(offsetof(ContainerInfoRecord, byExchCert) == 72, "container record layout");
static_assert(offsetof(ContainerInfoRecord, bySignCert) == 73, "container record layout");
static_assert(offsetof(ContainerInfoRecord, byRootCert) == 74, "container record layout");
static_assert(offsetof(ContainerInfoRecord, exchKey) == 75, "container record layout");
static_assert(offsetof(ContainerInfoRecord, signKey) == 170, "container record layout");

constexpr u32 CONTAINER_RECORD_LEN = sizeof(ContainerInfoRecord);
constexpr u32 CONTAINER_NAME_LEN = sizeof(ContainerInfoRecord::byName);
// The container file holds the records of all containers of an application.
constexpr u32 APP_CONTAINERINFO_SIZE = APP_MAX_CONTAINERS * CONTAINER_RECORD_LEN;
static_assert(APP_CONTAINERINFO_SIZE == 1590, "container file size");

// Record status.
constexpr u8 CONTAINER_STATUS_FREE = 0;
constexpr u8 CONTAINER_STATUS_IN_USE = 1;
constexpr u8 CONTAINER_STATUS_CERT_IMPORTED = 2;  // in use, a certificate came through the SKF layer
// Kind of the container's key pairs.
constexpr u8 CONTAINER_TYPE_NONE = 0;
constexpr u8 CONTAINER_TYPE_RSA = 1;
constexpr u8 CONTAINER_TYPE_ECC = 2;
// The card's algorithm codes of a key pair.
constexpr u8 CARD_ALG_RSA1024 = 0xA1;
constexpr u8 CARD_ALG_RSA2048 = 0xA2;
constexpr u8 CARD_ALG_SM2 = 0xA4;
// Key usage.
constexpr u8 KEY_USAGE_EXCHANGE = 1;
constexpr u8 KEY_USAGE_SIGNATURE = 2;
constexpr u8 KEY_USAGE_BOTH = 3;
// Key-file bits: the public- and the private-key file were written.
constexpr u8 KEY_FILE_PUBLIC = 0x01;
constexpr u8 KEY_FILE_PRIVATE = 0x10;
constexpr u8 KEY_FILE_PAIR = KEY_FILE_PUBLIC | KEY_FILE_PRIVATE;

// The offset of container record `index` in FID_CONTAINERINFO.
constexpr u32 ContainerRecordOffset(u32 index) { return index * CONTAINER_RECORD_LEN; }

// A certificate file: the certificate's length as 16 bits big-endian, the DER-encoded
// certificate, and 16 bytes that stay zero from the file's creation.
constexpr u32 CERT_FILE_HEADER_LEN = 2;
constexpr u32 CERT_FILE_SLACK_LEN = 16;
constexpr u32 CERT_MAX_LEN = 0xFFFF;

// The size a certificate file is created with for a certificate of certLen bytes.
constexpr u32 CertFileSize(u32 certLen) { return certLen + CERT_FILE_HEADER_LEN + CERT_FILE_SLACK_LEN; }

// The certificate's length from the first two bytes of its file.
constexpr u32 CertLengthFromHeader(const u8 header[CERT_FILE_HEADER_LEN])
{
    return static_cast<u32>(header[0]) << 8 | header[1];
}

// Writes the framed certificate (header and certificate, certLen + 2 bytes; the zero
// slack is not part of it) to out, whose room is *outLength; *outLength becomes the framed
// length. A null out asks for that length. A certificate longer than 16 bits can count:
// TSR_DATA_LEN_RANGE; a smaller room: TSR_BUFFER_TOO_SMALL with nothing written.
inline TSRV FrameCertificate(const u8* cert, u32 certLen, u8* out, u32* outLength)
{
    if (outLength == nullptr || (cert == nullptr && certLen != 0))
        return TSR_INVALID_PARAM;
    if (certLen > CERT_MAX_LEN)
        return TSR_DATA_LEN_RANGE;
    const u32 nFramed = certLen + CERT_FILE_HEADER_LEN;
    if (out == nullptr) {
        *outLength = nFramed;
        return TSR_OK;
    }
    if (*outLength < nFramed)
        return TSR_BUFFER_TOO_SMALL;
    out[0] = static_cast<u8>(certLen >> 8);
    out[1] = static_cast<u8>(certLen);
    for (u32 i = 0; i < certLen; ++i)
        out[CERT_FILE_HEADER_LEN + i] = cert[i];
    *outLength = nFramed;
    return TSR_OK;
}

// Finds the certificate in the fileLen bytes read from the start of a certificate file:
// *cert points into file, *certLen is the length its header gives. TSR_DATA_ERROR when
// the bytes are shorter than the header or than the certificate it announces.
inline TSRV UnframeCertificate(const u8* file, u32 fileLen, const u8** cert, u32* certLen)
{
    if (cert == nullptr || certLen == nullptr || (file == nullptr && fileLen != 0))
        return TSR_INVALID_PARAM;
    if (fileLen < CERT_FILE_HEADER_LEN)
        return TSR_DATA_ERROR;
    const u32 n = CertLengthFromHeader(file);
    if (n > fileLen - CERT_FILE_HEADER_LEN)
        return TSR_DATA_ERROR;
    *cert = file + CERT_FILE_HEADER_LEN;
    *certLen = n;
    return TSR_OK;
}
