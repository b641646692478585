// The object behind an SKF hash handle; it holds a reference on its device and owns a hash
// object that hashes on the host. For SM3 with a signer's identity the SM2 user-identity
// hash Z goes in first, so that the message hash is the value an SM2 signature signs.
#pragma once

#include "gm/SKObjects/SKeyObject.h"
#include "skf.h"

class IDigesBase;

// Longest identity: its length in bits must fit the 16-bit ENTL field.
#define SK_SM2_ID_MAX_LEN 8191u

class CSKeyHash : public CSKeyObject {
public:
    explicit CSKeyHash(CSKeyDevice* pDevice);
    ~CSKeyHash() override;

    CSKeyDevice* RelatedDevice() const override { return m_pSKeyDevice; }
    CSKeyDevice* GetDevice() const { return m_pSKeyDevice; }

    u32 DigestInit(const u32* pulAlgID, const ECCPUBLICKEYBLOB* pPubKey, const u8* pbID, u32 ulIDLen);
    u32 DigestUpdate(const u8* pbData, const u32* pulLen);
    u32 DigestFinal(u8* pbOut, u32* pulOutLen);
    u32 Digest(const u8* pbData, const u32* pulLen, u8* pbOut, u32* pulOutLen);

    // The Z input of an identity and a 256-bit public key: ENTL, the identity, a, b, xG,
    // yG, xA, yA. Fills pOut (room 194 + ulIDLen) and gives its length; TSR_INVALID_PARAM
    // for another bit length or an identity longer than SK_SM2_ID_MAX_LEN.
    static u32 BuildZInput(const ECCPUBLICKEYBLOB* pPubKey, const u8* pbID, u32 ulIDLen, u8* pOut, u32* pulLen);

private:
    void BindHash();

    CSKeyDevice* m_pSKeyDevice;
    IDigesBase* m_pIHashBase;
    u32 m_bInit;
};
