// The hash object of the token object model: a digest over the hash object of the token
// layer with the CryptoAPI hash-parameter conventions (the value computed once and kept,
// or set from outside).
#pragma once

#include "common/base/TSResult.h"
#include "cspp11/TSSafeHelper/DigestBase.h"

class IDevice;

#define HP_ALGID 1u
#define HP_HASHVAL 2u
#define HP_HASHSIZE 4u
#define HASH_VALUE_LEN 128u

class IHash {
public:
    virtual ~IHash() {}
    virtual void Release() = 0;
    virtual TSRV Duplicate(IHash** ppOut) = 0;
    virtual TSRV GetHashParam(const u32* pnId, u8* pbData, u32* pnLen) = 0;
    virtual TSRV SetHashParam(const u32* pnId, const u8* pbData) = 0;
    virtual TSRV Init(const u32* pnHashId) = 0;
    virtual TSRV HashData(const u8* pbData, u32 nLen) = 0;
    virtual TSRV Final(u8* pbOut, u32* pnLen) = 0;

    static TSRV CreateIHash(IDevice* pDevice, const u32* pnHashId, IHash** ppOut);
};

class CHash final : public IHash {
public:
    explicit CHash(IDevice* pDevice);
    ~CHash() override;

    void Release() override;
    TSRV Duplicate(IHash** ppOut) override;
    TSRV GetHashParam(const u32* pnId, u8* pbData, u32* pnLen) override;
    TSRV SetHashParam(const u32* pnId, const u8* pbData) override;
    TSRV Init(const u32* pnHashId) override;
    TSRV HashData(const u8* pbData, u32 nLen) override;
    TSRV Final(u8* pbOut, u32* pnLen) override;

private:
    CHash(const CHash&) = delete;
    CHash& operator=(const CHash&) = delete;

    IDevice* m_pIDevice;
    CDigestBase m_digest;
    u32 m_bFinished;
    u8 m_abValue[HASH_VALUE_LEN];
    u32 m_nValueLen;
};
