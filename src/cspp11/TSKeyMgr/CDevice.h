// The device core: every IDevice operation built on one raw exchange that each transport
// supplies (__SendAPDU), the per-device cross-process mutex and the command exchange with
// its status-word handling.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatTypes.h"

// Waits of one command exchange and of a transport open for the device lock.
#define DEV_LOCK_TIMEOUT_MS         60000u
#define DEV_OPEN_LOCK_TIMEOUT_MS    10000u
// Response room of the commands that name none.
#define DEV_RESP_LEN                2048u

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
};

// Appends two upper-case hexadecimal digits per byte, high nibble first; returns the
// text's length.
u32 BytesToHexString(std::string& text, const u8* bytes, u32* count);
