// The device core: every IDevice operation built on one raw exchange that each transport
// supplies (__SendAPDU), the per-device cross-process mutex and the command exchange with
// its status-word handling.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "crypto/SecureMessaging.h"
#include "crypto/SoftHash.h"
#include "cspp11/TSKeyMgr/IDevice.h"
#include "platform/PlatTypes.h"

// Waits of one command exchange and of a transport open for the device lock.
#define DEV_LOCK_TIMEOUT_MS 60000u
#define DEV_OPEN_LOCK_TIMEOUT_MS 10000u
// Response room of the commands that name none.
#define DEV_RESP_LEN 2048u

static_assert(SM_KEY_LEN == KEY_RECORD_KEY_LEN, "key records hold secure-messaging keys");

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
    // reset. A transport wipes every buffer of its own that held an answer before it
    // returns: answers carry private exponents and plaintext.
    virtual TSRV __OpenDevice(const char* name) = 0;
    virtual void __CloseDevice() = 0;
    virtual TSRV __SendAPDU(const u8* cmd, u32* cmdLen, u8* resp, u32* respLen) = 0;
    virtual TSRV _WriteFile(u16* fid, u16* offset, const u8* data, u32* length, u32* mode);

    // Checks the name and slot id, creates the per-device mutex and opens the transport
    // under it. Called once, by IDevice::CreateIDevice, on a new transport object.
    TSRV _CreateDevice(const char* name, u32* slotId);
    // The per-device mutex of a device name: SM3 of the upper-cased "TS_Ukey_Mutex_<name>"
    // as 64 hexadecimal digits. False with *out null when it cannot be created (its name
    // included).
    static bool _CreateDeviceMutex(const char* name, plat::HANDLE_T* out);
    // The object name of that mutex (before the platform's isolation prefix). A failure of
    // the hash is returned, with out set to the empty text: without the digest, every
    // device would share one mutex.
    static TSRV DeviceMutexName(const char* name, char out[65]);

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

    // Secure messaging (token formatting uses these too). Every key and digest written by
    // these is the caller's to wipe.
    // The SHA-1 digest of a PIN's characters.
    static TSRV PinDigest(const char* pin, u32 length, u8 digest[SHA1_DIGEST_LEN]);
    // The PIN key: the first 16 bytes of that digest.
    static TSRV PinKey(const char* pin, u32 length, u8 key[SM_KEY_LEN]);
    // The transfer key: the installation's key string derived with selector 112.
    static TSRV TransferKey(u8 key[SM_KEY_LEN]);
    // The MAC of a command or a reply: the input padded with 80 and zero bytes to a whole
    // number of blocks (always at least one byte), triple-DES CBC under the key with the
    // challenge as initial value; the first 4 bytes of the last block. At most
    // SM_MAC_INPUT_MAX input bytes.
    static TSRV CommandMac(const u8 key[SM_KEY_LEN], const u8 challenge[SM_CHALLENGE_LEN], const u8* data, u32 length,
                           u8 mac[SM_MAC_LEN]);

protected:
    CDevice();

    // Commands of the key, cipher and digest operations; their command buffers are wiped
    // before they return, since these commands carry keys and plaintext.
    // One short command CLA INS P1 P2 with P3 = dataLen (at most 255) and the data; the
    // reply in resp (room *respLen on entry, its length on success).
    TSRV KeyCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 dataLen, u8* resp, u32* respLen);
    // Data in pieces of 128 bytes under one CLA INS P1: P2 00 for the first whole piece, 01
    // for the later ones, then the closing P2 02 with the length mod 128 remaining bytes
    // (Lc 00 when none). Data shorter than 128 bytes go whole with P2 00, then the closing
    // command without data. The first failure ends the chain; resp receives the reply to
    // the closing command.
    TSRV SendChained(u8 cla, u8 ins, u8 p1, const u8* data, u32 length, u8* resp, u32* respLen);

    // 8 bytes of card challenge.
    TSRV GetCardChallenge(u8 out[SM_CHALLENGE_LEN]);
    // Appends the MAC of the cmdLen bytes at cmd (header, Lc without the MAC, data), raises
    // Lc by 4 and sends the command; cmd needs room for the 4 more bytes. The data with the
    // MAC must fit a short command.
    TSRV SendWithMac(u8* cmd, u32 cmdLen, const u8 key[SM_KEY_LEN], const u8 challenge[SM_CHALLENGE_LEN]);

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
    // Sends the cmdLen bytes of a command built here. The reply goes to resp (room
    // *respLen on entry, its length on success), or to a scratch buffer of DEV_RESP_LEN
    // bytes when resp is null. With bWipe the command's bytes (and the scratch reply) are
    // wiped before the return, whatever the outcome: the command carries a key or a
    // cryptogram.
    TSRV SendCommand(u8* cmd, u32 cmdLen, bool bWipe, u8* resp = nullptr, u32* respLen = nullptr);
    // A reply into the caller's room *outLength: a null out asks for the length only; a
    // smaller room is TSR_BUFFER_TOO_SMALL with nothing copied.
    static TSRV CopyReply(const u8* reply, u32 length, u8* out, u32* outLength);

    // RSA blocks: one block of 128 or 256 bytes under CLA INS P1 (the first piece P2 00,
    // the closing P2 02); and a caller's key uploaded in pieces (P1 80) before one block.
    TSRV SendRSABlock(u8 cla, u8 ins, u8 p1, const u8* block, u32 length, u8* resp, u32* respLen);
    TSRV RunBlockWithKey(u8 ins, const u8* key, u32 keyLength, u8 blockP1, const u8* block, u32 length, u8* resp,
                         u32* respLen);
    // The private-key operations with a key file that PubKeyEncryptByFid and AsymDecrypt
    // share.
    TSRV FidCipher(bool bDecrypt, const u16* fid, const u8* in, const u32* inLength, u8* out, u32* outLength,
                   const u32* isRSA);
    // The init command of both cipher directions.
    TSRV SymInit(u8 direction, const u16* keyId, const u32* mode, const u8* iv, const u32* ivLength);

    // File workers of the protected transfer and of the token's own application layout.
    TSRV ReadBinaryProtected(const u8 offset[2], u8* out, u8* length);
    TSRV UpdateBinaryProtected(u16 offset, const u8* data, u32 length);
    TSRV CreateOwnLayoutApp(u16* fid, u32 size);
};

// Appends two upper-case hexadecimal digits per byte, high nibble first; returns the
// text's length.
u32 BytesToHexString(std::string& text, const u8* bytes, u32* count);
