// Drives and sector files for the SD-card channel: the logical drive list, drive types and
// sizes, a buffered read-only open, an unbuffered read-write open of an existing file,
// seeks, reads and writes where a short transfer is a failure, and page-aligned sector
// buffers. Paths keep the Windows form ("E:\PlaceHolder.key").
//
// Win32: the logical-drive, drive-type and disk-space calls and FILE_FLAG_NO_BUFFERING.
// POSIX: a drive map from ZMT300_DRIVES, entries "E:=/dir[,fixed|removable]" separated by
// ';' (removable by default), listed in letter order; a directory that is missing is a
// drive without root; malformed entries and paths with ".." are refused; sizes from
// statvfs; the unbuffered open is O_RDWR | O_DIRECT, never a buffered fallback (a cached
// channel would never see the token's answer).
//
// Results are the system's error codes (0 success). GetDrives() is the process-wide
// instance (the system's unless a test put a double there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Drive types (GetDriveType's numbering).
const uint32_t DRIVE_TYPE_UNKNOWN = 0;
const uint32_t DRIVE_TYPE_NO_ROOT = 1;
const uint32_t DRIVE_TYPE_REMOVABLE = 2;
const uint32_t DRIVE_TYPE_FIXED = 3;

const uint32_t SECTOR_SIZE = 512;

typedef uintptr_t SECTOR_FILE;  // 0 is none

class IDrives {
public:
    virtual ~IDrives() = default;
    // The drive roots ("C:\", "E:\") in letter order. Non-zero when the list cannot be
    // read. *notes (may be null) receives texts worth logging (malformed map entries).
    virtual uint32_t ListDrives(std::vector<std::string>* roots, std::vector<std::string>* notes) = 0;
    virtual uint32_t DriveType(const std::string& root) = 0;
    // Total size of the drive's file system; false when it cannot be read.
    virtual bool TotalSize(const std::string& root, uint64_t* bytes) = 0;
    // A buffered, read-only open of an existing file.
    virtual uint32_t OpenRead(const std::string& path, SECTOR_FILE* out) = 0;
    // An unbuffered read-write open of an existing file, shared for reading and writing;
    // transfers must be whole sectors at sector offsets from page-aligned buffers.
    virtual uint32_t OpenSectorFile(const std::string& path, SECTOR_FILE* out) = 0;
    virtual uint32_t Seek(SECTOR_FILE f, uint64_t offset) = 0;
    // The size of an open file in bytes.
    virtual uint32_t FileSize(SECTOR_FILE f, uint64_t* bytes) = 0;
    // Exactly len bytes, or a failure.
    virtual uint32_t Read(SECTOR_FILE f, void* buf, uint32_t len) = 0;
    virtual uint32_t Write(SECTOR_FILE f, const void* buf, uint32_t len) = 0;
    virtual void Close(SECTOR_FILE f) = 0;
};

IDrives* GetDrives();
void SetDrivesForTests(IDrives* drives);

// A zeroed, page-aligned buffer of n bytes for sector transfers; null on failure.
void* AllocSectorBuffer(size_t n);
// Wipes and frees it.
void FreeSectorBuffer(void* p, size_t n);

// One entry of the POSIX drive map.
struct DriveMapEntry {
    char letter = 0;  // 'A' to 'Z'
    std::string directory;
    bool removable = true;
};
// Parses a drive map text; entries in letter order (a letter named twice keeps the first).
// *notes (may be null) receives one text per entry skipped.
std::vector<DriveMapEntry> ParseDriveMap(const std::string& text, std::vector<std::string>* notes);
// The POSIX path of a Windows-form path under the map ("E:\a\b" -> "<dir>/a/b"); empty
// when the drive is not mapped or a component is "..".
std::string MapDrivePath(const std::vector<DriveMapEntry>& map, const std::string& path);

}  // namespace plat
