// The per-token certificate cache file: records of 2048 bytes, each the DER of a certificate
// registered for the token followed by zero bytes, at most 100 of them, in the file
// "TSRN7E3C86A3-<serial>.certc" of the certificate cache folder.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/base/TSResult.h"

#define CERT_CACHE_RECORD_LEN 2048u
#define CERT_CACHE_MAX_RECORDS 100u

// The cache file's path for a serial number (hexadecimal text only); TSR_INVALID_PARAM for
// another name, TSR_FAIL without a usable folder.
TSRV GetCertCacheFileName(std::string* pOut, const char* szSerial);
// Appends the DER as a record unless the file already holds it: TSR_FILE_FULL when the file
// has 100 records; a file of a size that is not whole records, or above 100 of them, is
// deleted with TSR_FAIL. The size check and the append are one step under the file's lock.
TSRV AppendCertCacheRecord(const char* szSerial, const u8* pbDer, u32 nLen);
// Removes every certificate of the file from the user's "MY" store and deletes the file.
TSRV UnRegisterAndClearCertCacheByFileName(const std::string& strPath);
TSRV ClearCertCache(const char* szSerial);
// Calls fn with the DER of each record that holds a certificate (a DER SEQUENCE with a one-
// or two-byte length that fits the record); others are passed over. The number of calls.
u32 WalkCertCacheRecords(const u8* pbData, size_t nLen, const std::function<void(const u8*, u32, u32)>& fn);
