// Drives and sector files over the logical-drive, drive-type and disk-space calls, and
// unbuffered file I/O.
#include <windows.h>

#include "platform/PlatDrives.h"
#include "platform/PlatWipe.h"

namespace plat {

namespace {

HANDLE H(SECTOR_FILE f) { return reinterpret_cast<HANDLE>(f); }

// Holds no state; the open file travels in the SECTOR_FILE value, where 0 stands for no file. The
// uint32_t calls other than DriveType return 0 or a system error code.
class CWinDrives : public IDrives {
public:
    uint32_t ListDrives(std::vector<std::string>* roots, std::vector<std::string>* notes) override
    {
        if (roots == nullptr)
            return ERROR_INVALID_PARAMETER;
        roots->clear();
        char buf[257] = {0};
        const DWORD n = GetLogicalDriveStringsA(256, buf);
        // A result above 256 is the size that would have been needed, not a count of characters
        // copied.
        if (n == 0 || n > 256)
            return n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        // The roots lie end to end, each with its own NUL, and an empty string closes the list.
        // For "C:\" and "D:\" n is 8: p visits 0 and 4, then stops at 8.
        for (const char* p = buf; *p != '\0' && p < buf + n; p += strlen(p) + 1)
            roots->emplace_back(p);
        return 0;
    }
    uint32_t DriveType(const std::string& root) override { return GetDriveTypeA(root.c_str()); }
    bool TotalSize(const std::string& root, uint64_t* bytes) override
    {
        ULARGE_INTEGER avail, total, freeBytes;
        if (bytes == nullptr || !GetDiskFreeSpaceExA(root.c_str(), &avail, &total, &freeBytes))
            return false;
        *bytes = total.QuadPart;
        return true;
    }
    uint32_t OpenRead(const std::string& path, SECTOR_FILE* out) override
    {
        return Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_ATTRIBUTE_NORMAL, out);
    }
    // Unbuffered access requires offsets, lengths and buffer addresses aligned to the sector size.
    // AllocSectorBuffer's page-aligned memory meets the address part for usual sector sizes.
    uint32_t OpenSectorFile(const std::string& path, SECTOR_FILE* out) override
    {
        return Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING, out);
    }
    uint32_t Seek(SECTOR_FILE f, uint64_t offset) override
    {
        LARGE_INTEGER li;
        li.QuadPart = static_cast<LONGLONG>(offset);
        return SetFilePointerEx(H(f), li, nullptr, FILE_BEGIN) ? 0 : GetLastError();
    }
    uint32_t FileSize(SECTOR_FILE f, uint64_t* bytes) override
    {
        LARGE_INTEGER li;
        if (bytes == nullptr || !GetFileSizeEx(H(f), &li))
            return bytes == nullptr ? static_cast<uint32_t>(ERROR_INVALID_PARAMETER) : GetLastError();
        *bytes = static_cast<uint64_t>(li.QuadPart);
        return 0;
    }
    uint32_t Read(SECTOR_FILE f, void* buf, uint32_t len) override
    {
        DWORD n = 0;
        if (!ReadFile(H(f), buf, len, &n, nullptr))
            return GetLastError();
        // All or nothing: 512 bytes read of 4096 asked for gives ERROR_HANDLE_EOF, although the
        // buffer has been partly filled.
        return n == len ? 0 : ERROR_HANDLE_EOF;
    }
    uint32_t Write(SECTOR_FILE f, const void* buf, uint32_t len) override
    {
        DWORD n = 0;
        if (!WriteFile(H(f), buf, len, &n, nullptr))
            return GetLastError();
        return n == len ? 0 : ERROR_WRITE_FAULT;
    }
    void Close(SECTOR_FILE f) override
    {
        if (f != 0)
            CloseHandle(H(f));
    }

private:
    // Only opens what exists, never creates. On failure *out is 0, which Close ignores.
    static uint32_t Open(const std::string& path, DWORD access, DWORD share, DWORD flags, SECTOR_FILE* out)
    {
        if (out == nullptr)
            return ERROR_INVALID_PARAMETER;
        HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            *out = 0;
            return GetLastError();
        }
        *out = reinterpret_cast<SECTOR_FILE>(h);
        return 0;
    }
};

}  // namespace

IDrives* SystemDrives()
{
    // Created once on first use and never deleted, so the pointer stays valid until the process
    // ends.
    static CWinDrives* s_p = new CWinDrives();
    return s_p;
}

void* AllocSectorBuffer(size_t n)
{
    return n == 0 ? nullptr : VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreeSectorBuffer(void* p, size_t n)
{
    if (p == nullptr)
        return;
    // The contents are wiped while the pages are still mapped, so n must be the size that was
    // allocated. The release below takes 0 because it frees the whole reservation.
    SecureZero(p, n);
    VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace plat
