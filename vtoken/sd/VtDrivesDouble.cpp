/*
 * Keeps a set of drives in memory and answers the platform's drive and file calls from it. A path
 * is resolved by Find to an entry in the drive's file map, OpenLocked ties that entry to a new
 * handle with a position, and Seek, Read and Write then work on the handle alone. Files that have
 * a channel pass transfers on to it, while plain files are read from their stored bytes. The
 * public calls take m_mtx and the private helpers expect it held, so one public call must not use
 * another. The channel takes its own lock inside this one.
 */
#include "vtoken/sd/VtDrivesDouble.h"

#include <cstring>

namespace vtoken {

namespace {
// Numbered like the Win32 system error codes, as are the bare 21 and 5 returned further down;
// success is 0.
const uint32_t kFileNotFound = 2;
const uint32_t kInvalidHandle = 6;
const uint32_t kReadFault = 30;
const uint32_t kWriteFault = 29;
const uint32_t kHandleEof = 38;
const uint32_t kInvalidParameter = 87;

// Drive letters and file names pass through here both when stored and when looked up, so
// "e:\placeholder.key" finds "PlaceHolder.key". Only a to z change, whatever the locale; other
// bytes stay as they are.
std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}
}  // namespace

CVtDrivesDouble::CVtDrivesDouble() = default;
CVtDrivesDouble::~CVtDrivesDouble() = default;

void CVtDrivesDouble::AddDrive(char cLetter, uint32_t nType, uint64_t nSize)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    SDrive& d = m_mapDrives[static_cast<char>(Upper(std::string(1, cLetter))[0])];
    d.m_nType = nType;
    d.m_nSize = nSize;
}

void CVtDrivesDouble::PutFile(char cLetter, const std::string& strName, const std::vector<uint8_t>& vecContent)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    // A letter that was not added springs up here with SDrive's defaults. Replacing a file reuses
    // its map entry, so handles already open on it see the new content.
    SFile& f = m_mapDrives[static_cast<char>(Upper(std::string(1, cLetter))[0])].m_mapFiles[Upper(strName)];
    f.m_vecContent = vecContent;
    f.m_pChannel = nullptr;
}

void CVtDrivesDouble::PutChannel(char cLetter, const std::string& strName, CVtSdChannel* pChannel)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    SFile& f = m_mapDrives[static_cast<char>(Upper(std::string(1, cLetter))[0])].m_mapFiles[Upper(strName)];
    f.m_vecContent.clear();
    f.m_pChannel = pChannel;
}

void CVtDrivesDouble::FailList(bool bFail)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bFailList = bFail;
}

// Sets the count, it does not add to it. A read refused for its handle, buffer or length does not
// use one up.
void CVtDrivesDouble::FailReads(uint32_t nTimes)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_nFailReads = nTimes;
}

void CVtDrivesDouble::FailWrites(uint32_t nTimes)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_nFailWrites = nTimes;
}

std::vector<std::string> CVtDrivesDouble::Violations() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecViolations;
}

size_t CVtDrivesDouble::OpenFiles() const
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_mapHandles.size();
}

uint32_t CVtDrivesDouble::ListDrives(std::vector<std::string>* roots, std::vector<std::string>* notes)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    if (roots == nullptr)
        return kInvalidParameter;
    // Emptied before the failure check, so a failed call leaves no stale roots behind.
    roots->clear();
    if (m_bFailList)
        return 21;  // ERROR_NOT_READY
    for (const auto& d : m_mapDrives)
        roots->push_back(std::string(1, d.first) + ":\\");
    return 0;
}

uint32_t CVtDrivesDouble::DriveType(const std::string& root)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = root.empty() ? m_mapDrives.end() : m_mapDrives.find(Upper(root.substr(0, 1))[0]);
    return it == m_mapDrives.end() ? plat::DRIVE_TYPE_NO_ROOT : it->second.m_nType;
}

bool CVtDrivesDouble::TotalSize(const std::string& root, uint64_t* bytes)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = root.empty() ? m_mapDrives.end() : m_mapDrives.find(Upper(root.substr(0, 1))[0]);
    if (it == m_mapDrives.end() || bytes == nullptr)
        return false;
    *bytes = it->second.m_nSize;
    return true;
}

// The pointer leads into a map node, which stays in place while other drives and files are added.
// Nothing here removes a file, so handles can keep the pointer.
CVtDrivesDouble::SFile* CVtDrivesDouble::Find(const std::string& path)
{
    // "E:\NAME" only: the channel file lives in the root.
    if (path.size() < 4 || path[1] != ':' || path[2] != '\\')
        return nullptr;
    auto itDrive = m_mapDrives.find(Upper(path.substr(0, 1))[0]);
    if (itDrive == m_mapDrives.end())
        return nullptr;
    auto itFile = itDrive->second.m_mapFiles.find(Upper(path.substr(3)));
    return itFile == itDrive->second.m_mapFiles.end() ? nullptr : &itFile->second;
}

uint32_t CVtDrivesDouble::OpenLocked(const std::string& path, bool bDirect, plat::SECTOR_FILE* out)
{
    if (out == nullptr)
        return kInvalidParameter;
    *out = 0;
    SFile* pFile = Find(path);
    if (pFile == nullptr)
        return kFileNotFound;
    if (pFile->m_pChannel != nullptr)
        pFile->m_pChannel->NoteOpen(bDirect, bDirect);
    SHandle h;
    h.m_pFile = pFile;
    h.m_bDirect = bDirect;
    *out = m_nNextHandle++;
    // The counter only goes up, so a closed number is not handed out again and its later use gives
    // kInvalidHandle.
    m_mapHandles[*out] = h;
    return 0;
}

uint32_t CVtDrivesDouble::OpenRead(const std::string& path, plat::SECTOR_FILE* out)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return OpenLocked(path, false, out);
}

uint32_t CVtDrivesDouble::OpenSectorFile(const std::string& path, plat::SECTOR_FILE* out)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return OpenLocked(path, true, out);
}

uint32_t CVtDrivesDouble::Seek(plat::SECTOR_FILE f, uint64_t offset)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapHandles.find(f);
    if (it == m_mapHandles.end())
        return kInvalidHandle;
    if (it->second.m_bDirect && offset % plat::SECTOR_SIZE != 0) {
        m_vecViolations.push_back("an unbuffered seek off a sector boundary");
        return kInvalidParameter;
    }
    it->second.m_nPos = offset;
    return 0;
}

uint32_t CVtDrivesDouble::FileSize(plat::SECTOR_FILE f, uint64_t* bytes)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapHandles.find(f);
    if (it == m_mapHandles.end() || bytes == nullptr)
        return kInvalidHandle;
    const SFile* pFile = it->second.m_pFile;
    *bytes = pFile->m_pChannel != nullptr ? pFile->m_pChannel->Size() : pFile->m_vecContent.size();
    return 0;
}

bool CVtDrivesDouble::CheckDirect(const SHandle& h, const void* buf, uint32_t len)
{
    if (!h.m_bDirect)
        return true;
    // Address and length both count: a buffer at 0x1010 is 16 bytes past a page boundary and is
    // refused even for a whole sector.
    if (reinterpret_cast<uintptr_t>(buf) % 4096 != 0 || len % plat::SECTOR_SIZE != 0) {
        m_vecViolations.push_back("an unbuffered transfer from an unaligned buffer or of part of a sector");
        return false;
    }
    return true;
}

uint32_t CVtDrivesDouble::Read(plat::SECTOR_FILE f, void* buf, uint32_t len)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapHandles.find(f);
    if (it == m_mapHandles.end() || buf == nullptr)
        return kInvalidHandle;
    SHandle& h = it->second;
    if (!CheckDirect(h, buf, len))
        return kInvalidParameter;
    if (h.m_bDirect && m_nFailReads > 0) {
        --m_nFailReads;
        // The answer is marked as read, so a host that sends its command again after the failure
        // is not reported for overwriting it.
        if (h.m_pFile->m_pChannel != nullptr)
            h.m_pFile->m_pChannel->AbandonExchange();
        return kReadFault;
    }
    if (h.m_pFile->m_pChannel != nullptr) {
        if (h.m_nPos + len > h.m_pFile->m_pChannel->Size())
            return kHandleEof;
        if (!h.m_pFile->m_pChannel->Read(h.m_nPos, static_cast<uint8_t*>(buf), len, h.m_bDirect))
            return kReadFault;
    } else {
        const std::vector<uint8_t>& v = h.m_pFile->m_vecContent;
        // There are no short reads: at position 900 of 1000 bytes, asking for 200 gives 1100 >
        // 1000, so nothing is copied and the position stays at 900.
        if (h.m_nPos + len > v.size())
            return kHandleEof;
        std::memcpy(buf, v.data() + h.m_nPos, len);
    }
    h.m_nPos += len;
    return 0;
}

uint32_t CVtDrivesDouble::Write(plat::SECTOR_FILE f, const void* buf, uint32_t len)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapHandles.find(f);
    if (it == m_mapHandles.end() || buf == nullptr)
        return kInvalidHandle;
    SHandle& h = it->second;
    if (!h.m_bDirect) {
        m_vecViolations.push_back("a write through the read-only open");
        return 5;  // ERROR_ACCESS_DENIED
    }
    if (!CheckDirect(h, buf, len))
        return kInvalidParameter;
    // Fails before the channel sees the sector, so the card does not run the command.
    if (m_nFailWrites > 0) {
        --m_nFailWrites;
        if (h.m_pFile->m_pChannel != nullptr)
            h.m_pFile->m_pChannel->AbandonExchange();
        return kWriteFault;
    }
    // Plain files take no writes, even through a sector handle.
    if (h.m_pFile->m_pChannel == nullptr ||
        !h.m_pFile->m_pChannel->Write(h.m_nPos, static_cast<const uint8_t*>(buf), len, true))
        return kWriteFault;
    // Reached only on success, so a retry after a failure goes to the same offset without a new
    // seek.
    h.m_nPos += len;
    return 0;
}

void CVtDrivesDouble::Close(plat::SECTOR_FILE f)
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapHandles.erase(f);
}

}  // namespace vtoken
