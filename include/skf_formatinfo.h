/*
 * The token's format information record: written by formatting to the master file's
 * elementary file 0x0001 (then 88 zero bytes fill the 256-byte file), passed by the
 * caller of the maker's format function, and held whole by the format-information
 * cache. Numbers are little-endian.
 */
#ifndef SKF_FORMATINFO_H
#define SKF_FORMATINFO_H

#include "skf.h"

#ifdef __cplusplus
#include <cstddef>
#else
#include <stddef.h>
#endif

/* Interface mask (byte 2). */
#define FORMATINFO_IF_PKCS11 0x01
#define FORMATINFO_IF_CSP 0x02
#define FORMATINFO_IF_SKF 0x04

/* Application model (byte 3). */
#define COMMON_MODEL_SAFEAPP 1  /* the application directory FID_SAFEAPP (0xDF01) */
#define COMMON_MODEL_FIRSTAPP 2 /* the first application */
#define COMMON_MODEL_CONFIG 3   /* the application named in szAppName */
#define COMMON_MODEL_ALLAPP 4   /* every application */

#define FORMATINFO_LEN 168
#define FORMATINFO_FILE_LEN 256

#pragma pack(push, 1)

typedef struct Struct_FormatInfo {
    /* The token counts as formatted when byFormatted is 1 or byFormatted2 is 0. */
    BYTE byFormatted;      /* 0x00 */
    BYTE byFormatted2;     /* 0x01 */
    BYTE byInterfaceMask;  /* 0x02: FORMATINFO_IF_* */
    BYTE byCommonAppModel; /* 0x03: COMMON_MODEL_* */
    BYTE bySafeApp;        /* 0x04: 1 asks for the application directory FID_SAFEAPP */
    BYTE byReserved05[2];  /* 0x05: not read */
    BYTE byValidated;      /* 0x07: set in the cache's copy once read from the token */
    CHAR szAppName[36];    /* 0x08: application of COMMON_MODEL_CONFIG, NUL-terminated */
    ULONG ulMFKeyRetry;    /* 0x2C: retry value of master-file key record 3F (low byte) */
    ULONG ulMFKeyLen;      /* 0x30: length of byMFKey */
    BYTE byMFKey[32];      /* 0x34: key material of master-file key record 3F */
    CHAR szLabel[32];      /* 0x54: token label, NUL-terminated when shorter */
    BYTE byReserved74[32]; /* 0x74: not read */
    ULONG ulAppSize;       /* 0x94: divisor on input; size of every application after */
    BYTE byReserved98[16]; /* 0x98: cleared before writing */
} FormatInfo;

#pragma pack(pop)

SKF_STATIC_ASSERT(sizeof(FormatInfo) == FORMATINFO_LEN, "FormatInfo layout");
SKF_STATIC_ASSERT(offsetof(FormatInfo, byValidated) == 0x07, "FormatInfo layout");
SKF_STATIC_ASSERT(offsetof(FormatInfo, szAppName) == 0x08, "FormatInfo layout");
SKF_STATIC_ASSERT(offsetof(FormatInfo, ulMFKeyRetry) == 0x2C, "FormatInfo layout");
SKF_STATIC_ASSERT(offsetof(FormatInfo, ulMFKeyLen) == 0x30, "FormatInfo layout");
SKF_STATIC_ASSERT(offsetof(FormatInfo, byMFKey) == 0x34, "FormatInfo layout");
SKF_STATIC_ASSERT(offsetof(FormatInfo, szLabel) == 0x54, "FormatInfo layout");
SKF_STATIC_ASSERT(offsetof(FormatInfo, byReserved74) == 0x74, "FormatInfo layout");
SKF_STATIC_ASSERT(offsetof(FormatInfo, ulAppSize) == 0x94, "FormatInfo layout");
SKF_STATIC_ASSERT(offsetof(FormatInfo, byReserved98) == 0x98, "FormatInfo layout");

#endif /* SKF_FORMATINFO_H */
