// The SD-card transport (type 16): a removable drive that holds the channel file
// "PlaceHolder.key". The token watches one 512-byte sector of it, the communication
// sector: the host writes a command sector there and reads the sector back until the token
// replaced it with its response sector. The device name is the drive letter with its colon.
#pragma once

#include <string>
#include <vector>

#include "cspp11/TSKeyMgr/CDevice.h"
#include "platform/PlatDrives.h"

#define SD_PLACEHOLDER_NAME "PlaceHolder.key"
#define SD_SECTOR_LEN 512u
#define SD_MAX_APDU 492u         // a command sector holds 20 bytes of header and the APDU
#define SD_MAX_ANSWER_DATA 488u  // a response sector holds 22 bytes of header, data and SW
#define SD_MIN_DRIVE_SIZE 0x500000ull
#define SD_DRIVE_NAME_ROOM 20u
#define SD_POLL_LIMIT_MS 50000u
#define SD_READ_ATTEMPTS 5u

// The signatures of the channel sectors.
extern const u8 kSdPlaceholderSignature[16];
extern const u8 kSdCommandSignature[16];
extern const u8 kSdResponseSignature[16];

// One open channel.
struct SdHandleRecord {
    plat::SECTOR_FILE hFile;
    u32 ulCommOffset;
    u8* pbySector;  // SD_SECTOR_LEN bytes, page-aligned
    char szDrive[SD_DRIVE_NAME_ROOM];
};

class CDevSD : public CDevice {
public:
    CDevSD();
    ~CDevSD() override;

    TSRV GetDevType(u32* type) override;

    // The accepted drives as a multi-string of names ("E:" NUL ... NUL). Without a buffer
    // it counts and sizes only. 0, TSR_INVALID_PARAM, TSR_SD_DRIVE_LIST or
    // TSR_BUFFER_TOO_SMALL.
    static TSRV EnumDevice(char* buffer, u32* size, u32* count);
    static bool IsOpenHandle(const SdHandleRecord* record);
    // Writes the reload-response command sector.
    static TSRV SendReloadResponseCmd(plat::SECTOR_FILE file, u32 commOffset, u8* sector);
    // Forgets the first enumeration (tests of the channel before any enumeration).
    static void ResetForTests();

    TSRV __OpenDevice(const char* name) override;
    void __CloseDevice() override;
    TSRV __SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen) override;

private:
    SdHandleRecord* m_pRecord;
    bool m_bClosed;  // a channel was open and is closed
};

// Checks the placeholder file of a drive ("E:", "E:\") and returns its descriptor's values.
TSRV CheckPHFileAndLoadCommOffset(const char* drive, u32* commOffset, u64* a, u64* b);

// The answer of a ready response sector (SD_SECTOR_LEN bytes): its data copied to resp
// (room *respLen) and its status word; TSR_RECV_FAILED for a length beyond the sector,
// TSR_BUFFER_TOO_SMALL when the data do not fit.
TSRV SdParseResponseSector(const u8* sector, u8* resp, u32* respLen);

TSRV SDEnumerate(u32 type, std::vector<std::string>* names);
CDevice* SDCreate(u32 type);
