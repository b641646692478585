// Attach and detach of the shared token layer, and its process-wide cache objects.
#pragma once

#include <cstdint>

#include "platform/PlatTypes.h"

class ICache;

#define SAFEHELPER_PROCESS_DETACH 0u
#define SAFEHELPER_PROCESS_ATTACH 1u

// Reason 1 (attach): opens the token slot table and the object-change table (failures are
// not fatal: the tables then answer "not found") and keeps the module handle. Reason 0
// (detach): releases the token layer's cache objects. Other reasons do nothing. Returns 1.
uint32_t SafeHelperDllMain(void* hModule, uint32_t nReason, void* pReserved);

// The module handle given at attach (null before).
extern void* g_hSafeHelperModule;

// The token layer's process-wide cache objects: null until first opened (or when they could
// not be opened), released at detach.
extern ICache* g_pDevInfoCache;          // device information (kind 1)
extern ICache* g_pTokenSessionKeyCache;  // owners of the tokens' session-key slots (kind 3)
extern ICache* g_pFormatInfoCache;       // format information (kind 4)

// Each opens its cache once, lazily, under the device layer's lock; a failure leaves the
// pointer null and the next call tries again.
ICache* OpenDevInfoCache();
ICache* OpenTokenSessionKeyCache();
ICache* OpenFormatInfoCache();
