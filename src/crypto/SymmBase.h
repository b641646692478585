// Symmetric cipher objects: the interface ISymmBase, the common base CSymmBase with the
// mode, padding and streaming rules, and the software DES / triple-DES cipher
// CSoftSymmBase. Also the two bodies that many of the library's interfaces share as
// virtual operations, ReleaseObject and NotSupportedSlot.
//
// Sizes: every operation with an output takes the output buffer's size through its length
// pointer and stores the number of bytes written there; a null output pointer asks for the
// number of bytes needed. Input and output may be the same buffer.
#pragma once

#include <cstdint>

#include "crypto/AlgId.h"
#include "common/base/TSResult.h"

class IDevice;
class ICache;

// The PKCS#11 code for one-shot data that is not a whole number of blocks.
#ifndef CKR_DATA_LEN_RANGE
#define CKR_DATA_LEN_RANGE 0x00000021UL
#endif

// Modes.
#define SYMM_MODE_CBC 1u
#define SYMM_MODE_ECB 2u
#define SYMM_MODE_OFB 3u

// Padding types: 0 none, 1 PKCS#5; 2 and 3 are kept but add and remove nothing.
#define SYMM_PADDING_NONE 0u
#define SYMM_PADDING_PKCS5 1u

// Operation states.
#define SYMM_STATE_IDLE 0u
#define SYMM_STATE_ENCRYPT_INIT 1u
#define SYMM_STATE_ENCRYPT_UPDATE 2u
#define SYMM_STATE_DECRYPT_INIT 3u
#define SYMM_STATE_DECRYPT_UPDATE 4u

// "Not set" value of the algorithm id, key handle and the lengths.
#define SYMM_NONE 0xFFFFu

#define SYMM_MAX_KEY 32u
#define SYMM_MAX_IV 32u
#define SYMM_MAX_BLOCK 16u
#define SYMM_PIECE 128u  // data moves in pieces of at most this many bytes

// Shared body of the Release operation of many interfaces: destroys a non-null object
// through its deleting destructor.
template <typename T>
inline void ReleaseObject(T* pObject)
{
    if (pObject != nullptr)
        delete pObject;
}

// Shared body of every operation that a class leaves unsupported.
inline TSRV NotSupportedSlot() { return TSR_NOT_SUPPORTED; }

class ISymmBase {
public:
    virtual ~ISymmBase() {}
    virtual void Release() = 0;
    virtual TSRV DestroyKey() = 0;
    virtual u32 IsSymmKeyReady() = 0;
    virtual u32 GetBlockLen() = 0;
    virtual u32 GetReservedDataSize() = 0;
    virtual u32 GetKeyLen() = 0;
    virtual TSRV GetKey(u8* pbOut, u32* pulLength) = 0;
    virtual u32 GetIVLen() = 0;
    virtual TSRV GetIV(u8* pbOut, u32* pulLength) = 0;
    virtual u32 GetMode() = 0;
    virtual u32 GetPaddingType() = 0;
    virtual void SetIDeviceAndSessionKeyCache(IDevice* pDevice, ICache* pCache) = 0;
    virtual TSRV SetKey(u32 ulAlgID, const u8* pbKey) = 0;
    virtual TSRV SetIV(const u8* pbIV, u32 ulLength) = 0;
    virtual TSRV SetPaddingType(u32 ulType) = 0;
    virtual TSRV SetMode(u32 ulMode) = 0;
    virtual TSRV EncryptInit() = 0;
    virtual TSRV EncryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength) = 0;
    virtual TSRV EncryptFinal(u8* pbOut, u32* pulOutLength) = 0;
    virtual TSRV Encrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength) = 0;
    virtual TSRV DecryptInit() = 0;
    virtual TSRV DecryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength, u32 bHoldBack) = 0;
    virtual TSRV DecryptFinal(u8* pbOut, u32* pulOutLength, u32 bHoldBack) = 0;
    virtual TSRV Decrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength) = 0;
};

// Fields and rules that every cipher object shares. The streaming rules (Stream* below)
// run the block operation through the back end of the derived class (CipherPiece and the
// begin and end hooks), so a cipher that runs elsewhere keeps the same buffering.
//
// Decryption streams in one of two ways. With bHoldBack 1 an update keeps back what the
// final call may still need: a part-block of ciphertext, or, with padding, the last whole
// block as plaintext, which DecryptFinal checks and returns from the object's buffer. With
// bHoldBack 0 updates return every whole block, and DecryptFinal deciphers the last piece
// of ciphertext that it finds in its own output buffer, in place.
class CSymmBase : public ISymmBase {
public:
    CSymmBase();
    ~CSymmBase() override;

    void Release() override;
    u32 GetBlockLen() override;
    u32 GetReservedDataSize() override;
    u32 GetKeyLen() override;
    u32 GetIVLen() override;
    TSRV GetIV(u8* pbOut, u32* pulLength) override;
    u32 GetMode() override;
    u32 GetPaddingType() override;
    TSRV SetIV(const u8* pbIV, u32 ulLength) override;
    TSRV SetPaddingType(u32 ulType) override;
    TSRV SetMode(u32 ulMode) override;

protected:
    // Back end: one piece of at most SYMM_PIECE bytes, a whole number of blocks, through
    // the cipher in the current mode, chaining on from the previous piece. bFinal marks the
    // last piece of an encryption final. pbIn and pbOut may be equal.
    virtual TSRV CipherPiece(u32 bEncrypt, const u8* pbIn, u32 ulLength, u8* pbOut, u32 bFinal) = 0;
    // Back end: start an operation (after the common checks of Init).
    virtual TSRV BeginCipher(u32 bEncrypt) = 0;
    // Back end: the operation under way has ended, successfully or not.
    virtual void EndCipher() {}
    // Result of a one-shot call whose data is not a whole number of blocks.
    virtual TSRV OneShotLengthError() { return CKR_DATA_LEN_RANGE; }

    bool HasKey() const { return m_ulKeyLen != SYMM_NONE; }

    // The common rules of the eight streaming operations.
    TSRV StreamInit(u32 bEncrypt);
    TSRV StreamEncryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength);
    TSRV StreamEncryptFinal(u8* pbOut, u32* pulOutLength);
    TSRV StreamEncrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength);
    TSRV StreamDecryptUpdate(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength, u32 bHoldBack);
    TSRV StreamDecryptFinal(u8* pbOut, u32* pulOutLength, u32 bHoldBack);
    TSRV StreamDecrypt(const u8* pbIn, u32 ulLength, u8* pbOut, u32* pulOutLength);

    // Ends the operation under way (state idle, pending bytes wiped) and returns rv.
    TSRV EndOperation(TSRV rv);
    // Clears the key fields and ends any operation.
    void ResetKey();

    u32 m_ulAlgID;
    uint16_t m_usKeyHandle;
    u8 m_byKey[SYMM_MAX_KEY];
    u32 m_ulKeyLen;
    u32 m_ulBlockLen;
    u32 m_ulPaddingType;
    u32 m_ulMode;
    u32 m_ulIVLen;
    u8 m_byIV[SYMM_MAX_IV];
    u8 m_byPending[SYMM_PIECE];
    u32 m_ulPendingLen;
    u32 m_ulState;

private:
    TSRV RunStream(u32 bEncrypt, const u8* pbIn, u32 ulTotal, u8* pbOut, bool bHoldLast, u32 bFinal);
    bool PaddingLength(const u8* pbBlock, u32* pulPad) const;
    bool OperationSane() const;

    CSymmBase(const CSymmBase&) = delete;
    CSymmBase& operator=(const CSymmBase&) = delete;
};

// DES and triple DES (ALGID_DES, ALGID_3DES_112, ALGID_3DES) on the host, in ECB or CBC.
class CSoftSymmBase : public CSymmBase {
public:
    CSoftSymmBase();
    ~CSoftSymmBase() override;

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

protected:
    TSRV CipherPiece(u32 bEncrypt, const u8* pbIn, u32 ulLength, u8* pbOut, u32 bFinal) override;
    TSRV BeginCipher(u32 bEncrypt) override;
    void EndCipher() override;

    // The chaining value of the operation under way.
    u8 m_byRunningIV[SYMM_MAX_IV];
};
