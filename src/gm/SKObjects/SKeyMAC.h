// The object behind an SKF MAC handle: a CBC-MAC over a session key. The caller's IV is the
// first chaining value; every whole block is combined with it and enciphered under the key
// (whatever the key's mode), and the last enciphered block is the MAC. The token runs the
// chain: each call's whole blocks go in one CBC run from the current chaining value. No
// padding: a total that is not a whole number of blocks cannot be finished.
#pragma once

#include "gm/SKObjects/SKeyObject.h"
#include "skf.h"

#define SK_MAC_BLOCK_LEN 16u

#define SK_MAC_STATE_IDLE 0u
#define SK_MAC_STATE_INIT 1u
#define SK_MAC_STATE_DATA 2u

class CSKeyMAC : public CSKeyObject {
public:
    explicit CSKeyMAC(CSKeySymmKey* pKey);
    ~CSKeyMAC() override;

    // The session key's device; null without a key.
    CSKeyDevice* RelatedDevice() const override;
    CSKeySymmKey* GetKey() const { return m_pSKeySymmKey; }

    // Starts the MAC under the key (its reference taken when the object holds another or
    // none); the key's encryption init must succeed and its block be 16 bytes.
    u32 Init(CSKeySymmKey* pKey, const BLOCKCIPHERPARAM* pParam);
    u32 Update(const u8* pbData, u32 ulLen);
    u32 Final(u8* pbOut, u32* pulOutLen);
    // One-shot MAC of whole blocks; a completed Calc ends the operation.
    u32 Calc(const u8* pbData, u32 ulLen, u8* pbOut, u32* pulOutLen);

    u32 GetState() const { return m_nFlag; }

private:
    // m_byChain := the CBC chain of pbHead || pbData from m_byChain (a whole number of
    // blocks), run on the token; the chain stays as it was on failure.
    u32 ChainData(const u8* pbHead, u32 ulHeadLen, const u8* pbData, u32 ulLen);

    CSKeySymmKey* m_pSKeySymmKey;
    u8 m_byChain[SK_MAC_BLOCK_LEN];
    u8 m_byPending[SK_MAC_BLOCK_LEN];
    u32 m_ulPendingLen;
    u32 m_nFlag;
    u32 m_ulTotalLen;
};
