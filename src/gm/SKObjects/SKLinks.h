// What the SKF object layer uses of the token layer's process-wide state: the caches of
// device information, session-key slots and format information, and the stamp of a
// token's record in the object-change table.
#pragma once

#include "common/base/BaseTypes.h"

class ICache;

// The process's cache of a kind (CACHE_KIND_DEV, CACHE_KIND_SESSIONKEY,
// CACHE_KIND_FORMATINFO), or null while it was not opened.
ICache* SKGetCache(u32 nKind);
// The same, opening the cache first when this process has none; null when that fails.
ICache* SKOpenCache(u32 nKind);

// Stamps the token's record of the object-change table with the current tick count,
// through the token manager.
void SKSetObjectChangeEvent(const char* szSerial);
