// The device core: every IDevice operation built on one raw exchange that each transport
// supplies (__SendAPDU), the per-device cross-process mutex and the command exchange with
// its status-word handling.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "crypto/SoftHash.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatTypes.h"

// Waits of one command exchange and of a transport open for the device lock.
#define DEV_LOCK_TIMEOUT_MS 60000u
#define DEV_OPEN_LOCK_TIMEOUT_MS 10000u
// Response room of the commands that name none.
#define DEV_RESP_LEN 2048u

// The files of an application directory.
constexpr u16 FID_APP_BASE = 0x4F02;  // + i (i < 16): the application directories
constexpr u16 FID_KEYFILE = 0x0000;
constexpr u16 FID_DATA_INFO = 0xEF60;
constexpr u16 CONFIGFILE = 0x5E00;
constexpr u16 FID_USERFILE_BASE = 0x5E01;  // + i (i < 16)
constexpr u16 FID_PUBKEY_EXCH = 0xEF21;    // + 2n for container n; signature key one above
constexpr u16 FID_PUBKEY_SIGN = 0xEF22;
constexpr u16 FID_PRIKEY_EXCH = 0xEF11;
constexpr u16 FID_PRIKEY_SIGN = 0xEF12;
constexpr u16 FID_CERT_EXCH = 0xEF31;
constexpr u16 FID_CERT_SIGN = 0xEF32;
constexpr u16 FID_ROOTCERT_BASE = 0xEF41;  // + n
constexpr u16 FID_DATAOBJ_BASE = 0xEF61;   // + k (k < 10)
#define APP_MAX_CONTAINERS 6u
#define APP_KEYFILE_SIZE 0x300u
#define APP_DATA_INFO_SIZE 32u
#define APP_CONTAINERINFO_SIZE 1590u
#define APP_KEY_FILE_SIZE 0x400u  // each public- and private-key file
// A retry count fills one nibble of a PIN record's retry byte.
#define APP_MAX_PIN_RETRIES 15u

// Secure messaging: PIN keys and the transfer key are two-key triple-DES keys, challenges
// are 8 bytes and the MAC of a command is 4.
#define SM_KEY_LEN 16u
#define SM_CHALLENGE_LEN 8u
#define SM_MAC_LEN 4u
#define SM_BLOCK_LEN 8u
// The longest MAC input: a short command with its full data field.
#define SM_MAC_INPUT_MAX (5u + 255u)

#pragma pack(push, 1)
// One record of an application key file, as WRITE KEY installs it.
struct KeyLoadRecord {
    u8 ID;        // key id, P2 of WRITE KEY
    u8 byKeyLen;  // 16
    // The 21 data bytes of WRITE KEY.
    u8 KeyType;
    u8 byData2;
    u8 byData3;
    u8 byRetry;  // PINs: (n << 4) | n
    u8 byData5;
    u8 byKey[SM_KEY_LEN];
};
#pragma pack(pop)
static_assert(sizeof(KeyLoadRecord) == 23, "key record layout");

class CDevice : public IDevice {
public:
    ~CDevice() override;

    void Release() override;
    void FreeBuffer(void* buf) override;
    TSRV GetDevType(u32* type) override;
    TSRV GetATR(char* out) override;
    TSRV LockDev(u32* timeoutMs) override;
    TSRV UnlockDev() override;
    TSRV Reserved() override;
    TSRV GetDevName(char* out) override;
    TSRV GetSlotID(u32* out) override;
    TSRV SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen) override;

    TSRV GetDevInfo(DeviceInfoRecord* out) override;
    TSRV GetCapabilities(u32* symBits, u32* asymBits, u32* hashBits) override;
    TSRV SetConfigInfo(const u8* record, u32* toToken) override;
    TSRV GetConfigInfo(u8* out, u32* fromToken) override;
    TSRV SetLabel(const char* label) override;
    TSRV GetLabel(char* out) override;
    TSRV GetSN(char* out) override;
    TSRV GetSNEx(char* out) override;
    TSRV GetChallenge(u8* out, u8* length) override;

    TSRV ChangeDevAuthKeyWithDefaultKEK(u32* algId, const u8* key, u32* keyLength) override;
    TSRV ChangeDevAuthKey(const u8* data, u32 length) override;
    TSRV DevAuth(const u8* data, u32* length) override;
    TSRV GetPinTryCounter(u32* remaining) override;
    TSRV VerifyPIN(const char* pin, u32* pinType) override;
    TSRV GetPINInfo(PinInfo* out, u32* pinType) override;
    u32 GetLoginState() override;
    TSRV ChangePIN(const char* oldPin, const char* newPin, u32* pinType) override;
    TSRV UnlockPIN(const char* adminPin, const char* newUserPin) override;
    TSRV ClearSecueState() override;

    TSRV CreateFile(u32* kind, u16* fid, u32* size, u32* readRights, u32* writeRights) override;
    TSRV CreateApp(u16* fid, u32* size, u32* readRights, u32* writeRights, const char* adminPin, u32 adminRetries,
                   const char* userPin, u32 userRetries) override;
    TSRV CreateAppFiles(const char* adminPin, u32 adminRetries, const char* userPin, u32 userRetries) override;
    TSRV DeleteApp(u16* fid) override;
    TSRV CreateContainer(u8 index, u32 deleteCertificates) override;
    TSRV DeleteContainer(u8 index) override;
    TSRV DeleteFile(u16* fid) override;
    TSRV SelectFile(u16* fid) override;
    TSRV ReadFile(u16* fid, u16* offset, u8* out, u32* length, u32* mode) override;
    TSRV WriteFile(u16* fid, u16* offset, const u8* data, u32* length, u32* mode) override;

    TSRV GenAsymKeyPair(u32* algId, u16* pubFid, u16* priFid, u8** pubKey, u32* pubKeyLength) override;
    TSRV UnsupportedAsymOp() override;
    TSRV ExportPublicKey(u16* fid, u8* out, u32* outLength) override;
    TSRV SendAsymKeyCommand(u32* isPublic, u32* algId, u16* fid, const u8* data, u32* length) override;
    TSRV RSAPriKeyOperation(u16* fid, const u8* in, u32* inLength, u8* out, u32* outLength) override;
    TSRV ExtPubKeyVerify(const u8* pubKey, u32 pubKeyLength, const u8* data, u32* dataLength, const u8* sig,
                         u32* sigLength) override;
    TSRV VerifyByKeyFid(u16* fid, const u8* data, u32* dataLength, const u8* sig, u32* sigLength) override;
    TSRV ExtRSAVerify(const u8* pubKey, u32 pubKeyLength, const u8* sig, u32* sigLength, u8* out,
                      u32* outLength) override;
    TSRV PubKeyEncryptByFid(u16* fid, const u8* in, u32* inLength, u8* out, u32* outLength, u32* isRSA) override;
    TSRV AsymDecrypt(u16* fid, const u8* in, u32* inLength, u8* out, u32* outLength, u32* isRSA) override;

    TSRV ImportSessionKey(u16* wrapFid, u32* algId, const u8* key, u32* keyLength, u16* keyId) override;
    TSRV GenSessionKeyWrapped(u32* algId, const u8* pubKey, u8* wrappedKey, u32* keyLength, u16* keyId) override;
    TSRV DestroySessionKey(u16* keyId) override;
    TSRV UnsupportedKeyOp1() override;
    TSRV UnsupportedKeyOp2() override;
    TSRV UnsupportedKeyOp3() override;
    TSRV SymEncryptInit(u16* keyId, u32* mode, const u8* iv, u32* ivLength) override;
    TSRV SymEncryptUpdate(const u8* in, u32* length, u8* out, u32* outLength) override;
    TSRV SymEncryptFinal(const u8* in, u32* length, u8* out, u32* outLength) override;
    TSRV SymCryptByKeyId(u16 keyId, u32 encrypt, const u8* iv, u32 ivLength, const u8* in, u32 length, u8* out,
                         u32* outLength) override;
    TSRV SymDecryptInit(u16* keyId, u32* mode, const u8* iv, u32* ivLength) override;
    TSRV SymDecryptUpdate(const u8* in, u32* length, u8* out, u32* outLength) override;
    TSRV SymDecryptFinal(const u8* in, u32* length, u8* out, u32* outLength) override;
    TSRV UnsupportedSymOp1() override;
    TSRV UnsupportedSymOp2() override;
    TSRV UnsupportedSymOp3() override;

    TSRV Digest(u32* algId, const u8* data, u32* length, u8* out, u32* outLength) override;
    TSRV DigestInit(u32* algId) override;
    TSRV DigestUpdate(const u8* data, u32* length) override;
    TSRV DigestFinal(const u8* data, u8* length, u8* out, u32* outLength) override;

    TSRV ExtECCEncrypt(const ECCPUBLICKEYBLOB* pubKey, const u8* data, u32 dataLength, u8* out,
                       u32* outLength) override;
    TSRV ExtRSAPubKeyOperation(const u8* pubKey, u32 pubKeyLength, const u8* in, u32* inLength, u8* out,
                               u32 outRoom) override;
    TSRV ExtRSAPriKeyOperation(const u8* priKey, u32 priKeyLength, const u8* in, u32* inLength, u8* out,
                               u32 outRoom) override;
    TSRV EccDecrypt(u16 fid, const ECCCIPHERBLOB* cipher, u8* out, u32* outLength) override;
    TSRV EccSignData(u16 fid, const u8* digest, u32* digestLength, u8* sig) override;
    TSRV ExtEccSign(const u8* priKey, u32 priKeyLength, const u8* digest, u32 digestLength, u8* sig) override;
    TSRV ExtECCDecrypt(const u8* priKey, u32 priKeyLength, const u8* c1, u32 c1Length, const u8* c2, u32 c2Length,
                       const u8* c3, u32 c3Length, u8* out, u32* outLength) override;

    TSRV GetCurrentDFFid(u16* out) override;
    TSRV GetFileInfo(FileInfoRecord* out, u32* selector) override;
    TSRV GenExtRSAKey(u32 bits, u8* out, u32* outLength) override;
    TSRV CreateCert(u16 fid, u32 size) override;
    TSRV DeleteFileByFID(u16 fid) override;
    TSRV GetAvailableRoom(u32* out) override;
    TSRV DeleteCurrentApp() override;
    TSRV CreateDataFile(u16 fid, u32 size) override;

    // CDevice's own operations.
    virtual TSRV SymCryptUpdateBlock(const u8* in, u32* length, u8* out, u32* outLength);

    // Commands of the key, cipher and digest operations; their command buffers are wiped
    // before they return, since these commands carry keys and plaintext.
    // One short command CLA INS P1 P2 with P3 = dataLen (at most 255) and the data; the
    // reply in resp (room *respLen on entry, its length on success).
    TSRV _KeyCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 dataLen, u8* resp, u32* respLen);
    // Data in pieces of 128 bytes under one CLA INS P1: P2 00 for the first whole piece, 01
    // for the later ones, then the closing P2 02 with the length mod 128 remaining bytes
    // (Lc 00 when none). Data shorter than 128 bytes go whole with P2 00, then the closing
    // command without data. The first failure ends the chain; resp receives the reply to
    // the closing command.
    TSRV _SendChained(u8 cla, u8 ins, u8 p1, const u8* data, u32 length, u8* resp, u32* respLen);
    // Transport primitives. __OpenDevice opens the transport for a device name as the
    // enumeration listed it; __CloseDevice closes it (nothing when closed); __SendAPDU is
    // one raw exchange without chaining: on entry *respLen is the room in resp; when the card
    // answered, the data without the status word are in resp, *respLen is their length and
    // the result is 0 for 9000, else CARD_SW. Data that do not fit: TSR_BUFFER_TOO_SMALL
    // and nothing copied. A command whose first four bytes are zero asks for the answer to
    // reset.
    virtual TSRV __OpenDevice(const char* name) = 0;
    virtual void __CloseDevice() = 0;
    virtual TSRV __SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen) = 0;
    virtual TSRV _WriteFile(u16* fid, u16* offset, const u8* data, u32* length, u32* mode);

    // Checks the name and slot id, creates the per-device mutex and opens the transport
    // under it. Called once, by IDevice::CreateIDevice, on a new transport object.
    TSRV _CreateDevice(const char* name, u32* slotId);
    // The per-device mutex of a device name: SM3 of the upper-cased "TS_Ukey_Mutex_<name>"
    // as 64 hexadecimal digits. False with *out null when it cannot be created.
    static bool _CreateDeviceMutex(const char* name, plat::HANDLE_T* out);
    // The object name of that mutex (before the platform's isolation prefix).
    static void DeviceMutexName(const char* name, char out[65]);

    // File workers.
    TSRV _CreateFile(u16* fid, CreateFileInfo* info);
    TSRV _SelectFile(u16* fid);
    TSRV _ReadFile(u16* fid, u16* offset, u8* out, u32* length, u32* mode);
    TSRV _ReadBinary(u8 offset[2], u8* out, u8* length, u32* mode);
    TSRV _UpdateBinary(u16 offset, const u8* data, u32 length, u32 mode);
    // Reads the whole selected file into a new buffer (freed with FreeBuffer).
    TSRV _ReadWholeFile(u8** out, u32* length);
    TSRV _ZeroBinary(u16 fid, u32 length);
    TSRV _GetSN(char* out);

    // Key loading: the seven records of an application key file in the current directory,
    // and one WRITE KEY.
    TSRV _LoadSafeAppKeys(const char* adminPin, u32* adminPinLength, const char* userPin, u32* userPinLength,
                          u32* adminRetries, u32* userRetries);
    TSRV _WriteKey(KeyLoadRecord* record);

    // Secure messaging. Every key and digest written by these is the caller's to wipe.
    // The SHA-1 digest of a PIN's characters.
    static TSRV _PinDigest(const char* pin, u32 length, u8 digest[SHA1_DIGEST_LEN]);
    // The PIN key: the first 16 bytes of that digest.
    static TSRV _PinKey(const char* pin, u32 length, u8 key[SM_KEY_LEN]);
    // The transfer key: the installation's key string derived with selector 112.
    static TSRV _TransferKey(u8 key[SM_KEY_LEN]);
    // The MAC of a command or a reply: the input padded with 80 and zero bytes to a whole
    // number of blocks (always at least one byte), triple-DES CBC under the key with the
    // challenge as initial value; the first 4 bytes of the last block. At most
    // SM_MAC_INPUT_MAX input bytes.
    static TSRV _CommandMac(const u8 key[SM_KEY_LEN], const u8 challenge[SM_CHALLENGE_LEN], const u8* data, u32 length,
                            u8 mac[SM_MAC_LEN]);
    // 8 bytes of card challenge.
    TSRV _Challenge(u8 out[SM_CHALLENGE_LEN]);
    // Appends the MAC of the cmdLen bytes at cmd (header, Lc without the MAC, data), raises
    // Lc by 4 and sends the command; cmd needs room for the 4 more bytes. The data with the
    // MAC must fit a short command.
    TSRV _SendWithMac(u8* cmd, u32 cmdLen, const u8 key[SM_KEY_LEN], const u8 challenge[SM_CHALLENGE_LEN]);

protected:
    CDevice();

    char m_szDevName[TS_DEV_NAME_LEN];
    plat::HANDLE_T m_hMutex;
    u32 m_ulSlotID;
    u32 m_ulDigestAlgID;
    u8 m_byConfigInfo[DEV_CONFIG_INFO_LEN];
    u32 m_ulEccSignForm;
    // Nesting of this object's LockDev calls still held; changed only by the thread that
    // owns the mutex, so that the destructor can give back what its thread still holds.
    std::atomic<int32_t> m_nLockDepth;
    // Set by a transport whose device name is stored as the transport found it, not
    // upper-cased (a reader name must be passed back to the service as listed).
    bool m_bKeepNameCase;
    // How long one command exchange waits for the device lock.
    u32 m_ulExchangeLockMs;

private:
    CDevice(const CDevice&) = delete;
    CDevice& operator=(const CDevice&) = delete;

    // One raw exchange with the room checked: a transport that reports more data than the
    // room it was given is refused.
    TSRV Exchange(const u8* cmd, u32 cmdLen, u8* resp, u32 room, u32* got);
    // SendAPDU of a command built here, with its response room.
    TSRV Transmit(const u8* cmd, u32 cmdLen, u8* resp, u32* respLen);

    // File workers of the protected transfer and of the token's own application layout.
    TSRV ReadBinaryProtected(const u8 offset[2], u8* out, u8* length);
    TSRV UpdateBinaryProtected(u16 offset, const u8* data, u32 length);
    TSRV CreateOwnLayoutApp(u16* fid, u32 size);
};

// Appends two upper-case hexadecimal digits per byte, high nibble first; returns the
// text's length.
u32 BytesToHexString(std::string& text, const u8* bytes, u32* count);

// The RSA private exponent d = e^-1 mod ((p - 1)(q - 1)) as bits / 8 big-endian bytes,
// zero-padded on the left, from the primes p and q (bits / 16 bytes each) and the
// public exponent e (4 bytes), all big-endian. bits is 1024 or 2048.
TSRV BuildRSAPrivateExponent(u8* d, const u8* p, const u8* q, const u8* e, int32_t bits);
