// The object behind an SKF session-key handle: made from a container (holding references
// on the container, its application and its device) or from a device alone. It owns one
// cipher that runs on the token (CHardSymmBase), bound to the device and to the
// cross-process session-key cache that shares the token's key slots.
#pragma once

#include "gm/SKObjects/SKeyObject.h"
#include "skf.h"

class CHardSymmBase;

class CSKeySymmKey : public CSKeyObject {
public:
    // From a container: references on the container, its application and its device.
    explicit CSKeySymmKey(CSKeyContainer* pContainer);
    // From a device alone.
    explicit CSKeySymmKey(CSKeyDevice* pDevice);
    ~CSKeySymmKey() override;

    CSKeyDevice* RelatedDevice() const override { return m_pSKeyDevice; }
    CSKeyDevice* GetDevice() const { return m_pSKeyDevice; }
    CSKeyContainer* GetContainer() const { return m_pSKeyContainer; }
    CSKeyApplication* GetApplication() const { return m_pSKeyApplication; }

    // Releases the cipher (its token key slot freed under the cache lock) and the owner
    // references; always 0.
    u32 Close();
    // The standard's algorithm id and the 16 key bytes.
    u32 SetSymKey(const u32* pulAlgID, const u8* pbKey);
    u32 EncryptInit(const BLOCKCIPHERPARAM* pParam);
    u32 DecryptInit(const BLOCKCIPHERPARAM* pParam);
    u32 EncryptUpdate(const u8* pbIn, u32 ulInLen, u8* pbOut, u32* pulOutLen);
    u32 EncryptFinal(u8* pbOut, u32* pulOutLen);
    u32 Encrypt(const u8* pbIn, u32 ulInLen, u8* pbOut, u32* pulOutLen);
    u32 DecryptUpdate(const u8* pbIn, u32 ulInLen, u8* pbOut, u32* pulOutLen);
    u32 DecryptFinal(u8* pbOut, u32* pulOutLen);
    u32 Decrypt(const u8* pbIn, u32 ulInLen, u8* pbOut, u32* pulOutLen);
    // A new random key of the algorithm, installed in this object and handed back in a
    // PKCS #1 type-2 block enciphered under the caller's RSA public key (1024 or 2048 bits).
    u32 RSAGenSymmKey(const u32* pulAlgID, const RSAPUBLICKEYBLOB* pPubKey, u8* pbOut, u32* pulOutLen);

    // The key's value (room *pulLen, at most 32 bytes); the caller wipes it.
    u32 GetKeyValue(u8* pbOut, u32* pulLen);
    // The key bytes in a PKCS #1 type-2 block of the modulus length k (non-zero padding from
    // the crypto layer), raw-enciphered in software under the RSA public key; pbOut has
    // room for 256 bytes, *pulK receives k. TSR_INVALID_PARAM for a modulus other than 1024
    // or 2048 bits, or a key that leaves fewer than 8 padding bytes.
    static u32 WrapKeyRSA(const RSAPUBLICKEYBLOB* pPubKey, const u8* pbKey, u32 ulKeyLen, u8* pbOut, u32* pulK);

    // One block enciphered on its own under the key, whatever its mode.
    u32 EncryptBlock(const u8* pbIn, u8* pbOut);
    // The MAC's chain: the blocks of pbHead || pbIn (at most one block of head, a whole
    // number of blocks in all) enciphered in CBC from pbChain on the token, whatever the
    // key's mode (one init, then pieces of the token's largest update); pbChain receives
    // the last enciphered block and stays as it was on failure.
    u32 ChainBlocks(u8* pbChain, const u8* pbHead, u32 ulHeadLen, const u8* pbIn, u32 ulLen);
    // The cipher's block length; 0 without a key.
    u32 GetBlockLen() const;

    // The standard's algorithm id to the internal id and cipher mode; false when unknown.
    static bool ConvertSKFAlgToSTDAlg(u32 ulAlgID, u32* pulInternal, u32* pulMode);

private:
    // Makes the token cipher and binds it to the device and the session-key cache.
    void BindCipher();
    // Destroys the key on the token (under the cache lock, before its slot entry is
    // freed) and releases the cipher.
    void DropCipher();
    u32 StartCipher(const BLOCKCIPHERPARAM* pParam, bool bEncrypt);

    CSKeyContainer* m_pSKeyContainer;
    CSKeyApplication* m_pSKeyApplication;
    CSKeyDevice* m_pSKeyDevice;
    CHardSymmBase* m_pISymmBase;
};
