/*
 * Carries APDUs to a token through one 512-byte sector of a file on a removable drive. Enumeration
 * comes first: it sets a process-wide flag without which opening and sending are refused, and it
 * keeps the drives whose placeholder descriptor carries the expected signature. Opening reads the
 * communication offset from that descriptor, allocates a sector buffer and enters the new record
 * in a shared, locked set that sending and closing consult. An exchange writes a command sector at
 * the offset, then reads the same place until a response sector that is not busy appears, and the
 * parser takes data and status word out of it.
 */
#include "cspp11/TSKeyMgr/CDevSD.h"

#include <atomic>
#include <cstring>
#include <new>
#include <set>

#include "common/log/Logger.h"
#include "common/sync/NSMutex.h"
#include "cspp11/TSKeyMgr/DevGlobals.h"
#include "platform/PlatClock.h"
#include "platform/PlatTypes.h"
#include "platform/PlatWipe.h"

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be local to this source file.
const u8 kSdPlaceholderSignature[16] = {0x7C, 0xD7, 0xEB, 0x3E, 0xDA, 0x06, 0x76, 0x81,
                                        0xFD, 0xE0, 0x18, 0x78, 0x03, 0x9C, 0x03, 0x17};
const u8 kSdCommandSignature[16] = {0x45, 0x80, 0x77, 0x8D, 0x18, 0xBB, 0x16, 0x2B,
                                    0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x57};
const u8 kSdResponseSignature[16] = {0xE6, 0x80, 0xC9, 0xFD, 0x18, 0xBB, 0x16, 0x2B,
                                     0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x52};

namespace {

// State byte (offset 16) of a response sector that is not ready yet; the exchange loop treats it
// as a reason for another pass, and any other value ends the polling.
const u8 kSdBusy = 0xEE;
// 16 + 1 + 3 + 2 = 22, so the data start at offset 22 and 488 data bytes plus a 2-byte status word
// end exactly at 512.
const u32 kSdAnswerHeader = 22;  // signature, state, 3 bytes, the length L
const u8 kSdReload = 0xE1;
// Sleeps before the polls of an exchange, by pass; 500 ms afterwards.
const u32 kPassSleeps[10] = {0, 0, 0, 100, 100, 100, 100, 200, 200, 500};
// The ten table entries add up to 1300 ms, so nearly all of a long wait is spent in steps of this
// size.
const u32 kPassSleepAfter = 500;

// Shared by all CDevSD objects. The set holds the records of open channels, and the lock is taken
// around each lookup, insertion and removal.
struct SdState {
    CNSMutexInProcess lock;
    std::set<SdHandleRecord*> setHandles;
};

// Built on the first call, so it does not depend on the order in which static objects are
// constructed, and it is still there for a CDevSD destroyed late during exit.
SdState& Sd()
{
    static SdState* s_p = new SdState();  // lives to the process's end
    return *s_p;
}

std::atomic<bool> g_bSDInitialized{false};

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: 00 04 00 00 gives 0x400, that is 1024.
u32 LoadLe32(const u8* p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

u64 LoadLe64(const u8* p) { return static_cast<u64>(LoadLe32(p)) | static_cast<u64>(LoadLe32(p + 4)) << 32; }

// The first n bytes (at most 32), each as "%02X ".
void LogBytes(const char* prefix, const u8* p, u32 n)
{
    // Three characters for each of at most 32 bytes and the final NUL make 97; the clamp below
    // keeps the writes inside.
    char szHex[32 * 3 + 1];
    static const char kDigits[] = "0123456789ABCDEF";
    if (n > 32)
        n = 32;
    for (u32 i = 0; i < n; ++i) {
        szHex[i * 3] = kDigits[p[i] >> 4];
        szHex[i * 3 + 1] = kDigits[p[i] & 15];
        szHex[i * 3 + 2] = ' ';
    }
    szHex[n * 3] = '\0';
    TS_LOG(TS_LOG_WRN, "%s%s", prefix, szHex);
}

// "E:" or "E:\" and the placeholder's name.
bool PlaceholderPath(const char* drive, std::string* out)
{
    // "E:" gets a backslash added, while a name of three characters is taken to bring its own, so
    // both forms give "E:\PlaceHolder.key". Names shorter than two characters are refused.
    const size_t n = std::strlen(drive);
    if (n == 2)
        *out = std::string(drive) + "\\" + SD_PLACEHOLDER_NAME;
    else if (n == 3 || (n > 3 && drive[2] == '\\'))
        *out = std::string(drive) + SD_PLACEHOLDER_NAME;
    else
        return false;
    return true;
}

// Also used on records that an open left half built: a zero hFile means there is no file to close.
// The caller must have taken the record out of the set first if it was in it.
void FreeRecord(SdHandleRecord* pRec)
{
    if (pRec == nullptr)
        return;
    if (pRec->hFile != 0)
        plat::GetDrives()->Close(pRec->hFile);
    plat::FreeSectorBuffer(pRec->pbySector, SD_SECTOR_LEN);
    delete pRec;
}

}  // namespace

// Reads the descriptor from the file's second sector and checks its signature before using any
// field. Each output pointer may be null, and the outputs are written after all checks have
// passed, so a failure leaves them untouched.
TSRV CheckPHFileAndLoadCommOffset(const char* drive, u32* commOffset, u64* a, u64* b)
{
    std::string strPath;
    if (drive == nullptr || !PlaceholderPath(drive, &strPath))
        return TSR_INVALID_PARAM;
    plat::IDrives* pDrives = plat::GetDrives();
    plat::SECTOR_FILE hFile = 0;
    if (pDrives->OpenRead(strPath, &hFile) != 0 || hFile == 0)
        return TSR_FILE_NOT_FOUND;
    // Errors are collected in tsrv instead of returned at once, so that the one Close below serves
    // every outcome.
    TSRV tsrv = TSR_OK;
    u8 bySector[SD_SECTOR_LEN];
    u64 nFileSize = 0;
    if (pDrives->Seek(hFile, SD_SECTOR_LEN) != 0)
        tsrv = TSR_DEVICE_ERROR;
    else if (pDrives->Read(hFile, bySector, SD_SECTOR_LEN) != 0)
        tsrv = TSR_RECV_FAILED;
    else if (commOffset != nullptr && pDrives->FileSize(hFile, &nFileSize) != 0)
        tsrv = TSR_DEVICE_ERROR;
    pDrives->Close(hFile);
    if (tsrv != TSR_OK)
        return tsrv;
    if (std::memcmp(bySector, kSdPlaceholderSignature, 16) != 0) {
        TS_LOG(TS_LOG_WRN, "The PlaceHolderFile can not recognized!");
        LogBytes("BuffInPlaceHolder-32:", bySector, 32);
        return TSR_SD_BAD_PLACEHOLDER;
    }
    if (commOffset != nullptr) {
        // The host writes there: a whole sector past the descriptor and inside the file,
        // never the file's own first sectors and never beyond its end.
        const u32 nOffset = LoadLe32(bySector + 16);
        // In a file of 4096 bytes the accepted offsets run from 1024 to 3584 in steps of 512,
        // since 3584 + 512 = 4096. The sum is formed in 64 bits, so an offset near the 32-bit
        // limit cannot wrap round and pass.
        if (nOffset % SD_SECTOR_LEN != 0 || nOffset < 2 * SD_SECTOR_LEN ||
            static_cast<u64>(nOffset) + SD_SECTOR_LEN > nFileSize) {
            TS_LOG(TS_LOG_ERR, "CheckPHFileAndLoadCommOffset comm offset 0x%08x refused, file of %llu bytes", nOffset,
                   static_cast<unsigned long long>(nFileSize));
            return TSR_DEVICE_ERROR;
        }
        *commOffset = nOffset;
    }
    if (a != nullptr)
        *a = LoadLe64(bySector + 20);
    if (b != nullptr)
        *b = LoadLe64(bySector + 28);
    return TSR_OK;
}

CDevSD::CDevSD() : m_pRecord(nullptr), m_bClosed(false) {}

CDevSD::~CDevSD() { __CloseDevice(); }

TSRV CDevSD::GetDevType(u32* type)
{
    if (type == nullptr)
        return TSR_INVALID_PARAM;
    *type = DEV_TYPE_SD;
    return TSR_OK;
}

void CDevSD::ResetForTests() { g_bSDInitialized = false; }

// Each accepted drive takes three bytes, "E:" and a NUL, and one more NUL ends the list: E: and F:
// need 3 * 2 + 1 = 7 bytes. An empty list is two NULs. When the buffer is too small, *size and
// *count keep their values, although names copied so far remain in the buffer without the final
// NUL.
TSRV CDevSD::EnumDevice(char* buffer, u32* size, u32* count)
{
    // Set before the arguments are checked, so even a refused or failed call enables opening.
    g_bSDInitialized = true;
    if (size == nullptr || (buffer != nullptr && count == nullptr))
        return TSR_INVALID_PARAM;
    plat::IDrives* pDrives = plat::GetDrives();
    std::vector<std::string> vecRoots, vecNotes;
    // The notes are logged before the result is examined, so they also appear when the listing
    // fails.
    const u32 rv = pDrives->ListDrives(&vecRoots, &vecNotes);
    for (const std::string& strNote : vecNotes)
        TS_LOG(TS_LOG_WRN, "CDevSD::EnumDevice %s", strNote.c_str());
    if (rv != 0)
        return TSR_SD_DRIVE_LIST;

    u32 nAccepted = 0;
    for (const std::string& strRoot : vecRoots) {
        if (strRoot.size() < 2 || strRoot[1] != ':')
            continue;
        const char cLetter = strRoot[0];
        if (!((cLetter >= 'C' && cLetter <= 'Z') || (cLetter >= 'c' && cLetter <= 'z')))
            continue;
        if (pDrives->DriveType(strRoot) != plat::DRIVE_TYPE_REMOVABLE)
            continue;
        u64 nTotal = 0;
        if (!pDrives->TotalSize(strRoot, &nTotal) || nTotal < SD_MIN_DRIVE_SIZE)
            continue;
        // Rebuilt from the letter so that each entry has exactly two characters and a NUL,
        // whatever follows the colon in the root.
        const char szDrive[3] = {cLetter, ':', '\0'};
        // The null offset pointer skips the offset check, so a listed drive can still be refused
        // when it is opened.
        if (CheckPHFileAndLoadCommOffset(szDrive, nullptr, nullptr, nullptr) != TSR_OK)
            continue;
        ++nAccepted;
        if (buffer != nullptr) {
            // The test includes the final NUL, so the write of the terminator after the loop needs
            // no check of its own.
            if (3 * nAccepted + 1 > *size)
                return TSR_BUFFER_TOO_SMALL;
            std::memcpy(buffer + 3 * (nAccepted - 1), szDrive, 3);
        }
    }
    if (nAccepted == 0) {
        if (buffer != nullptr) {
            if (*size < 2)
                return TSR_BUFFER_TOO_SMALL;
            buffer[0] = buffer[1] = '\0';
        }
        *size = 2;
    } else {
        if (buffer != nullptr)
            buffer[3 * nAccepted] = '\0';
        *size = 3 * nAccepted + 1;
    }
    if (count != nullptr)
        *count = nAccepted;
    return TSR_OK;
}

// Looks up the pointer's value without dereferencing it, so a record that has already been freed
// can be asked about. The cast is needed because the set stores non-const pointers.
bool CDevSD::IsOpenHandle(const SdHandleRecord* record)
{
    if (record == nullptr)
        return false;
    CNSAutoLock lock(&Sd().lock);
    return Sd().setHandles.count(const_cast<SdHandleRecord*>(record)) != 0;
}

TSRV CDevSD::__OpenDevice(const char* name)
{
    if (!g_bSDInitialized)
        return TSR_SD_NOT_READY;
    if (name == nullptr || name[0] == '\0' || std::strlen(name) >= SD_DRIVE_NAME_ROOM)
        return TSR_INVALID_PARAM;
    // Comes after the name check: a malformed name leaves the current channel open, whereas any
    // later failure leaves this object with no channel.
    __CloseDevice();
    SdHandleRecord* pRec = new (std::nothrow) SdHandleRecord();
    if (pRec == nullptr)
        return TSR_SD_NO_MEMORY;
    std::memset(pRec, 0, sizeof(*pRec));

    u32 nCommOffset = 0;
    TSRV tsrv = CheckPHFileAndLoadCommOffset(name, &nCommOffset, nullptr, nullptr);
    if (tsrv != TSR_OK) {
        TS_LOG(TS_LOG_ERR, "CheckPHFileAndLoadCommOffset failed, resultInfo = 0x%08x", tsrv);
        FreeRecord(pRec);
        return tsrv;
    }
    std::memcpy(pRec->szDrive, name, std::strlen(name) + 1);
    pRec->ulCommOffset = nCommOffset;
    pRec->pbySector = static_cast<u8*>(plat::AllocSectorBuffer(SD_SECTOR_LEN));
    if (pRec->pbySector == nullptr) {
        TS_LOG(TS_LOG_ERR, "VirtualAlloc CommBuffer failed. LastError:0x%08x", plat::LastErrorCode());
        FreeRecord(pRec);
        return TSR_SD_BUFFER;
    }
    // The drive name of two characters, a backslash and the file's name.
    const std::string strPath = std::string(name, name[1] == ':' ? 2 : std::strlen(name)) + "\\" + SD_PLACEHOLDER_NAME;
    const u32 rv = plat::GetDrives()->OpenSectorFile(strPath, &pRec->hFile);
    if (rv != 0 || pRec->hFile == 0) {
        TS_LOG(TS_LOG_ERR, "CreateFile %s failed. LastError:0x%08x", strPath.c_str(), rv);
        pRec->hFile = 0;
        FreeRecord(pRec);
        return TSR_SD_OPEN_FAILED;
    }
    {
        // Inserted last, when buffer and file both exist, so the set holds no half-built record.
        CNSAutoLock lock(&Sd().lock);
        Sd().setHandles.insert(pRec);
    }
    m_pRecord = pRec;
    m_bClosed = false;
    return TSR_OK;
}

// Removal from the set and release happen under one lock, and a record not found in the set is not
// freed here. A repeated close finds a null record and returns, which lets the destructor follow
// an explicit close.
void CDevSD::__CloseDevice()
{
    if (!g_bSDInitialized || m_pRecord == nullptr)
        return;
    CNSAutoLock lock(&Sd().lock);
    auto it = Sd().setHandles.find(m_pRecord);
    if (it == Sd().setHandles.end())
        return;
    Sd().setHandles.erase(it);
    // The sector buffer held the last command and answer: wiped as it is freed.
    FreeRecord(m_pRecord);
    m_pRecord = nullptr;
    m_bClosed = true;
}

// Reuses the caller's sector buffer, so whatever was read into it is lost. The request code sits
// at offset 20, where an ordinary command has its first APDU byte; bytes 16 and 17 stay zero here.
TSRV CDevSD::SendReloadResponseCmd(plat::SECTOR_FILE file, u32 commOffset, u8* sector)
{
    std::memset(sector, 0, SD_SECTOR_LEN);
    std::memcpy(sector, kSdCommandSignature, 16);
    sector[20] = kSdReload;
    TS_LOG(TS_LOG_INF, "Call SendReloadResponseCmd");
    plat::IDrives* pDrives = plat::GetDrives();
    u32 rv = pDrives->Seek(file, commOffset);
    if (rv != 0) {
        TS_LOG(TS_LOG_ERR, "CDevSD::SendReloadResponseCmd#SetFilePointer-W failed! LastError : 0x%08x", rv);
        return TSR_SEND_FAILED;
    }
    rv = pDrives->Write(file, sector, SD_SECTOR_LEN);
    if (rv != 0) {
        TS_LOG(TS_LOG_ERR, "CDevSD::SendReloadResponseCmd#WriteFile failed! LastError : 0x%08x", rv);
        return TSR_SEND_FAILED;
    }
    return TSR_OK;
}

TSRV CDevSD::__SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen)
{
    // An object that was never opened gives TSR_INVALID_PARAM, while one that was opened and
    // closed passes this test and gets TSR_INVALID_HANDLE below; m_bClosed exists to tell the two
    // apart.
    if ((m_pRecord == nullptr && !m_bClosed) || cmd == nullptr || cmdLen == nullptr || resp == nullptr ||
        respLen == nullptr || *cmdLen < 5)
        return TSR_INVALID_PARAM;
    if (!g_bSDInitialized)
        return TSR_SD_NOT_READY;
    // A closed channel's record is gone from the set.
    if (m_pRecord == nullptr || !IsOpenHandle(m_pRecord))
        return TSR_INVALID_HANDLE;
    // 20 header bytes and 492 APDU bytes fill the sector, so this bound keeps the copy below
    // inside the buffer.
    if (*cmdLen > SD_MAX_APDU)
        return TSR_INVALID_PARAM;

    SdHandleRecord* pRec = m_pRecord;
    u8* pSector = pRec->pbySector;
    // The sector carries PINs, keys and answers: wiped when the exchange ends.
    CScopedWipe wipe(pSector, SD_SECTOR_LEN);
    plat::IDrives* pDrives = plat::GetDrives();

    // The command sector; the bytes after the APDU are zero so that no earlier command
    // stays on the card's file.
    std::memset(pSector, 0, SD_SECTOR_LEN);
    std::memcpy(pSector, kSdCommandSignature, 16);
    pSector[16] = 0x01;
    pSector[17] = 0x80;
    std::memcpy(pSector + 20, cmd, *cmdLen);
    u32 rv = pDrives->Seek(pRec->hFile, pRec->ulCommOffset);
    if (rv != 0) {
        TS_LOG(TS_LOG_ERR, "CDevSD::__SendAPDU#SetFilePointer-W failed! LastError : 0x%08x", rv);
        return TSR_SEND_FAILED;
    }
    rv = pDrives->Write(pRec->hFile, pSector, SD_SECTOR_LEN);
    if (rv != 0) {
        TS_LOG(TS_LOG_ERR, "CDevSD::__SendAPDU#WriteFile failed! LastError : 0x%08x", rv);
        return TSR_SEND_FAILED;
    }

    u32 nSlept = 0;
    for (u32 nPass = 0;; ++nPass) {
        const u32 nSleep = nPass < 10 ? kPassSleeps[nPass] : kPassSleepAfter;
        nSlept += nSleep;
        // Counts the sleeps, not the time spent in reads. After the table's 1300 ms, 97 further
        // sleeps reach 49800 ms; the next would make 50300, so the exchange fails without taking
        // it.
        if (nSlept >= SD_POLL_LIMIT_MS)
            return TSR_RECV_FAILED;
        if (nSleep != 0)
            plat::GetClock()->SleepMs(nSleep);

        bool bResponse = false, bForeign = false;
        u32 nLastError = 0;
        // Up to five reads per pass. A failed read is simply repeated, but a sector without the
        // response signature makes the next attempt write a reload request first. The flag starts
        // afresh with each pass, and a foreign sector on the fifth read ends the exchange.
        for (u32 nAttempt = 0; nAttempt < SD_READ_ATTEMPTS && !bResponse; ++nAttempt) {
            if (bForeign) {
                const TSRV tsrv = SendReloadResponseCmd(pRec->hFile, pRec->ulCommOffset, pSector);
                if (tsrv != TSR_OK) {
                    TS_LOG(TS_LOG_ERR, "CDevSD::__SendAPDU#SendReloadResponseCmd failed! resultInfo : 0x%08x", tsrv);
                    return TSR_RECV_FAILED;
                }
                bForeign = false;
            }
            std::memset(pSector, 0, SD_SECTOR_LEN);
            // The earlier write or read moved the file position, so every read has to seek back to
            // the communication sector.
            rv = pDrives->Seek(pRec->hFile, pRec->ulCommOffset);
            if (rv != 0) {
                TS_LOG(TS_LOG_ERR, "CDevSD::__SendAPDU#SetFilePointer-R failed! LastError : 0x%08x", rv);
                return TSR_RECV_FAILED;
            }
            rv = pDrives->Read(pRec->hFile, pSector, SD_SECTOR_LEN);
            if (rv != 0) {
                nLastError = rv;
                continue;
            }
            if (std::memcmp(pSector, kSdResponseSignature, 16) == 0)
                bResponse = true;
            else
                bForeign = true;
        }
        if (!bResponse) {
            // The logged error stays 0 when no read failed and the attempts were used up by
            // foreign sectors.
            TS_LOG(TS_LOG_ERR, "CDevSD::__SendAPDU#ReadFile failed! LastError : 0x%08x", nLastError);
            return TSR_RECV_FAILED;
        }
        if (pSector[16] != kSdBusy)
            break;
    }

    // The result is computed before the scoped wipe clears the sector, so the parser still sees
    // the answer.
    return SdParseResponseSector(pSector, resp, respLen);
}

TSRV SdParseResponseSector(const u8* sector, u8* resp, u32* respLen)
{
    // Data and status word must lie inside the sector.
    const u32 nData = static_cast<u32>(sector[20]) << 8 | sector[21];
    // The length is big-endian, unlike the descriptor's fields. With 00 10 there are 16 data bytes
    // at offsets 22 to 37 and the status word at 38 and 39. This check must precede the copy, as
    // the length comes from the card.
    if (nData > SD_MAX_ANSWER_DATA) {
        TS_LOG(TS_LOG_ERR, "CDevSD::__SendAPDU answer length %u beyond the sector", nData);
        return TSR_RECV_FAILED;
    }
    // *respLen is the room on entry and the data length on success; on either error it is left as
    // it was.
    if (nData > *respLen) {
        // The header up to the length field only: the data after it are the token's answer.
        LogBytes("BuffTooSmall-32:", sector, kSdAnswerHeader);
        return TSR_BUFFER_TOO_SMALL;
    }
    if (nData != 0)
        std::memcpy(resp, sector + kSdAnswerHeader, nData);
    *respLen = nData;
    return CARD_SW(static_cast<u16>(sector[kSdAnswerHeader + nData] << 8 | sector[kSdAnswerHeader + 1 + nData]));
}

TSRV SDEnumerate(u32 type, std::vector<std::string>* names)
{
    (void)type;
    char szList[TS_DEV_NAME_LEN] = {0};
    u32 nSize = sizeof(szList), nCount = 0;
    const TSRV tsrv = CDevSD::EnumDevice(szList, &nSize, &nCount);
    if (tsrv != TSR_OK)
        return tsrv;
    // Entries lie three bytes apart and the explicit length 2 leaves out the NUL, so the second
    // name is read from offset 3. Names are appended to whatever the vector already holds.
    for (u32 i = 0; i < nCount; ++i)
        names->emplace_back(szList + 3 * i, 2);
    return TSR_OK;
}

CDevice* SDCreate(u32 type)
{
    (void)type;
    // Returns null when memory runs out; a new object has no channel until __OpenDevice succeeds.
    return new (std::nothrow) CDevSD();
}
