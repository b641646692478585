// Token formatting: turns a token into an empty token of this system. It authenticates to
// the card with the installation's key, erases the file system, creates the master file
// with its key file and the master-file keys, the empty application list and the format
// information file, and writes the caller's format information. Applications are created
// later in the room that formatting measured.
//
// It works on the token through the device interface alone. It takes no lock of its own:
// its caller holds the library's API mutex, each command exchange takes the device's.
#pragma once

#include "common/base/TSResult.h"
#include "skf_formatinfo.h"

class IDevice;

// Files of the master file that formatting creates.
#define FORMAT_FID_MF 0x3F00u
#define FORMAT_FID_KEYFILE 0x0000u
#define FORMAT_FID_FORMATINFO 0x0001u
#define FORMAT_FID_APPINFO 0x000Au
#define FORMAT_KEYFILE_SIZE 0x300u
#define FORMAT_APPINFO_SIZE 0x300u

// Formats the token behind pDevice with the format information *pInfo (168 bytes).
//
// The record is checked before anything is sent: bytes 3 and 4 both 1, a label at 0x54 of
// no or more than 32 characters (counted within its field), a key length at 0x30 outside
// 1 to 32 or an application divisor of 0 at 0x94 give TSR_INVALID_PARAM; a failing key
// derivation gives its code. On success the u32 at 0x94 of *pInfo becomes the application
// size, room / divisor - 32, where the room is what the token reports once its files are
// made; a room of no more than 32 times the divisor is TSR_INVALID_PARAM.
//
// Refusals of the clearing authentication, the erases and the master-file creation are
// tolerated. Once the first erase has been sent, every exit drops the token's records from
// the session-key, format-information and device-information caches, keyed by the serial
// number the token reported before the label was set, or by szDeviceSerial (the serial
// the caller's device object holds; may be null) when the token did not report one.
//
// Returns 0, or the first failure of a step that is not tolerated (an internal code or
// CARD_SW of the status word).
TSRV FormatKey(IDevice* pDevice, FormatInfo* pInfo, const char* szDeviceSerial = nullptr);

// The record check of FormatKey alone: 0 or TSR_INVALID_PARAM.
TSRV CheckFormatInfo(const FormatInfo* pInfo);
