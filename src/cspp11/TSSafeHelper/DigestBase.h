// The hash object behind an SKF hash handle and the token object model's hash: bound to a
// token's device, it picks the digest by internal hash id and hashes on the host. (The
// token's own digest commands are never chosen for any id, so there is no path to them.)
#pragma once

#include <cstdint>

#include "common/base/TSResult.h"

class IDevice;
class ISoftHash;

#define DIGEST_ALG_NONE 0xFFFFFFFFu

#define DIGEST_STATE_IDLE 0u
#define DIGEST_STATE_INIT 1u
#define DIGEST_STATE_DATA 2u

// Objects are destroyed through Release or their own class, never through this interface.
class IDigesBase {
public:
    virtual void SetIDevice(IDevice* pDevice) = 0;
    virtual void Release() = 0;
    virtual u32 GetAlgID() = 0;
    virtual u32 GetHashLen() = 0;
    virtual TSRV DigestInit(u32 ulAlgID) = 0;
    virtual TSRV DigestUpdate(const u8* pbData, const u32* pulLength) = 0;
    // *pulOutLength: the buffer's size in, the digest's length out. A null pbOut asks for
    // the length and leaves the digest open, as does a short buffer.
    virtual TSRV DigestFinal(u8* pbOut, u32* pulOutLength) = 0;
    virtual TSRV Digest(const u8* pbData, const u32* pulLength, u8* pbOut, u32* pulOutLength) = 0;

protected:
    ~IDigesBase() = default;
};

class CDigestBase : public IDigesBase {
public:
    CDigestBase();
    virtual ~CDigestBase();

    void SetIDevice(IDevice* pDevice) override;
    void Release() override;
    u32 GetAlgID() override;
    u32 GetHashLen() override;
    TSRV DigestInit(u32 ulAlgID) override;
    TSRV DigestUpdate(const u8* pbData, const u32* pulLength) override;
    TSRV DigestFinal(u8* pbOut, u32* pulOutLength) override;
    TSRV Digest(const u8* pbData, const u32* pulLength, u8* pbOut, u32* pulOutLength) override;

    u32 GetState() const { return m_ulState; }

private:
    CDigestBase(const CDigestBase&) = delete;
    CDigestBase& operator=(const CDigestBase&) = delete;

    // Drops the hash object and returns to idle with no id and length 0.
    void Reset();

    IDevice* m_pIDevice;
    u32 m_bSoftware;
    ISoftHash* m_pSoftHash;
    u32 m_ulAlgID;
    u32 m_ulState;
    u32 m_ulHashLen;
};
