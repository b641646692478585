// Lifetime of named shared-memory objects (mutexes and mappings) on POSIX.
//
// Each object is a shm file with two OFD lock bytes:
//  - byte 0, the open lock: taken exclusively for the short time of an open, so that
//    opens and initialisations of one name are serialised across processes;
//  - byte 1, the holder lock: held shared by every open handle (and view). An opener
//    that can take it exclusively is alone: the object is stale or new, and the opener
//    (re)initialises it before it downgrades to shared and lets others in.
// The kernel drops both locks when the last descriptor of a holder goes away, also when
// the process is killed, which gives the Windows lifetime (an object lives while some
// process holds it).
#pragma once

#include <string>

#include "platform/PlatTypes.h"

namespace plat {
namespace ipc {

enum class ObjectClass { Mapping, Mutex };

// The shm name ("/...") of a named object: namespace removed, isolation prefix in front,
// '\\' and '/' mapped to '_', over-long names shortened with a hash of the whole.
std::string ShmName(const std::string& name, ObjectClass cls);

// Opens (create: creates when absent, with the mode less the umask) the shm object and
// takes the open lock. On success *alone tells whether the holder lock is held exclusively
// (the caller must initialise), otherwise it is held shared. Call FinishOpen afterwards,
// or close fd.
Err BeginOpen(const std::string& shmName, bool create, int* fd, bool* alone, unsigned mode = 0666);
// Downgrades the holder lock to shared and releases the open lock.
void FinishOpen(int fd);

// Truncates the object to zero and back to size (zero-filled pages) and gives it the mode
// whatever the umask. For a caller that is alone.
Err Reinitialise(int fd, size_t size, unsigned mode = 0666);

Err ErrFromErrno(int e);

}  // namespace ipc
}  // namespace plat
