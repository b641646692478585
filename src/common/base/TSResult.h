// Internal result codes: 0 success, 0xE2000xxx the library's own failures, 0xC000xxxx a
// status word with which the token refused a command, plus the few standard SAR codes
// that the lower layers return themselves. No operation below the exported functions
// throws; every one reports one of these.
#pragma once

#include <cstdint>

#include "common/base/BaseTypes.h"

typedef uint32_t TSRV;

#define TSR_OK 0x00000000u

// General.
#define TSR_FAIL 0xE2000002u
#define TSR_INVALID_HANDLE 0xE2000004u
#define TSR_INVALID_PARAM 0xE2000005u
#define TSR_NO_MEMORY 0xE2000006u
#define TSR_BUFFER_TOO_SMALL 0xE2000007u
#define TSR_NOT_SUPPORTED 0xE2000008u
#define TSR_NOT_IMPLEMENTED 0xE2000009u
#define TSR_DATA_ERROR 0xE200000Au
#define TSR_DATA_LEN 0xE200000Bu
#define TSR_ALREADY_INITIALIZED 0xE2000010u
#define TSR_SD_NOT_READY 0xE2000012u
#define TSR_SD_NO_MEMORY 0xE2000013u
#define TSR_SEND_FAILED 0xE2000014u
#define TSR_RECV_FAILED 0xE2000015u
#define TSR_SD_BAD_PLACEHOLDER 0xE2000016u
#define TSR_SD_DRIVE_LIST 0xE2000017u
#define TSR_SD_OPEN_FAILED 0xE2000018u
#define TSR_MUTEX_FAILED 0xE2000019u
#define TSR_WAIT_CANCELLED 0xE2000020u
#define TSR_OPERATION_ACTIVE 0xE2000021u  // an operation is already running
#define TSR_DIGEST_MECHANISM 0xE2000022u  // digest mechanism not offered
#define TSR_PIN_INCORRECT 0xE2000030u
#define TSR_PIN_LOCKED 0xE2000031u
#define TSR_PIN_LEN_RANGE 0xE2000032u
#define TSR_PIN_TYPE_INVALID 0xE2000033u

// Device and transport.
#define TSR_DEVICE_ERROR 0xE2000100u
#define TSR_DEVICE_REMOVED 0xE2000101u
#define TSR_SD_BUFFER 0xE2000102u
#define TSR_DEVICE_TIMEOUT 0xE2000103u  // the device did not answer in time
#define TSR_DEVICE_BUSY 0xE2000104u     // the device is held by another user
#define TSR_DEVICE_IO 0xE2000105u       // an exchange with the device broke off
#define TSR_DEVICE_STATE 0xE2000106u    // the device is in an unexpected state
#define TSR_DEVICE_TYPE 0xE2000107u
#define TSR_NOT_FORMATTED 0xE2000108u
#define TSR_SCSI_SEND_SENSE 0xE2000109u
#define TSR_SCSI_RECV_SENSE 0xE200010Au

// Files.
#define TSR_FILE_EXISTS 0xE2000200u
#define TSR_FILE_NOT_FOUND 0xE2000201u
#define TSR_FILE_RIGHTS 0xE2000202u
#define TSR_FILE_ACCESS 0xE2000203u  // the file cannot be read or written
#define TSR_FILE_FULL 0xE2000204u

// Keys and cryptography.
#define TSR_ALG_NOT_SUPPORTED 0xE2000300u
#define TSR_KEY_NOT_EXPORTABLE 0xE2000301u
#define TSR_KEY_UNUSABLE 0xE2000302u
#define TSR_KEY_IMPORT 0xE2000303u  // a key import was refused
#define TSR_NO_KEYPAIR 0xE2000304u
#define TSR_CACHE_RECORD 0xE2000305u
#define TSR_CONTAINER_TYPE 0xE2000306u
#define TSR_KEY_OPERATION_NOT_INITIALIZED 0xE2000307u
#define TSR_KEY_BLOB 0xE2000308u
#define TSR_KEY_LEN 0xE2000309u
#define TSR_VERIFY_FAILED 0xE200030Au
#define TSR_DATA_LEN_RANGE 0xE200030Bu  // input data length out of range
#define TSR_SIGNATURE_MISMATCH 0xE200030Cu
#define TSR_KEY_NOT_FOUND 0xE200030Du  // no key of that handle or id
#define TSR_KEY_TYPE 0xE200030Eu       // the key is of another kind
#define TSR_HASH_STATE 0xE200030Fu     // the hash is in the wrong state
#define TSR_HASH_NOT_INIT 0xE2000310u
#define TSR_AUTH_LOCKED 0xE2000311u  // authentication blocked
#define TSR_NO_SESSION_KEY_SLOT 0xE2000312u
#define TSR_KEY_TAG 0xE2000313u
#define TSR_MODULUS_LEN 0xE2000314u

// Containers.
#define TSR_CONTAINER_FULL 0xE2000400u
#define TSR_CONTAINER_EXISTS 0xE2000401u
#define TSR_CONTAINER_NOT_FOUND 0xE2000402u
#define TSR_CONTAINER_INDEX 0xE2000403u

// Certificates.
#define TSR_CERT_EXISTS 0xE2000500u  // a certificate of that kind exists
#define TSR_CERT_NOT_FOUND 0xE2000501u
#define TSR_CERT_DATA 0xE2000502u

// The key derivation's only failure.
#define TSR_KDF_INVALID_PARAM 0xE0320002u

// Standard SAR codes that the lower layers return themselves.
#define TSR_SAR_FAIL 0x0A000001u
#define TSR_SAR_UNKNOWNERR 0x0A000002u
#define TSR_SAR_FILEERR 0x0A000004u
#define TSR_SAR_INVALIDHANDLEERR 0x0A000005u
#define TSR_SAR_NOTINITIALIZEERR 0x0A00000Cu
#define TSR_SAR_INDATAERR 0x0A000011u
#define TSR_SAR_DEVICE_REMOVED 0x0A000023u
#define TSR_SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define TSR_SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu

// A status word other than 9000 from the token; 9000 is success.
#define CARD_SW_BASE 0xC0000000u
inline constexpr TSRV CARD_SW(uint16_t sw) { return sw == 0x9000 ? TSR_OK : (CARD_SW_BASE | sw); }
inline constexpr bool IS_CARD_SW(TSRV rv) { return (rv & 0xFFFF0000u) == CARD_SW_BASE; }
inline constexpr uint16_t CARD_SW_VALUE(TSRV rv) { return static_cast<uint16_t>(rv & 0xFFFFu); }
