// The per-token certificate cache file and the removal of what it lists from the user's
// certificate store.
#pragma once

#include "common/base/TSResult.h"

// Removes every certificate listed in the token's cache file from the user's "MY" store and
// deletes the file. TSR_INVALID_PARAM for a null or empty serial.
TSRV ClearCertCache(const char* szSerial);
