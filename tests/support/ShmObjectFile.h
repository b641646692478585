// The file of the shared-memory object behind a mapping name (POSIX only): opened
// directly to read its owner and mode, or made beforehand with the owner and mode that
// another user's process would leave, as no call of the platform layer would make it.
#pragma once

#ifndef _WIN32

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/posix/PosixIpc.h"

namespace testsupport {

class CShmObjectFile {
public:
    // Opens the object of the mapping name (the exact name; the isolation prefix goes in
    // front), read-write or, when that is refused, read-only.
    explicit CShmObjectFile(const std::string& strName)
        : m_strShm(plat::ipc::ShmName(strName, plat::ipc::ObjectClass::Mapping))
    {
        m_nFd = shm_open(m_strShm.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (m_nFd < 0)
            m_nFd = shm_open(m_strShm.c_str(), O_RDONLY | O_CLOEXEC, 0);
    }
    // Makes a new object of nSize bytes with the mode (whatever the umask) and the owner
    // (-1: this process's), its first byte byMark. Ok() is false when any step fails.
    CShmObjectFile(const std::string& strName, size_t nSize, unsigned nMode, int nUid, int nGid, uint8_t byMark)
        : m_strShm(plat::ipc::ShmName(strName, plat::ipc::ObjectClass::Mapping))
    {
        m_nFd = shm_open(m_strShm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m_nFd >= 0 && (ftruncate(m_nFd, static_cast<off_t>(nSize)) != 0 || !PutFirstByte(byMark) ||
                           !SetModeAndOwner(nMode, nUid, nGid))) {
            close(m_nFd);
            m_nFd = -1;
        }
    }
    ~CShmObjectFile()
    {
        if (m_nFd >= 0)
            close(m_nFd);
    }
    CShmObjectFile(const CShmObjectFile&) = delete;
    CShmObjectFile& operator=(const CShmObjectFile&) = delete;

    bool Ok() const { return m_nFd >= 0; }
    // The owner's user id, or -1.
    long Owner() const
    {
        struct stat st;
        return m_nFd >= 0 && fstat(m_nFd, &st) == 0 ? static_cast<long>(st.st_uid) : -1;
    }
    // The permission bits, or -1.
    int Mode() const
    {
        struct stat st;
        return m_nFd >= 0 && fstat(m_nFd, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    // Changes the mode and, unless both are -1, the owner.
    bool SetModeAndOwner(unsigned nMode, int nUid = -1, int nGid = -1) const
    {
        return m_nFd >= 0 && fchmod(m_nFd, static_cast<mode_t>(nMode)) == 0 &&
               ((nUid < 0 && nGid < 0) || fchown(m_nFd, static_cast<uid_t>(nUid), static_cast<gid_t>(nGid)) == 0);
    }
    bool PutFirstByte(uint8_t b) const { return m_nFd >= 0 && pwrite(m_nFd, &b, 1, 0) == 1; }
    // The first byte, or -1.
    int FirstByte() const
    {
        uint8_t b = 0;
        return m_nFd >= 0 && pread(m_nFd, &b, 1, 0) == 1 ? b : -1;
    }
    // Removes the name from the system (the open descriptor stays usable).
    void Unlink() const { shm_unlink(m_strShm.c_str()); }

private:
    std::string m_strShm;
    int m_nFd = -1;
};

}  // namespace testsupport

#endif  // !_WIN32
