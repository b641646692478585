// The token command interface: the only way any component talks to a token. Every
// operation builds one or more command APDUs and sends them through SendAPDU; the order
// of the virtual operations is fixed and every implementation keeps it.
//
// Results are internal codes (TSResult.h): 0, 0xE2000xxx for the library's own failures,
// CARD_SW(sw) for a status word other than 9000.
#pragma once

#include <cstdint>

#include "common/base/TSResult.h"
#include "crypto/AlgId.h"
#include "cspp11/TSKeyMgr/TokenLayout.h"

// The Windows headers (which the public header pulls in there) name two of the
// operations below as macros for their own functions; in code that sees this interface
// the names are the device's. Include this header after those headers.
#ifdef CreateFile
#undef CreateFile
#endif
#ifdef DeleteFile
#undef DeleteFile
#endif

// The standard's records used by a few operations (declared in the public header).
struct Struct_ECCPUBLICKEYBLOB;
struct Struct_ECCCIPHERBLOB;
typedef struct Struct_ECCPUBLICKEYBLOB ECCPUBLICKEYBLOB;
typedef struct Struct_ECCCIPHERBLOB ECCCIPHERBLOB;

// Device types, also the bits of an enumeration mask.
#define DEV_TYPE_UDK_DISK 1u   // disk-class USB mass storage
#define DEV_TYPE_UDK_CDROM 2u  // CD-ROM-class USB mass storage
#define DEV_TYPE_HID 4u
#define DEV_TYPE_CCID 8u  // PC/SC reader
#define DEV_TYPE_SD 16u   // SD-card file channel
#define DEV_TYPE_ALL 0x1Fu
// What every caller enumerates: CD-ROM-class mass storage, PC/SC readers, SD cards.
#define DEV_ENUM_MASK 0x1Au

// The largest slot id, and the number of names a USB or PC/SC enumerator returns at most.
#define TS_MAX_DEV_SUM 12u
// Device name fields: at most 259 characters and a terminator.
#define TS_DEV_NAME_LEN 260u

#define FILE_CLASS_DF 1u

// FileTransferMode.
#define FILE_TRANSFER_PLAIN 1u
#define FILE_TRANSFER_PROTECTED 2u

// File data moves in pieces of at most this many bytes per command.
#define FILE_PIECE_LEN 128u

#define DEV_CONFIG_INFO_LEN 160u
// Room a caller gives GetSN and GetLabel: 32 characters and a terminator.
#define DEV_SN_TEXT_LEN 33u
#define DEV_LABEL_TEXT_LEN 33u
#define DEV_LABEL_MAX_LEN 32u
// Longest answer to reset GetATR accepts (ISO/IEC 7816-3), and the room of its text.
#define DEV_ATR_MAX_LEN 33u
#define DEV_ATR_TEXT_LEN (2u * DEV_ATR_MAX_LEN + 1u)

#pragma pack(push, 1)

// One entry of an enumeration into records.
struct DeviceEnumRecord {
    char szName[TS_DEV_NAME_LEN];
    u32 ulType;
    u32 ulIndex;  // position in the whole list, from 0
};

// The device information that the SKF interface turns into DEVINFO.
struct DeviceInfoRecord {
    u8 byVersionMajor;
    u8 byVersionMinor;
    char szManufacturer[64];
    char szIssuer[64];
    char szLabel[32];
    char szSerialNumber[32];
    u8 byHWVersionMajor;
    u8 byHWVersionMinor;
    u8 byFirmwareVersionMajor;
    u8 byFirmwareVersionMinor;
    u8 byDevAuthAlg;
    u32 ulAlgSymCap;
    u32 ulAlgAsymCap;
    u32 ulAlgHashCap;
    u32 ulTotalSpace;
    u32 ulFreeSpace;
    u32 ulMaxECCBufferSize;
    u32 ulMaxBufferSize;
    u8 byReserved[64];
};

// The answer of GET FILE INFO for the selected file (words big-endian in the reply).
struct FileInfoRecord {
    u16 wFirst;
    u16 wFileSize;
    u16 wThird;
    u8 byRest[4];
};

#pragma pack(pop)

static_assert(sizeof(DeviceEnumRecord) == 268, "enumeration record layout");
static_assert(sizeof(DeviceInfoRecord) == 291, "device information layout");
static_assert(sizeof(FileInfoRecord) == 10, "file information layout");

// Try counters of a PIN.
struct PinInfo {
    u32 ulChanged;  // 1 when the PIN is no longer the default one
    u8 byMaxTries;
    u8 byRemainingTries;
};

// The description of a file to create.
struct CreateFileInfo {
    u32 ulClass;  // 0 to 7
    u32 ulSize;   // sent as 16 bits
    u8 byAccess[4];
    u8 byExtra[3];
};

class IDevice {
public:
    virtual ~IDevice() {}

    // Deletes the object; the single holder releases it once.
    virtual void Release() = 0;
    // Frees a buffer that an operation allocated for the caller.
    virtual void FreeBuffer(void* buf) = 0;
    virtual TSRV GetDevType(u32* type) = 0;
    // The answer to reset as upper-case hexadecimal text (room: DEV_ATR_TEXT_LEN).
    virtual TSRV GetATR(char* out) = 0;
    // The per-device mutex: each successful LockDev needs one UnlockDev.
    virtual TSRV LockDev(u32* timeoutMs) = 0;
    virtual TSRV UnlockDev() = 0;
    virtual TSRV Reserved() = 0;
    // Copies the device name (room: TS_DEV_NAME_LEN).
    virtual TSRV GetDevName(char* out) = 0;
    virtual TSRV GetSlotID(u32* out) = 0;
    // One command exchange: *respLen is the room on entry and, on success only, the number
    // of response data bytes.
    virtual TSRV SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen) = 0;

    // Device information.
    virtual TSRV GetDevInfo(DeviceInfoRecord* out) = 0;
    virtual TSRV GetCapabilities(u32* symBits, u32* asymBits, u32* hashBits) = 0;
    virtual TSRV SetConfigInfo(const u8* record, u32* toToken) = 0;
    virtual TSRV GetConfigInfo(u8* out, u32* fromToken) = 0;
    virtual TSRV SetLabel(const char* label) = 0;
    virtual TSRV GetLabel(char* out) = 0;
    virtual TSRV GetSN(char* out) = 0;
    virtual TSRV GetSNEx(char* out) = 0;
    virtual TSRV GetChallenge(u8* out, u8* length) = 0;

    // Device authentication and PINs.
    virtual TSRV ChangeDevAuthKeyWithDefaultKEK(u32* algId, const u8* key, u32* keyLength) = 0;
    virtual TSRV ChangeDevAuthKey(const u8* data, u32 length) = 0;
    virtual TSRV DevAuth(const u8* data, u32* length) = 0;
    virtual TSRV GetPinTryCounter(u32* remaining) = 0;
    virtual TSRV VerifyPIN(const char* pin, u32* pinType) = 0;
    virtual TSRV GetPINInfo(PinInfo* out, u32* pinType) = 0;
    virtual u32 GetLoginState() = 0;
    virtual TSRV ChangePIN(const char* oldPin, const char* newPin, u32* pinType) = 0;
    virtual TSRV UnlockPIN(const char* adminPin, const char* newUserPin) = 0;
    virtual TSRV ClearSecueState() = 0;

    // Files, applications and containers.
    virtual TSRV CreateFile(u32* kind, u16* fid, u32* size, u32* readRights, u32* writeRights) = 0;
    virtual TSRV CreateApp(u16* fid, u32* size, u32* readRights, u32* writeRights, const char* adminPin,
                           u32 adminRetries, const char* userPin, u32 userRetries) = 0;
    virtual TSRV CreateAppFiles(const char* adminPin, u32 adminRetries, const char* userPin, u32 userRetries) = 0;
    virtual TSRV DeleteApp(u16* fid) = 0;
    virtual TSRV CreateContainer(u8 index, u32 deleteCertificates) = 0;
    virtual TSRV DeleteContainer(u8 index) = 0;
    virtual TSRV DeleteFile(u16* fid) = 0;
    virtual TSRV SelectFile(u16* fid) = 0;
    // *length: bytes wanted on entry, bytes read on return.
    virtual TSRV ReadFile(u16* fid, u16* offset, u8* out, u32* length, u32* mode) = 0;
    virtual TSRV WriteFile(u16* fid, u16* offset, const u8* data, u32* length, u32* mode) = 0;

    // Asymmetric keys.
    virtual TSRV GenAsymKeyPair(u32* algId, u16* pubFid, u16* priFid, u8** pubKey, u32* pubKeyLength) = 0;
    virtual TSRV UnsupportedAsymOp() = 0;
    virtual TSRV ExportPublicKey(u16* fid, u8* out, u32* outLength) = 0;
    virtual TSRV SendAsymKeyCommand(u32* isPublic, u32* algId, u16* fid, const u8* data, u32* length) = 0;
    virtual TSRV RSAPriKeyOperation(u16* fid, const u8* in, u32* inLength, u8* out, u32* outLength) = 0;
    virtual TSRV ExtPubKeyVerify(const u8* pubKey, u32 pubKeyLength, const u8* data, u32* dataLength, const u8* sig,
                                 u32* sigLength) = 0;
    virtual TSRV VerifyByKeyFid(u16* fid, const u8* data, u32* dataLength, const u8* sig, u32* sigLength) = 0;
    virtual TSRV ExtRSAVerify(const u8* pubKey, u32 pubKeyLength, const u8* sig, u32* sigLength, u8* out,
                              u32* outLength) = 0;
    virtual TSRV PubKeyEncryptByFid(u16* fid, const u8* in, u32* inLength, u8* out, u32* outLength, u32* isRSA) = 0;
    virtual TSRV AsymDecrypt(u16* fid, const u8* in, u32* inLength, u8* out, u32* outLength, u32* isRSA) = 0;

    // Session keys and token ciphers.
    virtual TSRV ImportSessionKey(u16* wrapFid, u32* algId, const u8* key, u32* keyLength, u16* keyId) = 0;
    virtual TSRV GenSessionKeyWrapped(u32* algId, const u8* pubKey, u8* wrappedKey, u32* keyLength, u16* keyId) = 0;
    virtual TSRV DestroySessionKey(u16* keyId) = 0;
    virtual TSRV UnsupportedKeyOp1() = 0;
    virtual TSRV UnsupportedKeyOp2() = 0;
    virtual TSRV UnsupportedKeyOp3() = 0;
    virtual TSRV SymEncryptInit(u16* keyId, u32* mode, const u8* iv, u32* ivLength) = 0;
    virtual TSRV SymEncryptUpdate(const u8* in, u32* length, u8* out, u32* outLength) = 0;
    virtual TSRV SymEncryptFinal(const u8* in, u32* length, u8* out, u32* outLength) = 0;
    virtual TSRV SymCryptByKeyId(u16 keyId, u32 encrypt, const u8* iv, u32 ivLength, const u8* in, u32 length, u8* out,
                                 u32* outLength) = 0;
    virtual TSRV SymDecryptInit(u16* keyId, u32* mode, const u8* iv, u32* ivLength) = 0;
    virtual TSRV SymDecryptUpdate(const u8* in, u32* length, u8* out, u32* outLength) = 0;
    virtual TSRV SymDecryptFinal(const u8* in, u32* length, u8* out, u32* outLength) = 0;
    virtual TSRV UnsupportedSymOp1() = 0;
    virtual TSRV UnsupportedSymOp2() = 0;
    virtual TSRV UnsupportedSymOp3() = 0;

    // Token digests.
    virtual TSRV Digest(u32* algId, const u8* data, u32* length, u8* out, u32* outLength) = 0;
    virtual TSRV DigestInit(u32* algId) = 0;
    virtual TSRV DigestUpdate(const u8* data, u32* length) = 0;
    virtual TSRV DigestFinal(const u8* data, u8* length, u8* out, u32* outLength) = 0;

    // Operations with a caller's key, and SM2 with a key file.
    virtual TSRV ExtECCEncrypt(const ECCPUBLICKEYBLOB* pubKey, const u8* data, u32 dataLength, u8* out,
                               u32* outLength) = 0;
    virtual TSRV ExtRSAPubKeyOperation(const u8* pubKey, u32 pubKeyLength, const u8* in, u32* inLength, u8* out,
                                       u32 outRoom) = 0;
    virtual TSRV ExtRSAPriKeyOperation(const u8* priKey, u32 priKeyLength, const u8* in, u32* inLength, u8* out,
                                       u32 outRoom) = 0;
    virtual TSRV EccDecrypt(u16 fid, const ECCCIPHERBLOB* cipher, u8* out, u32* outLength) = 0;
    virtual TSRV EccSignData(u16 fid, const u8* digest, u32* digestLength, u8* sig) = 0;
    virtual TSRV ExtEccSign(const u8* priKey, u32 priKeyLength, const u8* digest, u32 digestLength, u8* sig) = 0;
    virtual TSRV ExtECCDecrypt(const u8* priKey, u32 priKeyLength, const u8* c1, u32 c1Length, const u8* c2,
                               u32 c2Length, const u8* c3, u32 c3Length, u8* out, u32* outLength) = 0;

    virtual TSRV GetCurrentDFFid(u16* out) = 0;
    virtual TSRV GetFileInfo(FileInfoRecord* out, u32* selector) = 0;
    virtual TSRV GenExtRSAKey(u32 bits, u8* out, u32* outLength) = 0;
    virtual TSRV CreateCert(u16 fid, u32 size) = 0;
    virtual TSRV DeleteFileByFID(u16 fid) = 0;
    virtual TSRV GetAvailableRoom(u32* out) = 0;
    virtual TSRV DeleteCurrentApp() = 0;
    virtual TSRV CreateDataFile(u16 fid, u32 size) = 0;

    // Lists the devices of the transports in *mask, in the order 1, 2, 8, 4, 16. With a
    // records or names array, *count on entry is its room (entries) and nothing is written
    // past it; *count on return is the number of entries written (without arrays: found).
    // Without records, the names are entered in the process's name-to-type map.
    static TSRV EnumDevice(u32* mask, DeviceEnumRecord* records, char (*names)[TS_DEV_NAME_LEN], u32* count);
    // Creates the transport object for a device name and opens it.
    static TSRV CreateIDevice(const char* name, u32 slotId, IDevice** out);
};
