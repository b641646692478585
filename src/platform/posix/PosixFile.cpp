// Files and directories.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PlatFile.h"
#include "platform/posix/PosixIpc.h"

namespace plat {

namespace {
// Wraps POSIX file and directory calls and turns their errno into an Err through LastErr. LastErr
// must run before another call can change errno, so the failure paths fetch the error first and
// clean up afterwards. An errno that maps to Err::Ok becomes Err::Other, so a failed call is not
// reported as success. The functions share no state and take each path as given.
Err LastErr()
{
    Err e = ipc::ErrFromErrno(errno);
    return e == Err::Ok ? Err::Other : e;
}
}  // namespace

// Follows symbolic links. out may be null when just existence matters.
Err StatPath(const std::string& path, FileStat* out)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return LastErr();
    if (out != nullptr) {
        out->isDirectory = S_ISDIR(st.st_mode);
        out->size = static_cast<int64_t>(st.st_size);
    }
    return Err::Ok;
}

Err CreateDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) != 0)
        return LastErr();
    return Err::Ok;
}

Err DeleteFilePath(const std::string& path)
{
    if (unlink(path.c_str()) != 0)
        return LastErr();
    return Err::Ok;
}

// rmdir refuses a directory that still has entries.
Err RemoveDir(const std::string& path)
{
    if (rmdir(path.c_str()) != 0)
        return LastErr();
    return Err::Ok;
}

Err RenameNoReplace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return Err::Ok;
    // These three errors can mean that the flag is unsupported; others, such as EEXIST, are final.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return LastErr();
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
    if (link(from.c_str(), to.c_str()) != 0)
        return LastErr();
    // If the old name cannot be removed, the new one is taken back, so the file does not end up
    // under both. Directories cannot be hard-linked, so for them this fallback returns an error.
    if (unlink(from.c_str()) != 0) {
        Err e = LastErr();
        unlink(to.c_str());
        return e;
    }
    return Err::Ok;
}

// Mode "a" puts writes at the end of the file and "e" closes it on exec. The caller closes the
// stream.
Err OpenAppendText(const std::string& path, FILE** out)
{
    if (out == nullptr)
        return Err::Other;
    *out = fopen(path.c_str(), "ae");
    if (*out == nullptr)
        return LastErr();
    return Err::Ok;
}

// EACCES and EPERM do not pass by themselves on POSIX.
bool AccessDeniedIsTransient() { return false; }

Err ReadWholeFile(const std::string& path, std::string* out)
{
    if (out == nullptr)
        return Err::Other;
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return LastErr();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            Err e = LastErr();
            close(fd);
            // A read that fails midway leaves no partial content behind.
            out->clear();
            return e;
        }
    }
    close(fd);
    return Err::Ok;
}

// O_TRUNC empties an existing file at once, so a later failure leaves it partly written.
Err WriteWholeFile(const std::string& path, const std::string& data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return LastErr();
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Err e = LastErr();
            close(fd);
            return e;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a delayed write error at close, so its result counts too.
    if (close(fd) != 0)
        return LastErr();
    return Err::Ok;
}

}  // namespace plat
