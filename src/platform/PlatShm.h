// Named shared memory with the Windows lifetime: a mapping lives while some process
// holds it, and the next creator after the last holder starts from zeroes.
#pragma once

#include "platform/PlatTypes.h"

namespace plat {

// Who may open a mapping.
//  - Everyone: every user's processes (POSIX mode 0666 whatever the umask).
//  - User: on POSIX only the effective user's processes. The object lives under
//    UserMappingName(name), a new one gets mode 0600 whatever the umask, and an existing
//    one that another user owns or that has group or other bits is refused with
//    Err::AccessDenied (checked on the open descriptor). Win32 ignores it: the object is
//    made as for Everyone.
enum class MapScope { Everyone, User };

// Opens an existing mapping under its bare name ($ZMT300_IPC_PREFIX in front).
// Err::NotFound when no process holds one.
Err OpenMapping(const std::string& name, size_t size, HANDLE_T* out, MapScope scope = MapScope::Everyone);
// Creates the mapping, or opens it when another process made it meanwhile (*created false).
// A new mapping is zero-filled before any other process can see it.
Err CreateMapping(const std::string& name, size_t size, HANDLE_T* out, bool* created,
                  MapScope scope = MapScope::Everyone);
// The name a MapScope::User mapping of this name lives under: on POSIX the name followed
// by ".uid" and the effective user id in decimal; on Win32 the name itself.
std::string UserMappingName(const std::string& name);
// Maps the whole mapping read-write; null on failure.
void* MapView(HANDLE_T mapping, size_t size);
void UnmapView(void* view, size_t size);

}  // namespace plat
