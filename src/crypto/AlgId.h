// Internal algorithm ids shared by every layer of the library.
#pragma once

#include <cstdint>

#include "common/base/BaseTypes.h"

// Block ciphers.
#define ALGID_DES 0x101u
#define ALGID_3DES_112 0x102u
#define ALGID_3DES 0x103u
#define ALGID_SM1 0x109u
#define ALGID_SM4 0x10Au
#define ALGID_SSF33 0x10Bu
#define ALGID_SYM_10C 0x10Cu  // token cipher accepted only by session-key import

// Asymmetric algorithms.
#define ALGID_RSA1024 0x201u
#define ALGID_RSA2048 0x202u
#define ALGID_SM2 0x203u

// Hashes.
#define ALGID_MD5 0x403u
#define ALGID_SSL3_SHAMD5 0x404u  // MD5 digest followed by the SHA-1 digest, 36 bytes
#define ALGID_SM3 0x405u
#define ALGID_SHA1 0x406u
#define ALGID_SHA256 0x407u
