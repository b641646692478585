// An in-process drives service for tests: drive letters with a type and a size, plain
// files, and placeholder files served by the token's side of the SD channel. Sector opens
// are checked like the real unbuffered ones: whole sectors at sector offsets from
// page-aligned buffers. Reads and writes can be made to fail.
//
// Put it in place with plat::SetDrivesForTests(&double). All calls are serialised.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatDrives.h"
#include "vtoken/sd/VtSdChannel.h"

namespace vtoken {

class CVtDrivesDouble : public plat::IDrives {
public:
    CVtDrivesDouble();
    ~CVtDrivesDouble() override;
    CVtDrivesDouble(const CVtDrivesDouble&) = delete;
    CVtDrivesDouble& operator=(const CVtDrivesDouble&) = delete;

    void AddDrive(char cLetter, uint32_t nType, uint64_t nSize);
    // A file on a drive ("PlaceHolder.key"), with these bytes or served by a channel (not
    // owned).
    void PutFile(char cLetter, const std::string& strName, const std::vector<uint8_t>& vecContent);
    void PutChannel(char cLetter, const std::string& strName, CVtSdChannel* pChannel);
    // The drive list cannot be read.
    void FailList(bool bFail);
    // The next nTimes reads (of a sector handle) fail; writes likewise.
    void FailReads(uint32_t nTimes);
    void FailWrites(uint32_t nTimes);

    std::vector<std::string> Violations() const;
    size_t OpenFiles() const;

    // plat::IDrives
    uint32_t ListDrives(std::vector<std::string>* roots, std::vector<std::string>* notes) override;
    uint32_t DriveType(const std::string& root) override;
    bool TotalSize(const std::string& root, uint64_t* bytes) override;
    uint32_t OpenRead(const std::string& path, plat::SECTOR_FILE* out) override;
    uint32_t OpenSectorFile(const std::string& path, plat::SECTOR_FILE* out) override;
    uint32_t Seek(plat::SECTOR_FILE f, uint64_t offset) override;
    uint32_t FileSize(plat::SECTOR_FILE f, uint64_t* bytes) override;
    uint32_t Read(plat::SECTOR_FILE f, void* buf, uint32_t len) override;
    uint32_t Write(plat::SECTOR_FILE f, const void* buf, uint32_t len) override;
    void Close(plat::SECTOR_FILE f) override;

private:
    struct SFile {
        std::vector<uint8_t> m_vecContent;
        CVtSdChannel* m_pChannel = nullptr;
    };
    struct SDrive {
        uint32_t m_nType = plat::DRIVE_TYPE_REMOVABLE;
        uint64_t m_nSize = 0;
        std::map<std::string, SFile> m_mapFiles;  // names upper-cased
    };
    struct SHandle {
        SFile* m_pFile = nullptr;
        bool m_bDirect = false;
        uint64_t m_nPos = 0;
    };

    SFile* Find(const std::string& path);
    uint32_t OpenLocked(const std::string& path, bool bDirect, plat::SECTOR_FILE* out);
    bool CheckDirect(const SHandle& h, const void* buf, uint32_t len);

    mutable std::mutex m_mtx;
    std::map<char, SDrive> m_mapDrives;
    std::map<plat::SECTOR_FILE, SHandle> m_mapHandles;
    std::vector<std::string> m_vecViolations;
    bool m_bFailList = false;
    uint32_t m_nFailReads = 0;
    uint32_t m_nFailWrites = 0;
    plat::SECTOR_FILE m_nNextHandle = 0x300;
};

}  // namespace vtoken
