// Named shared memory with the Windows lifetime: a mapping lives while some process
// holds it, and the next creator after the last holder starts from zeroes.
#pragma once

#include "platform/PlatTypes.h"

namespace plat {

// Opens an existing mapping under its bare name ($ZMT300_IPC_PREFIX in front).
// Err::NotFound when no process holds one.
Err OpenMapping(const std::string& name, size_t size, HANDLE_T* out);
// Creates the mapping, or opens it when another process made it meanwhile (*created false).
// A new mapping is zero-filled before any other process can see it; POSIX mode 0666.
Err CreateMapping(const std::string& name, size_t size, HANDLE_T* out, bool* created);
// Maps the whole mapping read-write; null on failure.
void* MapView(HANDLE_T mapping, size_t size);
void UnmapView(void* view, size_t size);

}  // namespace plat
