// The cipher object for ciphers that run on the token (SM1, SM4, SSF33, and DES and triple
// DES when asked for). A token holds three session keys at a time, shared by every process
// that uses it; the slots are arbitrated through the cross-process session-key cache,
// whose record for the token lists each slot's owner (process and object), the token's key
// handle and what the owner is doing. An object keeps a copy of its key enciphered under a
// random key of its own, so that it can import the key again when another object has
// taken its slot. Padding, buffering and, for SM4 in OFB mode, the key stream are handled
// on the host; the blocks are ciphered on the token.
//
// The token's update command carries no key: it continues the context of the last init on
// the token, whoever sent it. So every call that sends updates holds the cache lock from
// its owner check to its last piece, and sends the init again with its own key, mode,
// direction and chaining value unless the token's record in the session-key cache names
// this object as the cipher's last user (value bytes 48 to 63, room the slot entries leave
// free; every object of this library that runs a command of the token's cipher writes
// itself there first). Two objects interleaving their calls never run under each other's
// key or chain, and an object running alone sends its init once per operation. A token
// that lost the context (a reset) answers the first update of a call without the init
// with 6985; the init then goes again and the piece is retried once. Modules that do not
// keep that entry are not seen.
#pragma once

#include <cstdint>

#include "crypto/SymmBase.h"
#include "cspp11/TSCache/ICache.h"

#define HARDSYMM_NONE 0xFFFFFFFFu
#define HARDSYMM_SERIAL_LEN 33u

class CHardSymmBase : public CSymmBase {
public:
    CHardSymmBase();
    ~CHardSymmBase() override;

    TSRV DestroyKey() override;
    u32 IsSymmKeyReady() override;
    TSRV GetKey(u8* pbOut, u32* pulLength) override;
    void SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache) override;
    TSRV SetKey(u32 ulAlgID, const u8* pbKey) override;
    TSRV EncryptInit() override;
    TSRV EncryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength) override;
    TSRV EncryptFinal(u8* pbOut, u32* pulOutLength) override;
    TSRV Encrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength) override;
    TSRV DecryptInit() override;
    TSRV DecryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength, u32 bHoldBack) override;
    TSRV DecryptFinal(u8* pbOut, u32* pulOutLength, u32 bHoldBack) override;
    TSRV Decrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength) override;

    // Enciphers one block on its own (ECB, whatever the key's mode), for callers that do
    // their own chaining: the owner check (the key imported again when its slot was
    // taken), the slot held for the block under the cache lock, then released. An
    // operation under way on the object is not disturbed: its next piece sends its own
    // init again.
    TSRV EncryptBlockECB(const u8* pbIn, u8* pbOut);
    // The CBC chain of a MAC run on the token: the blocks of pbHead || pbIn (at most one
    // block of head, the total a multiple of the block) enciphered in CBC from the chaining
    // value pbChain, whatever the key's mode, in one init and pieces of the token's largest
    // update; pbChain receives the last enciphered block, and stays as it was on failure.
    // As EncryptBlockECB for the slot and an operation under way.
    TSRV ChainCBC(u8* pbChain, const u8* pbHead, u32 ulHeadLen, const u8* pbIn, u32 ulLength);

    // For tests and diagnostics: the slot the object believes it holds (HARDSYMM_NONE
    // without one) and the token's handle of its key (SYMM_NONE without one).
    u32 GetSlotIndex() const { return m_ulSlotIndex; }
    u32 GetKeyHandle() const { return m_usKeyHandle; }
    u32 GetOwnerTag() const { return m_ownEntry.dwOwnerTag; }

protected:
    TSRV CipherPiece(u32 bEncrypt, const u8* pbIn, u32 ulLength, u8* pbOut, u32 bFinal) override;
    TSRV BeginCipher(u32 bEncrypt) override;
    TSRV OneShotLengthError() override { return TSR_DATA_LEN; }

private:
    CHardSymmBase(const CHardSymmBase&) = delete;
    CHardSymmBase& operator=(const CHardSymmBase&) = delete;

    // Takes a slot and imports the key (under the cache lock); on success the own entry and
    // the slot index are set, and on a first import the enciphered copy is kept.
    TSRV ImportSessionKey(const u8* pbKey, u32 ulAlgID, u32 ulKeyLen, u32 bReimport);
    // The entry whose key an import may replace (HARDSYMM_NONE when all are free or in update).
    u32 ChooseVictim(const SessionKeySlotEntry* pEntries) const;
    // Destroys another object's key on the token and frees its entry (cache lock held); a
    // destroy the token refuses leaves both and gives its code.
    TSRV Evict(SessionKeySlotEntry* pEntries, u32 ulIndex);
    // Sets the own slot's state, provided the slot is still this object's; with flag 0 and
    // bDestroy the key is destroyed on the token as well.
    TSRV SetCurrentSessionKeyFlag(u32 ulFlag, u32 bDestroy);
    // The token's three entries; a record that no longer carries the token's serial number
    // is looked up once more, else TSR_KEY_OPERATION_NOT_INITIALIZED.
    TSRV ReadEntries(SessionKeySlotEntry* pEntries);
    // True when the cache still names this object as the owner of its slot.
    bool OwnsSlot();
    // Re-imports the key when another object has taken the slot (cache lock held).
    TSRV EnsureSlot();
    // Sends the init of the operation under way with the current chaining value, and
    // records this object as the cipher's last user.
    TSRV SendInit(u32 bEncrypt);
    // Records this object as the token cipher's last user (cache lock held); bOwnContext:
    // the token's context is now that of the object's operation under way.
    void NoteCipherUser(bool bOwnContext);
    // True when the token's context is still that of the object's operation under way.
    bool OwnsCipherContext();
    // Holds the slot (in update) for a run of the object's own outside its operation
    // (EncryptBlockECB, ChainCBC): owner check, flag 2; the caller then sends its commands
    // and calls EndSideRun. Cache lock taken here and given back by EndSideRun.
    TSRV BeginSideRun();
    void EndSideRun();
    // Ends the operation and marks the slot idle; returns rv.
    TSRV Fail(TSRV rv);
    // Ends the operation with flag 3 when pbOut was given or rv is a failure.
    TSRV Finish(u8* pbOut, TSRV rv);
    // Holds the slot for a call that sends pieces: the cache lock stays held (the caller
    // releases it with UnlockCache) and the next piece re-sends the init.
    TSRV HoldForPieces();
    void UnlockCache();
    // SM4-OFB key stream run from the host.
    TSRV CryptStream(u32 bEncrypt, u32 bStreaming, const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength);
    // Encrypt and Decrypt without their log lines.
    TSRV CryptUpdate(u32 bEncrypt, const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength);
    static void XorBuffers(u8* pbOut, const u8* pbA, const u8* pbB, u32 ulLength);
    bool IsOfbStream() const { return m_bOfbStream != 0; }
    u32 RecordKeyLen() const;

    IDevice* m_pIDevice;
    u32 m_bIVPending;
    u32 m_bOfbStream;
    u32 m_ulStreamPos;
    u32 m_ulStreamCount;
    u32 m_ulProcessId;
    u32 m_ulOwnerTag;  // unique within the process
    char m_szSerial[HARDSYMM_SERIAL_LEN];
    u8 m_byEncKey[SYMM_MAX_KEY];
    u32 m_ulEncKeyLen;
    u8 m_byWrapKey[16];
    u32 m_bRecordFound;
    ICache* m_pSessionKeyCache;
    u32 m_ulRecordOffset;
    u32 m_ulSlotIndex;
    SessionKeySlotEntry m_ownEntry;

    // The chaining value of the operation under way (CBC), and whether the next piece must
    // send the init again first.
    u8 m_byChain[SYMM_MAX_BLOCK];
    bool m_bInitPending;
    bool m_bCacheLocked;
    // The token's cipher context was set by this object's operation (when the cache still
    // names it the last user); and the current call's first piece went without an init.
    bool m_bOwnContext;
    bool m_bInitSkipped;
};
