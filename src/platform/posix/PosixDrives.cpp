// Drives and sector files over the drive map of ZMT300_DRIVES.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/PlatDrives.h"
#include "platform/PlatStaticInstance.h"
#include "platform/PlatTime.h"
#include "platform/PlatWipe.h"

namespace plat {

namespace {

// Presents the directories of the drive map as lettered drives and opens paths on them as sector
// files. Calls that take a root or path read the map afresh and translate through MapDrivePath.
// OpenMapped hands out the descriptor plus one, so descriptor 0 becomes handle 1 and 0 can mean
// "no file"; Fd undoes this. The file calls return 0 or an errno value. Buffers for sector files
// come from AllocSectorBuffer and go back through FreeSectorBuffer.
int Fd(SECTOR_FILE f) { return static_cast<int>(f - 1); }

class CPosixDrives : public IDrives {
public:
    uint32_t ListDrives(std::vector<std::string>* roots, std::vector<std::string>* notes) override
    {
        if (roots == nullptr)
            return EINVAL;
        roots->clear();
        for (const DriveMapEntry& e : Map(notes))
            roots->push_back(std::string(1, e.letter) + ":\\");
        return 0;
    }
    // An unmapped letter and a mapped directory that is missing both give DRIVE_TYPE_NO_ROOT.
    uint32_t DriveType(const std::string& root) override
    {
        const std::vector<DriveMapEntry> map = Map(nullptr);
        // The first two characters are the drive part: "E:\" becomes "E:".
        const std::string dir = MapDrivePath(map, root.substr(0, 2));
        if (dir.empty())
            return DRIVE_TYPE_NO_ROOT;
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return DRIVE_TYPE_NO_ROOT;
        // The root's letter is upper-cased before comparing, so "e:\" finds the entry with letter
        // 'E'.
        for (const DriveMapEntry& e : map)
            if (e.letter == static_cast<char>(toupper(static_cast<unsigned char>(root[0]))))
                return e.removable ? DRIVE_TYPE_REMOVABLE : DRIVE_TYPE_FIXED;
        return DRIVE_TYPE_UNKNOWN;
    }
    // Gives the size of the whole file system that holds the directory. f_blocks counts units of
    // f_frsize: 1000 blocks of 4096 bytes are 4096000. The cast makes the product 64-bit.
    bool TotalSize(const std::string& root, uint64_t* bytes) override
    {
        const std::string dir = MapDrivePath(Map(nullptr), root.substr(0, 2));
        struct statvfs sv;
        if (dir.empty() || bytes == nullptr || statvfs(dir.c_str(), &sv) != 0)
            return false;
        *bytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
        return true;
    }
    uint32_t OpenRead(const std::string& path, SECTOR_FILE* out) override { return OpenMapped(path, O_RDONLY, out); }
    uint32_t OpenSectorFile(const std::string& path, SECTOR_FILE* out) override
    {
        // O_DIRECT bypasses the page cache and generally needs aligned buffers, offsets and
        // lengths.
        return OpenMapped(path, O_RDWR | O_DIRECT, out);
    }
    uint32_t Seek(SECTOR_FILE f, uint64_t offset) override
    {
        if (f == 0)
            return EBADF;
        return lseek(Fd(f), static_cast<off_t>(offset), SEEK_SET) < 0 ? static_cast<uint32_t>(errno) : 0;
    }
    uint32_t FileSize(SECTOR_FILE f, uint64_t* bytes) override
    {
        struct stat st;
        if (f == 0 || bytes == nullptr)
            return EBADF;
        if (fstat(Fd(f), &st) != 0)
            return static_cast<uint32_t>(errno);
        *bytes = static_cast<uint64_t>(st.st_size);
        return 0;
    }
    uint32_t Read(SECTOR_FILE f, void* buf, uint32_t len) override
    {
        if (f == 0)
            return EBADF;
        ssize_t n;
        do {
            n = ::read(Fd(f), buf, len);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return static_cast<uint32_t>(errno);
        // All or nothing for the caller: if 4096 bytes are asked and 512 are left, the result is
        // EIO although buf was partly filled.
        return static_cast<uint32_t>(n) == len ? 0 : EIO;
    }
    uint32_t Write(SECTOR_FILE f, const void* buf, uint32_t len) override
    {
        if (f == 0)
            return EBADF;
        ssize_t n;
        do {
            n = ::write(Fd(f), buf, len);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return static_cast<uint32_t>(errno);
        // A short write is also EIO, but the file position has already moved by the bytes written,
        // so Seek before trying again.
        return static_cast<uint32_t>(n) == len ? 0 : EIO;
    }
    void Close(SECTOR_FILE f) override
    {
        if (f != 0)
            ::close(Fd(f));
    }

private:
    // The map is read on every call: tests and the demo set the variable at run time.
    static std::vector<DriveMapEntry> Map(std::vector<std::string>* notes)
    {
        return ParseDriveMap(GetEnv("ZMT300_DRIVES"), notes);
    }
    // *out is zeroed before anything can fail, so a failed open leaves a handle that Close
    // ignores. A path outside the map gives ENOENT.
    static uint32_t OpenMapped(const std::string& path, int flags, SECTOR_FILE* out)
    {
        if (out == nullptr)
            return EINVAL;
        *out = 0;
        const std::string mapped = MapDrivePath(Map(nullptr), path);
        if (mapped.empty())
            return ENOENT;
        const int fd = ::open(mapped.c_str(), flags | O_CLOEXEC);
        if (fd < 0)
            return static_cast<uint32_t>(errno);
        *out = static_cast<SECTOR_FILE>(fd) + 1;
        return 0;
    }
};

}  // namespace

IDrives* SystemDrives()
{
    static CStaticInstance<CPosixDrives> s_instance;
    return s_instance.Get();
}

// Page alignment serves O_DIRECT transfers. Returns null for a size of 0 or when memory runs out.
void* AllocSectorBuffer(size_t n)
{
    const long page = sysconf(_SC_PAGESIZE);
    void* p = nullptr;
    if (n == 0 || posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : 4096u, n) != 0)
        return nullptr;
    memset(p, 0, n);
    return p;
}

// n must be the size given to AllocSectorBuffer, since that many bytes are wiped before the memory
// is freed.
void FreeSectorBuffer(void* p, size_t n)
{
    if (p == nullptr)
        return;
    SecureZero(p, n);
    free(p);
}

}  // namespace plat
