// PKCS#11 types of the token object model, our own declarations with the standard's
// numbers: 32-bit CK_ULONG and one-byte packing on every target, as the maker's PKCS#11
// and CSP modules lay them out on Windows (a CK_ATTRIBUTE is 16 bytes on a 64-bit build).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/BaseTypes.h"

typedef u8 CK_BYTE;
typedef u8 CK_CHAR;
typedef u8 CK_UTF8CHAR;
typedef u8 CK_BBOOL;
// The width is fixed at 32 bits instead of following the platform's unsigned long, which is 64
// bits on many non-Windows targets. Every typedef built on it, and the layouts below, depend on
// this.
typedef u32 CK_ULONG;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_USER_TYPE;

#pragma pack(push, 1)
struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
};

// With one-byte packing on a 64-bit build, type is at offset 0, pValue at 4 and ulValueLen at 12,
// giving 16 bytes; natural alignment would give 24. The pointer can therefore sit at an address
// that is not a multiple of 8.
struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    void* pValue;
    CK_ULONG ulValueLen;
};

struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    void* pParameter;
    CK_ULONG ulParameterLen;
};

// Adds up to 160 bytes: 96 of text, eleven 4-byte numbers (44), two 2-byte versions (4) and 16 of
// time. The text fields are padded with blanks and have no terminator, so they must not be read as
// C strings.
struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    // CToken::GetTokenInfo stores the PIN tries left here, not an amount of memory.
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    CK_CHAR utcTime[16];
};

struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_STATE state;
    CK_FLAGS flags;
    // CToken::Logout compares this with SESSION_DEVICE_REMOVED to notice a token that has gone.
    CK_ULONG ulDeviceError;
};
#pragma pack(pop)

static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32 bits");
static_assert(sizeof(CK_ATTRIBUTE) == 8 + sizeof(void*), "CK_ATTRIBUTE is packed");
// The first condition lets 32-bit builds pass, where the packed size is 4 + 4 + 4 = 12.
static_assert(sizeof(void*) != 8 || sizeof(CK_ATTRIBUTE) == 16, "CK_ATTRIBUTE is 16 bytes");
static_assert(offsetof(CK_ATTRIBUTE, pValue) == 4 && offsetof(CK_ATTRIBUTE, ulValueLen) == 4 + sizeof(void*),
              "CK_ATTRIBUTE layout");
static_assert(sizeof(CK_MECHANISM) == sizeof(CK_ATTRIBUTE), "CK_MECHANISM is packed");
static_assert(sizeof(CK_TOKEN_INFO) == 160, "CK_TOKEN_INFO is 160 bytes");
static_assert(sizeof(CK_SESSION_INFO) == 16, "CK_SESSION_INFO is 16 bytes");

#define CK_TRUE 1
#define CK_FALSE 0
#define CK_INVALID_HANDLE 0u

// Return values.
#define CKR_OK 0x000u
// CToken methods declared as CK_RV also return TSR_ codes, so a result may lie outside this list.
#define CKR_HOST_MEMORY 0x002u
#define CKR_SLOT_ID_INVALID 0x003u
#define CKR_GENERAL_ERROR 0x005u
#define CKR_FUNCTION_FAILED 0x006u
#define CKR_ARGUMENTS_BAD 0x007u
#define CKR_ATTRIBUTE_READ_ONLY 0x010u
#define CKR_ATTRIBUTE_SENSITIVE 0x011u
#define CKR_ATTRIBUTE_TYPE_INVALID 0x012u
#define CKR_ATTRIBUTE_VALUE_INVALID 0x013u
#define CKR_DATA_INVALID 0x020u
#ifndef CKR_DATA_LEN_RANGE
// The guard keeps a definition made before this header was included, since a second one with
// different text would clash.
#define CKR_DATA_LEN_RANGE 0x00000021UL
#endif
#define CKR_DEVICE_ERROR 0x030u
#define CKR_DEVICE_MEMORY 0x031u
#define CKR_DEVICE_REMOVED 0x032u
#define CKR_FUNCTION_NOT_SUPPORTED 0x054u
#define CKR_KEY_HANDLE_INVALID 0x060u
#define CKR_KEY_SIZE_RANGE 0x062u
#define CKR_KEY_TYPE_INCONSISTENT 0x063u
#define CKR_MECHANISM_INVALID 0x070u
#define CKR_MECHANISM_PARAM_INVALID 0x071u
#define CKR_OBJECT_HANDLE_INVALID 0x082u
#define CKR_OPERATION_ACTIVE 0x090u
#define CKR_OPERATION_NOT_INITIALIZED 0x091u
#define CKR_PIN_INCORRECT 0x0A0u
#define CKR_PIN_INVALID 0x0A1u
#define CKR_PIN_LEN_RANGE 0x0A2u
#define CKR_PIN_EXPIRED 0x0A3u
#define CKR_PIN_LOCKED 0x0A4u
#define CKR_SESSION_CLOSED 0x0B0u
#define CKR_SESSION_COUNT 0x0B1u
#define CKR_SESSION_HANDLE_INVALID 0x0B3u
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0x0B4u
#define CKR_SESSION_READ_ONLY 0x0B5u
#define CKR_SESSION_EXISTS 0x0B6u
#define CKR_SESSION_READ_ONLY_EXISTS 0x0B7u
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0x0B8u
#define CKR_SIGNATURE_INVALID 0x0C0u
#define CKR_SIGNATURE_LEN_RANGE 0x0C1u
#define CKR_TEMPLATE_INCOMPLETE 0x0D0u
#define CKR_TEMPLATE_INCONSISTENT 0x0D1u
#define CKR_TOKEN_NOT_PRESENT 0x0E0u
#define CKR_TOKEN_NOT_RECOGNIZED 0x0E1u
#define CKR_TOKEN_WRITE_PROTECTED 0x0E2u
// Means the same user type is already logged in; CKR_USER_ANOTHER_ALREADY_LOGGED_IN means the
// other type is.
#define CKR_USER_ALREADY_LOGGED_IN 0x100u
#define CKR_USER_NOT_LOGGED_IN 0x101u
#define CKR_USER_PIN_NOT_INITIALIZED 0x102u
#define CKR_USER_TYPE_INVALID 0x103u
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x104u
#define CKR_USER_TOO_MANY_TYPES 0x105u
#define CKR_BUFFER_TOO_SMALL 0x150u
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x190u
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x191u

// Session flags, session states and user types.
#define CKF_RW_SESSION 0x00000002u
// CToken::OpenSession refuses a session that lacks this flag.
#define CKF_SERIAL_SESSION 0x00000004u
#define CKF_DONT_BLOCK 0x00000001u
// A state joins the session's kind with the login: a user login takes 0 to 1 and 2 to 3. The SO
// has a read-write state only, which is why a read-only session blocks an SO login.
#define CKS_RO_PUBLIC_SESSION 0u
#define CKS_RO_USER_FUNCTIONS 1u
#define CKS_RW_PUBLIC_SESSION 2u
#define CKS_RW_USER_FUNCTIONS 3u
#define CKS_RW_SO_FUNCTIONS 4u
#define CKU_SO 0u
#define CKU_USER 1u

// Token flags.
#define CKF_RNG 0x00000001u
// Token flags reuse the bit values of session flags: 0x2 is CKF_RW_SESSION in a session's flags
// but CKF_WRITE_PROTECTED in a token's, so the two sets must not be mixed.
#define CKF_WRITE_PROTECTED 0x00000002u
#define CKF_LOGIN_REQUIRED 0x00000004u
#define CKF_USER_PIN_INITIALIZED 0x00000008u
#define CKF_TOKEN_INITIALIZED 0x00000400u
#define CKF_USER_PIN_COUNT_LOW 0x00010000u
#define CKF_USER_PIN_FINAL_TRY 0x00020000u
#define CKF_USER_PIN_LOCKED 0x00040000u
#define CKF_SO_PIN_COUNT_LOW 0x00100000u
#define CKF_SO_PIN_FINAL_TRY 0x00200000u
#define CKF_SO_PIN_LOCKED 0x00400000u

// Attribute types the model names.
#define CKA_CLASS 0x0000u
#define CKA_TOKEN 0x0001u
#define CKA_PRIVATE 0x0002u
#define CKA_LABEL 0x0003u
#define CKA_APPLICATION 0x0010u
#define CKA_VALUE 0x0011u
#define CKA_OBJECT_ID 0x0012u
#define CKA_CERTIFICATE_TYPE 0x0080u
#define CKA_ISSUER 0x0081u
#define CKA_SERIAL_NUMBER 0x0082u
#define CKA_KEY_TYPE 0x0100u
#define CKA_SUBJECT 0x0101u
#define CKA_ID 0x0102u
#define CKA_MODULUS 0x0120u
#define CKA_MODULUS_BITS 0x0121u
#define CKA_PUBLIC_EXPONENT 0x0122u
#define CKA_VALUE_LEN 0x0161u
// Bit 0x40000000 marks attributes whose value is itself an array.
#define CKA_WRAP_TEMPLATE 0x40000211u
#define CKA_UNWRAP_TEMPLATE 0x40000212u
#define CKA_ALLOWED_MECHANISMS 0x40000600u
// Types from this value upwards are left to vendors by the standard; the two below use that range.
#define CKA_VENDOR_DEFINED 0x80000000u
#define CKA_VENDOR_OBJECT_FID 0x80000001u
#define CKA_VENDOR_CARD_ALG 0x80000002u
