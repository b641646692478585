// Named kernel objects that every process using the tokens can reach, including
// sandboxed (low-integrity) processes, and the integrity-label helpers for device paths.
#pragma once

#include <cstdint>

#include "platform/PlatTypes.h"

// Object type passed to SetKernelObjectLowIntegrity (the system's SE_KERNEL_OBJECT).
const uint32_t TS_KERNEL_OBJECT_TYPE = 6;

// Longest mutex name TSCreateMutexAdv accepts: "Global\" plus the name and its terminator
// must fit a 260-byte buffer.
const size_t TS_MAX_MUTEX_NAME_LEN = 252;

// Low mandatory-integrity RID (SECURITY_MANDATORY_LOW_RID).
const uint32_t TS_LOW_INTEGRITY_RID = 0x1000;

// True on NT 6.0 or later; asked once per process.
bool IsVistaOrLater();

// True only on Vista or later when the process token's integrity RID is exactly low.
bool IsLowIntegrityProcess();

// Gives a kernel object the permissive access list and, from Vista on, the low-integrity
// label. A failing step is logged with its system error code; false then.
bool SetKernelObjectLowIntegrity(plat::HANDLE_T hObject, uint32_t nObjectType);

// Creates or opens a named mutex: "Global\<name>" first, the bare name when the global
// namespace refuses access. Only a mutex this call created is labelled. Null when neither
// name can be created or opened, and for a null name or one longer than 252 characters.
// The security attributes are not used (every caller passes none).
plat::HANDLE_T TSCreateMutexAdv(void* pSecurityAttributes, bool bInitialOwner, const char* szName);

// Mandatory-label RID of a named file object; 0 when it has none, when it cannot be read,
// or before Vista.
uint32_t GetObjectIntegrityRID(const char* szPath);

// Applies the low-integrity label to a named file object (nothing before Vista).
bool SetLowIntegrityLabelOnName(const char* szPath);
