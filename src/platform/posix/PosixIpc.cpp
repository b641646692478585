#include "platform/posix/PosixIpc.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/PlatNames.h"

namespace plat {
namespace ipc {

namespace {

// Longest own name kept as it is; /dev/shm allows 255 bytes per name.
const size_t kMaxShmName = 240;

uint64_t Fnv1a64(const std::string& s)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

bool LockByte(int fd, short type, off_t byte, bool wait)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    fl.l_pid = 0;  // required for OFD locks
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

}  // namespace

Err ErrFromErrno(int e)
{
    switch (e) {
    case 0: return Err::Ok;
    case ENOENT:
    case ENOTDIR: return Err::NotFound;
    case EACCES:
    case EPERM: return Err::AccessDenied;
    case EEXIST: return Err::Exists;
    case ENOSPC:
    case ENOMEM:
    case EFBIG: return Err::NoSpace;
    default: return Err::Other;
    }
}

std::string ShmName(const std::string& name, ObjectClass cls)
{
    std::string own = names::IpcPrefix() + name.substr(names::NamespaceLength(name));
    for (char& c : own) {
        if (c == '\\' || c == '/')
            c = '_';
    }
    if (own.size() > kMaxShmName) {
        char hash[24];
        std::snprintf(hash, sizeof(hash), "~%016llx", static_cast<unsigned long long>(Fnv1a64(own)));
        own = own.substr(0, kMaxShmName - 32) + hash;
    }
    // Mutexes and mappings of one name are different objects.
    return "/" + own + (cls == ObjectClass::Mutex ? ".mtx" : "");
}

Err BeginOpen(const std::string& shmName, bool create, int* fd, bool* alone, unsigned mode)
{
    *fd = -1;
    *alone = false;
    int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    int f = shm_open(shmName.c_str(), flags, static_cast<mode_t>(mode));
    if (f < 0)
        return ErrFromErrno(errno);
    // Serialise with every other open of this name.
    if (!LockByte(f, F_WRLCK, 0, true)) {
        close(f);
        return Err::Other;
    }
    if (LockByte(f, F_WRLCK, 1, false)) {
        *alone = true;
    } else if (errno == EAGAIN || errno == EACCES) {
        // Others hold it. Nobody can hold it exclusively now (that needs the open lock).
        if (!LockByte(f, F_RDLCK, 1, true)) {
            close(f);
            return Err::Other;
        }
    } else {
        close(f);
        return Err::Other;
    }
    *fd = f;
    return Err::Ok;
}

void FinishOpen(int fd)
{
    LockByte(fd, F_RDLCK, 1, false);  // downgrade, atomic for the same description
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &fl);
}

Err Reinitialise(int fd, size_t size, unsigned mode)
{
    if (ftruncate(fd, 0) != 0)
        return ErrFromErrno(errno);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        return ErrFromErrno(errno);
    // New objects get their mode whatever the umask; an object of another owner keeps
    // its mode (fchmod is refused then, which is harmless).
    (void)fchmod(fd, static_cast<mode_t>(mode));
    return Err::Ok;
}

}  // namespace ipc
}  // namespace plat
